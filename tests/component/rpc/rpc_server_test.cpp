// The RPC server in-process on 127.0.0.1:0, called by the real gRPC C++
// client and by a raw HTTP/2 peer for what a stub cannot send.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/security/credentials.h>

#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grpc/protobuf/systeminfo_grpc.h"
#include "platform/memory/session_memory.h"
#include "platform/rpc/server.h"
#include "systeminfo.grpc.pb.h"

namespace {

namespace asio = boost::asio;
namespace pb = dorn::grpc::protobuf;
namespace wire = com::mavo::zq::dorn;
using dorn::rpc::Code;
using dorn::rpc::Status;

// Echoes ScanDevice, fails SendWOL on request, leaves GetNICList unimplemented.
class TestDevice final : public pb::UnimplementedDeviceServer {
 public:
  pb::Call<pb::Response> ScanDevice(dorn::rpc::Context& ctx, const pb::ScanDeviceRequest& req) override {
    pb::Response r;
    r.set_rescode("C200");
    // A very long target is answered with its length, so the test of the largest request does not
    // also need a huge response.
    if (req.target().size() > 1000) {
      r.set_messages(std::to_string(req.target().size()));
    } else {
      r.set_messages(req.target() + "|" + req.messages() + "|" + (ctx.deadline ? "deadline" : "none"));
    }
    co_return r;
  }
  pb::Call<pb::Response> SendWOL(dorn::rpc::Context&, const pb::SendWOLRequest& req) override {
    // Thrown inside the coroutine, so it surfaces when the call runs. The client is expected to
    // see UNKNOWN with the exception's text.
    if (req.macaddress() == "throw") throw std::runtime_error("handler blew up");
    // The message holds a two-byte UTF-8 character and a percent sign, because gRPC
    // percent-encodes status messages on the wire and both must come back unchanged.
    if (req.macaddress() == "status") co_return Status{Code::INVALID_ARGUMENT, "bad mac \xc3\xa9 100%"};
    pb::Response r;
    r.set_rescode("C200");
    r.set_messages(std::to_string(req.port()));
    co_return r;
  }
};

// A server with its own context and two threads, listening on loopback.
class ServerFixture {
 public:
  // The service is registered before serving starts. The socket is already listening when the
  // constructor returns, so a client may connect at once, even before the accept loop has run.
  explicit ServerFixture(dorn::rpc::ServerOptions options = {}) : server_(options) {
    pb::RegisterDeviceServer(server_, &impl_);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    // Port 0 lets the system choose, so the real port is known only after the bind.
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the threads start: it gives run() work to do, without which the threads would
    // return immediately.
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { co_await server_.serve(acceptor_); }, asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerFixture() {
    // Stopping abandons the serve loop and open connections where they stand instead of finishing
    // them. The threads must be joined before the members they use are destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // The context goes before the server and its implementation, and with it
  // the coroutine frames of the connections that still refer to them.
  TestDevice impl_;
  dorn::rpc::Server server_;
  asio::io_context io_;
  // Built on io_, so it has to be declared after it.
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

class GrpcClient : public ::testing::Test {
 protected:
  // One server serves all tests of the suite, so a call that fails in one test must not disturb
  // the next.
  static void SetUpTestSuite() { server_ = new ServerFixture(); }
  static void TearDownTestSuite() { delete server_; }

  std::shared_ptr<grpc::Channel> channel() {
    grpc::ChannelArguments args;
    // -1 lifts the client's own limit on received messages, which leaves the server's limit as the
    // one under test.
    args.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomChannel(server_->target(), grpc::InsecureChannelCredentials(), args);
  }

  // Must be applied before the call starts. It bounds a hang to 20 s and is also what makes
  // ScanDevice answer "deadline" instead of "none".
  static void with_deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }

  // A unary call on any path, with ScanDeviceRequest in and Response out.
  grpc::Status call_path(const std::string& path, const wire::ScanDeviceRequest& in, wire::Response& out) {
    auto ch = channel();
    // A generated stub can send only the paths of its own service, so the method is built by hand.
    // It keeps the pointer to the path's characters, which stay valid because the call below
    // blocks until it is done.
    grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, ch);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return grpc::internal::BlockingUnaryCall<wire::ScanDeviceRequest, wire::Response, google::protobuf::MessageLite,
                                             google::protobuf::MessageLite>(ch.get(), method, &ctx, in, &out);
  }

  static ServerFixture* server_;
};
ServerFixture* GrpcClient::server_ = nullptr;

TEST_F(GrpcClient, CallsReachTheImplementation) {
  auto stub = wire::Device::NewStub(channel());
  {
    // A ClientContext serves a single call, so each call gets a new one.
    grpc::ClientContext ctx;
    with_deadline(ctx);
    wire::ScanDeviceRequest req;
    req.set_target("10.0.0.7");
    req.set_messages("hello");
    wire::Response resp;
    const grpc::Status st = stub->ScanDevice(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.rescode(), "C200");
    EXPECT_EQ(resp.messages(), "10.0.0.7|hello|deadline");
  }
  {
    // An empty request reaches the implementation with empty fields.
    grpc::ClientContext ctx;
    wire::SendWOLRequest req;
    wire::Response resp;
    const grpc::Status st = stub->SendWOL(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The unset port reads as 0, and the empty address matches neither of the handler's special
    // values.
    EXPECT_EQ(resp.messages(), "0");
  }
}

TEST_F(GrpcClient, ConcurrentCallsOnOneChannel) {
  auto stub = wire::Device::NewStub(channel());
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        grpc::ClientContext ctx;
        wire::ScanDeviceRequest req;
        req.set_target(std::to_string(t) + "." + std::to_string(i));
        wire::Response resp;
        // No messages and no deadline are set, so the target "3.17" must come back as
        // "3.17||none". As each target is different, an answer delivered to the wrong call is
        // caught.
        if (stub->ScanDevice(&ctx, req, &resp).ok() && resp.messages() == req.target() + "||none") ++good;
      }
    });
  }
  for (auto& c : callers) c.join();
  // 8 threads with 50 calls each.
  EXPECT_EQ(good.load(), 400);
}

