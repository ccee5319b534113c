// The RPC server of the Device service and the daemon's implementation.
#pragma once

#include "grpc/protobuf/systeminfo_grpc.h"

namespace dorn::grpc {

// Destination port of every scan probe.
inline constexpr const char* searchPort = "6960";

// The daemon's implementation of the Device service. Holds no data.
class server : public protobuf::UnimplementedDeviceServer {
 public:
  protobuf::Call<protobuf::Response> ScanDevice(rpc::Context& ctx, const protobuf::ScanDeviceRequest& req) override;
  protobuf::Call<protobuf::Response> GetNICList(rpc::Context& ctx,
                                                const protobuf::GetNetworkInterface& req) override;
  protobuf::Call<protobuf::Response> SendWOL(rpc::Context& ctx, const protobuf::SendWOLRequest& req) override;
};

// Binds ":33330", registers `server`, logs "start grpc server" and serves
// on the calling thread. Never returns; a failure to listen or to serve
// ends the process with its fatal line.
[[noreturn]] void Start();

}  // namespace dorn::grpc
