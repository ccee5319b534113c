// Makes COUNT unary GetNICList calls with the gRPC C++ client and counts the
// call statuses, so the RPC row can prove that every call ended with
// grpc-status 0 (h2load sees only the HTTP status, which is 200 either way).
//
// usage: grpc_check HOST:PORT COUNT
// prints: calls=N ok=K bytes=B first_error=<code>:<message>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "systeminfo.grpc.pb.h"

namespace dorn = com::mavo::zq::dorn;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT COUNT\n", argv[0]);
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::printf("calls=0 ok=0 bytes=0 first_error=connect\n");
    return 1;
  }
  auto stub = dorn::Device::NewStub(channel);
  long ok = 0;
  std::size_t bytes = 0;
  std::string first_error;
  dorn::GetNetworkInterface request;
  request.set_command("bench");
  for (long i = 0; i < count; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    dorn::Response response;
    grpc::Status status = stub->GetNICList(&context, request, &response);
    if (status.ok() && response.rescode() == "C200") {
      ++ok;
      bytes += response.ByteSizeLong();
    } else if (first_error.empty()) {
      first_error = std::to_string(status.error_code()) + ":" + status.error_message() +
                    (status.ok() ? " resCode=" + response.rescode() : "");
    }
  }
  std::printf("calls=%ld ok=%ld bytes=%zu first_error=%s\n", count, ok, bytes,
              first_error.empty() ? "none" : first_error.c_str());
  return ok == count ? 0 : 1;
}