TEST_F(GrpcClient, ManyCallsOnOneConnectionLeaveItsSessionAsItWas) {
  // A client keeps its channel open for days: after thousands of calls the
  // session holds what it held after the first few.
  auto stub = wire::Device::NewStub(channel());
  auto calls = [&](int n) {
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < n / 4; ++i) {
          grpc::ClientContext ctx;
          wire::ScanDeviceRequest req;
          wire::Response resp;
          if (stub->ScanDevice(&ctx, req, &resp).ok()) ++good;
        }
      });
    }
    for (auto& c : callers) c.join();
    return good.load();
  };
  ASSERT_EQ(calls(400), 400);
  const std::size_t warm = dorn::memory::session_memory_held();
  ASSERT_EQ(calls(8000), 8000);
  const std::size_t after = dorn::memory::session_memory_held();
  EXPECT_LT(after, warm + 64 * 1024) << "session bytes " << warm << " -> " << after;
}

TEST_F(GrpcClient, StatusesOfTheServerAndTheImplementation) {
  // The unknown-service rows show that the package is part of the name and that case counts. In
  // the method row the service is found first, so the message names both. The last two rows reach
  // the implementation, where mac selects the outcome.
  struct Case {
    std::string path;
    std::string mac;  // for SendWOL
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"/com.mavo.zq.dorn.Device/GetNICList", "", grpc::UNIMPLEMENTED, "method GetNICList not implemented"},
      {"/other.pkg.Device/ScanDevice", "", grpc::UNIMPLEMENTED, "unknown service other.pkg.Device"},
      {"/Device/ScanDevice", "", grpc::UNIMPLEMENTED, "unknown service Device"},
      {"/com.mavo.zq.dorn.device/ScanDevice", "", grpc::UNIMPLEMENTED, "unknown service com.mavo.zq.dorn.device"},
      {"/com.mavo.zq.dorn.Device/scanDevice", "", grpc::UNIMPLEMENTED,
       "unknown method scanDevice for service com.mavo.zq.dorn.Device"},
      {"/com.mavo.zq.dorn.Device/SendWOL", "status", grpc::INVALID_ARGUMENT, "bad mac \xc3\xa9 100%"},
      {"/com.mavo.zq.dorn.Device/SendWOL", "throw", grpc::UNKNOWN, "handler blew up"},
  };
  for (const auto& c : cases) {
    auto ch = channel();
    grpc::internal::RpcMethod method(c.path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, ch);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    // The same request type goes to each path; its content matters only to the SendWOL rows.
    wire::SendWOLRequest in;
    in.set_macaddress(c.mac);
    wire::Response out;
    const grpc::Status st =
        grpc::internal::BlockingUnaryCall<wire::SendWOLRequest, wire::Response, google::protobuf::MessageLite,
                                          google::protobuf::MessageLite>(ch.get(), method, &ctx, in, &out);
    EXPECT_EQ(st.error_code(), c.code) << c.path << " " << c.mac;
    EXPECT_EQ(st.error_message(), c.message) << c.path << " " << c.mac;
  }
}

