#include "grpc/protobuf/systeminfo_grpc.h"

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
