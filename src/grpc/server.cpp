// The three operations of `server`.
#include "grpc/server.h"

namespace dorn::grpc {

protobuf::Call<protobuf::Response> server::ScanDevice(rpc::Context& ctx, const protobuf::ScanDeviceRequest& req) {
  return UnimplementedDeviceServer::ScanDevice(ctx, req);
}

protobuf::Call<protobuf::Response> server::GetNICList(rpc::Context& ctx, const protobuf::GetNetworkInterface& req) {
  return UnimplementedDeviceServer::GetNICList(ctx, req);
}

protobuf::Call<protobuf::Response> server::SendWOL(rpc::Context& ctx, const protobuf::SendWOLRequest& req) {
  return UnimplementedDeviceServer::SendWOL(ctx, req);
}

}  // namespace dorn::grpc
