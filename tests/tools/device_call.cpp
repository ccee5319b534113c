// One call of the Device service through the gRPC C++ client, printed in
// a form that scripts can compare:
//
//   device_call HOST:PORT ScanDevice <target> <messages>
//   device_call HOST:PORT GetNICList <command>
//   device_call HOST:PORT SendWOL <ipAddress> <macAddress> <port>
//
// On an OK status it prints "code=0", "resCode=..." and "messages=...";
// otherwise "code=<number>" and "message=<status message>", one per line.
// Exit status 0 whenever the call completed, 2 for a usage error.
// Options before HOST:PORT: --deadline-ms N.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "systeminfo.grpc.pb.h"

namespace {

namespace pb = com::mavo::zq::dorn;

int usage() {
  std::cerr << "usage: device_call [--deadline-ms N] HOST:PORT ScanDevice TARGET MESSAGES\n"
               "       device_call [--deadline-ms N] HOST:PORT GetNICList COMMAND\n"
               "       device_call [--deadline-ms N] HOST:PORT SendWOL IP MAC PORT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  long deadline_ms = 10000;
  if (i + 1 < argc && std::string_view(argv[i]) == "--deadline-ms") {
    deadline_ms = std::strtol(argv[i + 1], nullptr, 10);
    i += 2;
  }
  if (argc - i < 2) return usage();
  std::string target = argv[i];
  std::string_view method = argv[i + 1];
  char** args = argv + i + 2;
  int nargs = argc - i - 2;

  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = pb::Device::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
  pb::Response response;
  grpc::Status status;

  if (method == "ScanDevice" && nargs == 2) {
    pb::ScanDeviceRequest req;
    req.set_target(args[0]);
    req.set_messages(args[1]);
    status = stub->ScanDevice(&ctx, req, &response);
  } else if (method == "GetNICList" && nargs == 1) {
    pb::GetNetworkInterface req;
    req.set_command(args[0]);
    status = stub->GetNICList(&ctx, req, &response);
  } else if (method == "SendWOL" && nargs == 3) {
    pb::SendWOLRequest req;
    req.set_ipaddress(args[0]);
    req.set_macaddress(args[1]);
    req.set_port(static_cast<std::int32_t>(std::strtol(args[2], nullptr, 10)));
    status = stub->SendWOL(&ctx, req, &response);
  } else {
    return usage();
  }

  std::cout << "code=" << static_cast<int>(status.error_code()) << '\n';
  if (status.ok()) {
    std::cout << "resCode=" << response.rescode() << '\n' << "messages=" << response.messages() << '\n';
  } else {
    std::cout << "message=" << status.error_message() << '\n';
  }
  return 0;
}
