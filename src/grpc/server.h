// The RPC server of the Device service and its implementation.
#pragma once

namespace dorn::grpc {

// Destination port of every scan probe.
inline constexpr const char* searchPort = "6960";

// Binds ":33330", registers the Device implementation, logs
// "start grpc server" and serves on the calling thread. Never returns; a
// failure to listen or to serve ends the process with its fatal line.
[[noreturn]] void Start();

}  // namespace dorn::grpc
