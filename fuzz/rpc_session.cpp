// HTTP/2 frames on the RPC port, through the gRPC server to the Device
// service table. The implementation answers every call without touching
// the network.
#include <cstddef>
#include <cstdint>

#include "grpc/protobuf/systeminfo_grpc.h"
#include "pipe.h"
#include "platform/rpc/server.h"

using namespace dorn;
namespace pb = dorn::grpc::protobuf;

namespace {

class QuietDevice final : public pb::DeviceServer {
 public:
  pb::Call<pb::Response> ScanDevice(rpc::Context&, const pb::ScanDeviceRequest& r) override { co_return ok(r.target()); }
  pb::Call<pb::Response> GetNICList(rpc::Context&, const pb::GetNetworkInterface&) override { co_return ok("[]"); }
  pb::Call<pb::Response> SendWOL(rpc::Context&, const pb::SendWOLRequest& r) override { co_return ok(r.macaddress()); }

 private:
  static pb::Response ok(const std::string& text) {
    pb::Response r;
    r.set_rescode("C200");
    r.set_messages(text);
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QuietDevice device;
  static rpc::Server* server = [] {
    rpc::ServerOptions opts;
    opts.handshake_timeout = std::chrono::seconds(2);
    auto* s = new rpc::Server(opts);
    pb::RegisterDeviceServer(*s, &device);
    return s;
  }();
  fuzz::run_against({data, size}, [](fuzz::tcp::socket s) { return server->serve_connection(std::move(s)); });
  return 0;
}
