// HTTP/2 clients through the real listener and Forwarder to a plain
// HTTP/1.1 back-end on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include "component/reverseProxy/tls_fixture.h"
#include "reverseProxy/backend_client.h"
#include "reverseProxy/forwarder.h"
#include "reverseProxy/listener.h"

namespace dorn::test {
namespace {

// Answers every request with its request line (GET requests only, kept
// alive), one thread per connection.
class EchoLineBackend {
 public:
  EchoLineBackend() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto s = std::make_unique<tcp::socket>(io_);
        acceptor_.accept(*s, ec);
        if (ec) return;
        // The socket stays open until the destructor has joined its
        // thread: it must die before io_, and its descriptor must not be
        // reused while shutdown() may still be called on it.
        servers_.emplace_back(serve, s.get());
        sockets_.push_back(std::move(s));
      }
    });
  }
  ~EchoLineBackend() {
    // Wakes the blocking accept, then lets it fail for good.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : servers_) t.join();
    sockets_.clear();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void serve(tcp::socket* sp) {
    tcp::socket& s = *sp;
    std::string buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
      if (ec) return;
      std::string line = buf.substr(0, buf.find("\r\n"));
      buf.erase(0, n);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(line.size()) + "\r\n\r\n" + line;
      asio::write(s, asio::buffer(answer), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Only the accept thread adds to these, and only before it is joined.
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> servers_;
};

TEST(Http2ThroughForwarder, RequestsReachTheBackend) {
  TempDir dir;
  Pem pem = make_pem(dir, KeyKind::ec_sec1, "front");
  write_text(dir.file("server.crt"), pem.cert);
  write_text(dir.file("server.key"), pem.key);
  std::shared_ptr<reverseProxy::TlsListenerPolicy> policy =
      reverseProxy::TlsListenerPolicy::load(dir.file("server.crt"), dir.file("server.key"));
  ASSERT_TRUE(policy);

  EchoLineBackend backend;
  asio::io_context io;
  auto client = reverseProxy::BackendClient::make_plain();
  reverseProxy::Forwarder fwd({"http", ":" + std::to_string(backend.port())}, *client);
  std::uint16_t port = reverseProxy::serve_on_ephemeral_port(io, fwd, policy);
  ASSERT_NE(port, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::string base = "https://127.0.0.1:" + std::to_string(port);

  auto curl = run("timeout 20 curl -sk --http2 -D - '" + base + "/a%20b?x=1'").output;
  EXPECT_NE(curl.find("HTTP/2 200"), std::string::npos) << curl;
  EXPECT_NE(curl.find("GET /a%20b?x=1 HTTP/1.1"), std::string::npos) << curl;

  auto nghttp = run("timeout 20 nghttp " + base + "/one " + base + "/two").output;
  EXPECT_NE(nghttp.find("GET /one HTTP/1.1"), std::string::npos) << nghttp;
  EXPECT_NE(nghttp.find("GET /two HTTP/1.1"), std::string::npos) << nghttp;

  auto h2load = run("timeout 60 h2load -n 200 -c 2 -m 50 " + base + "/load").output;
  EXPECT_NE(h2load.find("200 succeeded"), std::string::npos) << h2load;

  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace dorn::test
