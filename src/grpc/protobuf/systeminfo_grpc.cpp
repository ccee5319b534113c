/*
 * Ties the RPC server's untyped method table to the typed virtual methods of DeviceServer.
 * Registration gives the server the table and an implementation pointer. A call enters through one
 * of the exported handlers, which only choose the request type, the member and the full method
 * name for the shared template. That template decodes, runs the implementation and turns its typed
 * result into a Reply, while a failure travels back as a Status.
 */
#include "grpc/protobuf/systeminfo_grpc.h"

#include <memory>

#include "platform/rpc/server.h"

namespace dorn::grpc::protobuf {

Call<Response> UnimplementedDeviceServer::ScanDevice(rpc::Context&, const ScanDeviceRequest&) {
  co_return rpc::Status{rpc::Code::UNIMPLEMENTED, "method ScanDevice not implemented"};
}

Call<Response> UnimplementedDeviceServer::GetNICList(rpc::Context&, const GetNetworkInterface&) {
  co_return rpc::Status{rpc::Code::UNIMPLEMENTED, "method GetNICList not implemented"};
}

Call<Response> UnimplementedDeviceServer::SendWOL(rpc::Context&, const SendWOLRequest&) {
  co_return rpc::Status{rpc::Code::UNIMPLEMENTED, "method SendWOL not implemented"};
}

}  // namespace dorn::grpc::protobuf

namespace dorn::grpc::protobuf {
namespace {

using rpc::Reply;
using rpc::StatusOr;

template <class T>
StatusOr<Reply> to_reply(StatusOr<T> r) {
  // The status has to be checked first, since value() may only be read from a successful result.
  if (!r.ok()) return r.status();
  return Reply(std::make_unique<T>(std::move(r.value())));
}

// The steps all three handlers share; Op is the member the method calls.
template <class Request, Call<Response> (DeviceServer::*Op)(rpc::Context&, const Request&)>
boost::asio::awaitable<StatusOr<Reply>> handle(void* srv, rpc::Context& ctx, const rpc::Decoder& decode,
                                               const rpc::UnaryServerInterceptor* interceptor,
                                               std::string_view full_method) {
  // Lives in this coroutine's frame, so the references given to the implementation or the
  // interceptor stay valid while the call is suspended.
  Request in;
  // A request that does not decode ends here with the decoder's status; neither interceptor nor
  // implementation sees it.
  if (rpc::Status st = decode.decode(in); !st.ok()) co_return st;
  // Correct only if the void pointer was made from a DeviceServer*, a conversion that the
  // parameter type of RegisterDeviceServer enforces.
  auto* impl = static_cast<DeviceServer*>(srv);
  if (interceptor == nullptr) co_return to_reply(co_await (impl->*Op)(ctx, in));
  const rpc::UnaryServerInfo info{srv, full_method};
  // The interceptor decides whether and when this runs. The downcast is unchecked, so it must pass
  // on a message of the same Request type.
  const rpc::UnaryHandler next = [impl](rpc::Context& c, const rpc::Message& req) -> boost::asio::awaitable<StatusOr<Reply>> {
    co_return to_reply(co_await (impl->*Op)(c, static_cast<const Request&>(req)));
  };
  co_return co_await (*interceptor)(ctx, in, info, next);
}

const rpc::MethodDesc device_methods[] = {
    {"ScanDevice", Device_ScanDevice_Handler},
    {"GetNICList", Device_GetNICList_Handler},
    {"SendWOL", Device_SendWOL_Handler},
};

}  // namespace

boost::asio::awaitable<StatusOr<Reply>> Device_ScanDevice_Handler(void* srv, rpc::Context& ctx,
                                                                  const rpc::Decoder& decode,
                                                                  const rpc::UnaryServerInterceptor* interceptor) {
  return handle<ScanDeviceRequest, &DeviceServer::ScanDevice>(srv, ctx, decode, interceptor,
                                                              "/com.mavo.zq.dorn.Device/ScanDevice");
}

boost::asio::awaitable<StatusOr<Reply>> Device_GetNICList_Handler(void* srv, rpc::Context& ctx,
                                                                  const rpc::Decoder& decode,
                                                                  const rpc::UnaryServerInterceptor* interceptor) {
  return handle<GetNetworkInterface, &DeviceServer::GetNICList>(srv, ctx, decode, interceptor,
                                                                "/com.mavo.zq.dorn.Device/GetNICList");
}

boost::asio::awaitable<StatusOr<Reply>> Device_SendWOL_Handler(void* srv, rpc::Context& ctx,
                                                               const rpc::Decoder& decode,
                                                               const rpc::UnaryServerInterceptor* interceptor) {
  return handle<SendWOLRequest, &DeviceServer::SendWOL>(srv, ctx, decode, interceptor,
                                                        "/com.mavo.zq.dorn.Device/SendWOL");
}

const rpc::ServiceDesc Device_serviceDesc{
    "com.mavo.zq.dorn.Device", &typeid(DeviceServer), device_methods, {}, "systeminfo.proto",
};

// Only a raw pointer is handed over, so the implementation must outlive the calls; Start passes a
// static object.
void RegisterDeviceServer(rpc::Server& s, DeviceServer* srv) { s.register_service(Device_serviceDesc, srv); }

}  // namespace dorn::grpc::protobuf
