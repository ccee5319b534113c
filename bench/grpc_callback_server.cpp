// The comparison peer of the RPC row: a stock gRPC C++ server on the callback
// API serving the same Device schema. GetNICList answers a fixed listing the
// size of what the daemon answers inside the benchmark's namespace (loopback
// only), so both sides encode and send the same amount.
//
// usage: grpc_callback_server PORT
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "systeminfo.grpc.pb.h"

namespace {

namespace dorn = com::mavo::zq::dorn;

constexpr const char* kListing =
    R"([{"name":"lo","ipAddress":"127.0.0.1","macAddress":"00:00:00:00:00:00"}])";

class Device final : public dorn::Device::CallbackService {
  grpc::ServerUnaryReactor* GetNICList(grpc::CallbackServerContext* context,
                                       const dorn::GetNetworkInterface*,
                                       dorn::Response* response) override {
    response->set_rescode("C200");
    response->set_messages(kListing);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  Device service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("0.0.0.0:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "grpc_callback_server: cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::fprintf(stderr, "grpc_callback_server: listening on %s\n", argv[1]);
  server->Wait();
}
