// A route as a whole: bind, key pair load, then HTTP/1.1 over TLS; or,
// with a bad keystore, the port bound briefly and closed again, and one
// line that says why; or, on a port another socket holds, one line that
// says so.
#include <boost/asio/co_spawn.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <future>

#include "component/reverseProxy/http1_fixture.h"
#include "platform/net/runtime.h"
#include "reverseProxy/keystore_paths.h"
#include "reverseProxy/listener.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A loopback port held for one route: bound with SO_REUSEADDR, as the
// route binds, but never listening. The route can bind it all the same,
// no other test's ephemeral bind takes it meanwhile, and once the route
// has closed it again a connection is refused.
class HeldPort {
 public:
  HeldPort() {
    fd_ = bind_loopback(port_, true);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port another socket holds, listening: no route can bind it.
class TakenPort {
 public:
  TakenPort() {
    fd_ = bind_loopback(port_);
    ::listen(fd_, 1);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

bool can_connect(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Shuts down the listening socket of this process bound to port: its
// accept then fails for good, and the accept loop ends.
void shut_down_listener(std::uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    std::uint16_t bound = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                          : a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                                   : 0;
    if (bound == port) ::shutdown(fd, SHUT_RDWR);
  }
}

class TlsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two RSA pairs (PKCS #8 and a PKCS #1 copy) and one EC pair (SEC 1).
    std::string d = dir_.path.string();
    run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout a.key -out a.crt 2>/dev/null"
        " && openssl rsa -in a.key -traditional -out a1.key 2>/dev/null"
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout b.key -out b.crt 2>/dev/null"
        " && openssl ecparam -name prime256v1 -genkey -noout -out e.key 2>/dev/null"
        " && openssl req -x509 -key e.key -days 2 -subj /CN=localhost -out e.crt 2>/dev/null");
    handler_.fn = [](Request& req, AnswerWriter& w) -> asio::awaitable<void> {
      std::string text = "tls " + std::to_string(req.tls ? req.tls->version : 0) + "\n";
      co_await w.write(asio::buffer(text));
    };
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // A route accepts on the daemon's accept thread, outside io_, and
    // places its connections on io_: every route still running ends, and
    // is waited for, before io_ and the handler go.
    for (auto& [port, ended] : routes_) {
      if (ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) continue;
      shut_down_listener(port);
      EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready)
          << "the route on port " << port << " did not end";
    }
    // A route's end is posted to io_ from the accept thread, which lets go
    // of its hold on io_ only after that: once a job queued behind it has
    // run there, nothing of the routes touches io_ any more.
    std::promise<void> accept_thread_past;
    asio::post(net::Runtime::accept_context(), [&] { accept_thread_past.set_value(); });
    accept_thread_past.get_future().wait();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Writes a keystore folder from the given files and starts the route on
  // a free port; returns the port.
  std::uint16_t start(const std::string& name, std::vector<std::string> crt_parts, std::string key) {
    fs::path wd = dir_.path / ("wd" + std::to_string(++count_));
    fs::create_directories(wd);
    if (!crt_parts.empty()) {
      fs::create_directories(wd / "keystore");
      std::ofstream crt(wd / "keystore" / "server.crt", std::ios::binary);
      for (auto& part : crt_parts) crt << std::ifstream(dir_.path / part, std::ios::binary).rdbuf();
      fs::copy_file(dir_.path / key, wd / "keystore" / "server.key");
    }
    paths_ = reverseProxy::keystore_paths(wd.string());
    held_ = std::make_unique<HeldPort>();
    std::uint16_t port = held_->port();
    launch(port, reverseProxy::listen_and_serve_tls(port, paths_.cert, paths_.key, handler_));
    return port;
  }
  // Runs a route's listener on io_, to be waited for as the last start.
  void launch(std::uint16_t port, asio::awaitable<void> route) {
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future().share();
    routes_.emplace_back(port, ended_);
    asio::co_spawn(io_, std::move(route), [ended](std::exception_ptr) { ended->set_value(); });
  }
  std::string curl(std::uint16_t port) {
    return run("curl -sk --http1.1 --max-time 10 https://127.0.0.1:" + std::to_string(port) + "/").output;
  }
  // True when the listener of the last start ended (and so closed its port).
  bool listener_ended() { return ended_.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

  TempDir dir_;
  int count_ = 0;
  reverseProxy::KeystorePaths paths_;  // of the last start
  std::unique_ptr<HeldPort> held_;  // the port of the last start
  std::shared_future<void> ended_;  // of the last start
  std::vector<std::pair<std::uint16_t, std::shared_future<void>>> routes_;
  // The handler outlives the context, and with it the listener and
  // connection frames that refer to it.
  FnHandler handler_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

TEST_F(TlsRouteTest, GoodKeystoresServeHttp11OverTlsWithoutALine) {
  StderrCapture log;
  struct Case {
    std::string name;
    std::vector<std::string> crt;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"pkcs8", {"a.crt"}, "a.key"},
      {"pkcs1", {"a.crt"}, "a1.key"},
      {"sec1", {"e.crt"}, "e.key"},
      {"key block first", {"b.key", "a.crt"}, "a.key"},
  };
  for (const auto& c : cases) {
    std::uint16_t port = start(c.name, c.crt, c.key);
    std::string out;
    for (int i = 0; i < 50 && out.empty(); ++i) {
      out = curl(port);
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(out.starts_with("tls 77")) << c.name << ": " << out;  // 0x303 / 0x304
    EXPECT_FALSE(ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) << c.name;
  }
  std::string text = log.text();
  log.restore();
  EXPECT_EQ(text, "");
}

TEST_F(TlsRouteTest, BadKeystoresLeaveTheRouteAbsentWithOneLine) {
  write_text(dir_.file("garbage.key"), "-----BEGIN PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END PRIVATE KEY-----\n");
  struct Case {
    std::string name;
    std::vector<std::string> crt;
    std::string key;
    std::string file;  // "crt" or "key": the file the line names
    std::string what;
  };
  const std::vector<Case> cases = {
      {"missing folder", {}, "", "crt", "No such file or directory"},
      {"key of another certificate", {"a.crt"}, "b.key", "key", "the private key is not the key of the certificate in "},
      {"no certificate block", {"a.key"}, "a.key", "crt", "no CERTIFICATE block"},
      {"garbage key", {"a.crt"}, "garbage.key", "key", "the private key does not decode as an RSA, EC or Ed25519 key"},
  };
  for (const auto& c : cases) {
    StderrCapture log;
    std::uint16_t port = start(c.name, c.crt, c.key);
    EXPECT_TRUE(listener_ended()) << c.name;
    EXPECT_FALSE(can_connect(port)) << c.name;
    std::string text = log.text();
    log.restore();
    std::string want = "proxy listener :" + std::to_string(port) + " not started: keystore " +
                       (c.file == "crt" ? paths_.cert : paths_.key) + ": " + c.what;
    if (c.name == "key of another certificate") want += paths_.cert;
    EXPECT_EQ(log_messages(text), std::vector<std::string>{want}) << c.name;
  }
}

// A route whose port another socket holds ends at once, with one line that
// names the port and the bind error; plain and TLS routes alike, the TLS
// route before it reads its keystore.
TEST_F(TlsRouteTest, TakenPortLeavesTheRouteAbsentWithOneLine) {
  for (bool tls : {false, true}) {
    TakenPort taken;
    std::uint16_t port = taken.port();
    StderrCapture log;
    if (tls)
      launch(port, reverseProxy::listen_and_serve_tls(port, dir_.file("a.crt"), dir_.file("a.key"), handler_));
    else
      launch(port, reverseProxy::listen_and_serve(port, handler_));
    EXPECT_TRUE(listener_ended()) << tls;
    std::string text = log.text();
    log.restore();
    std::string p = std::to_string(port);
    EXPECT_EQ(log_messages(text),
              std::vector<std::string>{"proxy listener :" + p + " not started: listen tcp :" + p +
                                       ": Address already in use"})
        << tls;
  }
}

}  // namespace
}  // namespace dorn::test
