// The daemon's Device implementation behind the RPC server, called by the
// real gRPC C++ client: the texts a client chose reach the log escaped,
// so that none can end a line or write one that passes for the daemon's.
// Every request here fails before anything is sent on the network: the
// targets do not parse as addresses and the hardware addresses are
// refused.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <string>
#include <thread>
#include <vector>

#include "component/support.h"
#include "grpc/server.h"
#include "platform/rpc/server.h"
#include "systeminfo.grpc.pb.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
namespace wire = com::mavo::zq::dorn;

class DeviceServer {
 public:
  DeviceServer() {
    grpc::protobuf::RegisterDeviceServer(server_, &impl_);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { co_await server_.serve(acceptor_); }, asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~DeviceServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  grpc::server impl_;
  rpc::Server server_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
};

TEST(DeviceLog, ClientTextIsEscapedInEveryLine) {
  DeviceServer server;
  auto stub = wire::Device::NewStub(::grpc::CreateChannel(server.target(), ::grpc::InsecureChannelCredentials()));
  const std::string forged = "\nFAKE 2026/01/01 00:00:00 injected line";

  struct Case {
    const char* name;
    std::function<::grpc::Status()> call;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"GetNICList command with a line break",
       [&] {
         ::grpc::ClientContext ctx;
         wire::GetNetworkInterface req;
         req.set_command("a" + forged);
         wire::Response resp;
         return stub->GetNICList(&ctx, req, &resp);
       },
       {R"(GetNetworkInterface a\nFAKE 2026/01/01 00:00:00 injected line)"}},
      {"GetNICList command of printable text and UTF-8, kept",
       [&] {
         ::grpc::ClientContext ctx;
         wire::GetNetworkInterface req;
         req.set_command("caf\xc3\xa9 \"all\" back\\slash");
         wire::Response resp;
         return stub->GetNICList(&ctx, req, &resp);
       },
       {"GetNetworkInterface caf\xc3\xa9 \"all\" back\\slash"}},
      {"ScanDevice target and messages",
       [&] {
         ::grpc::ClientContext ctx;
         wire::ScanDeviceRequest req;
         req.set_target("10.0.0.1:1\r" + forged);
         req.set_messages(std::string("m\tn\x00o\x1b[2J\xe2\x80\xa8", 12));
         wire::Response resp;
         return stub->ScanDevice(&ctx, req, &resp);
       },
       {R"(ScanDeviceRequest: 10.0.0.1:1\r\nFAKE 2026/01/01 00:00:00 injected line)",
        R"(ScanDeviceRequest: m\tn\x00o\x1b[2J\u2028)",
        R"(address 10.0.0.1:1\r\nFAKE 2026/01/01 00:00:00 injected line:6960: too many colons in address)"}},
      {"SendWOL addresses",
       [&] {
         ::grpc::ClientContext ctx;
         wire::SendWOLRequest req;
         req.set_ipaddress("10.0.0.2" + forged);
         req.set_macaddress("aa:bb" + forged);
         req.set_port(9);
         wire::Response resp;
         return stub->SendWOL(&ctx, req, &resp);
       },
       {R"(SendWOL 10.0.0.2\nFAKE 2026/01/01 00:00:00 injected line)",
        R"(SendWOL aa:bb\nFAKE 2026/01/01 00:00:00 injected line)", "SendWOL 9",
        R"(failed make magic packet: address aa:bb\nFAKE 2026/01/01 00:00:00 injected line: invalid MAC address)"}},
  };
  for (const auto& c : cases) {
    StderrCapture log;
    c.call();
    std::string text = log.text();
    log.restore();
    EXPECT_EQ(log_messages(text), c.lines) << c.name << ":\n" << text;
  }
}

}  // namespace
}  // namespace dorn::test
