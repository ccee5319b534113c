// The Device service: its server-side interface, the default
// implementation, the service table and registration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "grpc/protobuf/systeminfo.pb.h"
#include "platform/rpc/status.h"

namespace dorn::grpc::protobuf {

using com::mavo::zq::dorn::GetNetworkInterface;
using com::mavo::zq::dorn::Response;
using com::mavo::zq::dorn::ScanDeviceRequest;
using com::mavo::zq::dorn::SendWOLRequest;

template <class T>
using Call = boost::asio::awaitable<rpc::StatusOr<T>>;

// One operation per method, in the schema's order.
class DeviceServer {
 public:
  virtual ~DeviceServer() = default;
  virtual Call<Response> ScanDevice(rpc::Context& ctx, const ScanDeviceRequest& req) = 0;
  virtual Call<Response> GetNICList(rpc::Context& ctx, const GetNetworkInterface& req) = 0;
  virtual Call<Response> SendWOL(rpc::Context& ctx, const SendWOLRequest& req) = 0;
};

// Answers every method with UNIMPLEMENTED "method X not implemented".
// Implementations derive from it and override what they serve.
class UnimplementedDeviceServer : public DeviceServer {
 public:
  Call<Response> ScanDevice(rpc::Context& ctx, const ScanDeviceRequest& req) override;
  Call<Response> GetNICList(rpc::Context& ctx, const GetNetworkInterface& req) override;
  Call<Response> SendWOL(rpc::Context& ctx, const SendWOLRequest& req) override;
};

}  // namespace dorn::grpc::protobuf
