// The Device service: its server-side interface, the default
// implementation, the service table and registration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "grpc/protobuf/systeminfo.pb.h"
#include "platform/rpc/service.h"
#include "platform/rpc/status.h"

namespace dorn::rpc {
class Server;
}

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

// The per-method handlers: decode the request, then call the
// implementation directly, or through the interceptor when one is given.
boost::asio::awaitable<rpc::StatusOr<rpc::Reply>> Device_ScanDevice_Handler(
    void* srv, rpc::Context& ctx, const rpc::Decoder& decode, const rpc::UnaryServerInterceptor* interceptor);
boost::asio::awaitable<rpc::StatusOr<rpc::Reply>> Device_GetNICList_Handler(
    void* srv, rpc::Context& ctx, const rpc::Decoder& decode, const rpc::UnaryServerInterceptor* interceptor);
boost::asio::awaitable<rpc::StatusOr<rpc::Reply>> Device_SendWOL_Handler(
    void* srv, rpc::Context& ctx, const rpc::Decoder& decode, const rpc::UnaryServerInterceptor* interceptor);

// The table the RPC server registers: service "com.mavo.zq.dorn.Device",
// its three methods in schema order, no streams, schema "systeminfo.proto".
extern const rpc::ServiceDesc Device_serviceDesc;

// Registers the implementation under Device_serviceDesc.
void RegisterDeviceServer(rpc::Server& s, DeviceServer* srv);

}  // namespace dorn::grpc::protobuf