TEST_F(GrpcClient, LargestRequestMessage) {
  // Field 1 takes a tag byte and a 4-byte length, so the message is
  // 5 bytes longer than the text.
  wire::ScanDeviceRequest req;
  // 4194299 lies between 2097152 and 268435455, the range whose varint takes 4 bytes. With the tag
  // byte the total is 4194304, exactly the limit, which is still accepted.
  req.set_target(std::string(4194304 - 5, 'a'));
  ASSERT_EQ(req.ByteSizeLong(), 4194304u);
  wire::Response resp;
  grpc::Status st = call_path("/com.mavo.zq.dorn.Device/ScanDevice", req, resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.messages(), std::to_string(4194304 - 5));

  // One more character leaves the length field at 4 bytes, so the message grows by exactly one, to
  // 4194305.
  req.mutable_target()->push_back('a');
  st = call_path("/com.mavo.zq.dorn.Device/ScanDevice", req, resp);
  EXPECT_EQ(st.error_code(), grpc::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "grpc: received message larger than max (4194305 vs. 4194304)");

  // The connection and the server go on.
  req.set_target("after");
  st = call_path("/com.mavo.zq.dorn.Device/ScanDevice", req, resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
}

TEST_F(GrpcClient, LargestMessagesPastTheConnectionBudgetAreRefusedRatherThanStalled) {
  // Calls of 4 MiB at once on one channel. Within the connection's budget
  // (32 MiB) all are served; at twice the budget back-pressure alone would
  // leave every call waiting for bytes that cannot come, so the newest are
  // refused (REFUSED_STREAM, safe to send again) and the rest complete.
  auto stub = wire::Device::NewStub(channel());
  std::mutex m;
  std::string failures;
  auto round = [&](int n) {
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < n; ++t) {
      callers.emplace_back([&] {
        grpc::ClientContext ctx;
        with_deadline(ctx);
        wire::ScanDeviceRequest req;
        req.set_target(std::string(4194304 - 5, 'a'));
        wire::Response resp;
        const grpc::Status st = stub->ScanDevice(&ctx, req, &resp);
        if (st.ok() && resp.messages() == std::to_string(4194304 - 5)) {
          ++ok;
        } else if (st.error_code() == grpc::UNAVAILABLE && st.error_message().ends_with("error code 7")) {
          ++refused;
        } else {
          std::lock_guard lock(m);
          failures += std::to_string(st.error_code()) + " " + st.error_message() + "\n";
        }
      });
    }
    for (auto& c : callers) c.join();
    return std::pair<int, int>(ok, refused);
  };
  EXPECT_EQ(round(6), std::pair(6, 0)) << failures;
  const auto [ok, refused] = round(16);
  EXPECT_EQ(ok + refused, 16) << failures;
  EXPECT_GE(ok, 4);
  EXPECT_EQ(round(refused), std::pair(refused, 0)) << failures;
}

// Runs one case of the raw HTTP/2 peer against a server; 0 when it passed.
int run_raw(std::uint16_t port, const std::string& name) {
  const std::string cmd = "/usr/bin/python3 " DORN_RAW_H2_SCRIPT " " + std::to_string(port) + " " + name;
  const int rc = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code. A script ended by a signal gives -1, which
  // no exit code can equal, so it never passes for success.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class RawHttp2 : public ::testing::TestWithParam<const char*> {
 protected:
  // A server's limits are fixed when it is constructed, so two servers run side by side. With the
  // short limits, cases that leave a connection idle for a while could be cut off for the wrong
  // reason.
  static void SetUpTestSuite() {
    dorn::rpc::ServerOptions o;
    o.handshake_timeout = std::chrono::milliseconds(400);
    o.keepalive_time = std::chrono::milliseconds(300);
    o.keepalive_timeout = std::chrono::milliseconds(300);
    quick_ = new ServerFixture(o);
    normal_ = new ServerFixture();
  }
  static void TearDownTestSuite() {
    delete quick_;
    delete normal_;
  }
  static ServerFixture* quick_;   // short handshake and keep-alive limits
  static ServerFixture* normal_;  // the daemon's limits
};
ServerFixture* RawHttp2::quick_ = nullptr;
ServerFixture* RawHttp2::normal_ = nullptr;

TEST_P(RawHttp2, Case) {
  const std::string name = GetParam();
  // The prefix picks the server and stays part of the name given to the script, so a new case that
  // relies on the short limits must start with "quick_".
  const bool quick = name.starts_with("quick_");
  EXPECT_EQ(run_raw(quick ? quick_->port() : normal_->port(), name), 0) << name;
}

// Each value is both the script's case name and the suffix of the test's name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peer, RawHttp2,
                         ::testing::Values("settings_and_http1", "short_garbage_waits", "first_frame_not_settings",
                                           "gzip_encoding", "compressed_flag", "unexpected_payload_format",
                                           "malformed_path", "content_type", "bad_timeout", "invalid_utf8",
                                           "bad_wire_data", "stream_ends_early", "too_large_before_body",
                                           "ping_policy_idle", "ping_policy_after_response", "response_shape",
                                           "window_growth", "quick_handshake_deadline", "quick_keepalive_close",
                                           "quick_keepalive_answered"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
