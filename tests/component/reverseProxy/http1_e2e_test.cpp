// Forwarding end to end through the real HTTP/1.x connection handling:
// raw-socket clients on a loopback listener, a scripted back-end.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "component/reverseProxy/forward_fixture.h"
#include "platform/net/stream.h"
#include "reverseProxy/proxy_http1_connection.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

// A plain proxy listener on 127.0.0.1:0 serving HTTP/1.x into fwd. The
// acceptor is used on a strand of its own, and the accept loop has ended
// before the listener is gone.
class Listener {
 public:
  Listener(Runtime& rt, Forwarder& fwd)
      : strand_(asio::make_strand(rt.ctx())), acceptor_(strand_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = asio::co_spawn(
        strand_,
        [this, &rt, &fwd]() -> awaitable<void> {
          while (true) {
            auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto remote = net::address_text(s.remote_endpoint());
            auto strand = asio::make_strand(rt.ctx());
            asio::ip::tcp::socket on_strand(strand);
            on_strand.assign(asio::ip::tcp::v4(), s.release());
            asio::co_spawn(strand,
                           reverseProxy::serve_http1(std::make_unique<net::TcpStream>(std::move(on_strand)), fwd,
                                                     remote, nullptr),
                           asio::detached);
          }
        },
        asio::use_future);
  }
  ~Listener() {
    asio::post(strand_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    accepting_.wait();
  }

  std::unique_ptr<BackendConn> connect() { return std::make_unique<BackendConn>(connect_loopback(port_)); }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::future<void> accepting_;
};

struct Http1EndToEnd : ::testing::Test {
  Runtime rt;
  std::unique_ptr<BackendClient> client = BackendClient::make_plain();
};

TEST_F(Http1EndToEnd, WebSocketWithFrameSentBehindTheRequest) {
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.record(c.read_head());
    c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    // Echo bytes until the peer closes.
    while (true) {
      auto b = c.read_n(1);
      if (b.empty()) break;
      c.send(b);
    }
    c.record("end");
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Listener listener(rt, fwd);
  auto conn = listener.connect();
  // The first tunnel bytes travel in the same write as the request.
  conn->send("GET /chat HTTP/1.1\r\nHost: front.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly");
  auto head = conn->read_head();
  EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(conn->read_n(5), "early");
  conn->send("later");
  EXPECT_EQ(conn->read_n(5), "later");
  conn->close();
  EXPECT_TRUE(eventually([&] { return backend.seen().size() == 2; }));
}

TEST_F(Http1EndToEnd, EventStreamReachesTheClientPieceByPiece) {
  std::atomic<bool> client_got_first{false};
  std::atomic<bool> waited_ok{false};
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 20\r\n\r\ndata: one\n\n");
    waited_ok = eventually([&] { return client_got_first.load(); });
    c.send("data: 2\n\n");
    c.read_head();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Listener listener(rt, fwd);
  auto conn = listener.connect();
  conn->send("GET /events HTTP/1.1\r\nHost: front.test\r\n\r\n");
  auto head = conn->read_head();
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  std::string got;
  while (got.find("data: one\n\n") == std::string::npos) {
    auto b = conn->read_n(1);
    if (b.empty()) break;
    got += b;
  }
  client_got_first = true;
  EXPECT_TRUE(eventually([&] { return waited_ok.load(); }));
  EXPECT_EQ(conn->read_n(9), "data: 2\n\n");
}

TEST_F(Http1EndToEnd, BackendDyingMidBodyClosesTheClientConnection) {
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
    c.close();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Listener listener(rt, fwd);
  StderrCapture log;
  auto conn = listener.connect();
  conn->send("GET /big HTTP/1.1\r\nHost: front.test\r\n\r\n");
  auto all = conn->read_all();  // ends because the proxy closes the connection
  EXPECT_NE(all.find("Content-Length: 100000\r\n"), std::string::npos);
  EXPECT_LT(all.size(), 100000u);
  EXPECT_TRUE(eventually([&] { return log.count("forwarder: read error during body copy: unexpected EOF") == 1; }))
      << log.text();
}

TEST_F(Http1EndToEnd, ClientNotReadingHoldsTheBackendBack) {
  // Far more than the socket buffers on the way hold: a proxy that kept
  // the answer would take it all from the back-end at once.
  constexpr std::size_t total = 160u << 20, bound = 64u << 20;
  std::atomic<std::size_t> sent{0};
  ScriptedBackend backend([&](BackendConn& c, int) {
    int small = 65536;
    setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    std::string piece(65536, 'b');
    while (sent < total && c.send(piece)) sent += piece.size();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Listener listener(rt, fwd);
  auto conn = listener.connect();
  int small = 65536;
  setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  conn->send("GET /big HTTP/1.1\r\nHost: front.test\r\n\r\n");
  // The back-end gets ahead until the buffers on the way are full.
  std::size_t last = 0;
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(100ms);
    still = sent == last ? still + 1 : 0;
    last = sent;
  }
  EXPECT_LT(sent.load(), bound);
  // Then everything arrives once the client reads.
  std::string head = conn->read_head();
  ASSERT_NE(head.find("Content-Length: " + std::to_string(total)), std::string::npos) << head;
  std::size_t got = conn->buffered().size();
  conn->buffered().clear();
  char buf[65536];
  while (got < total) {
    ssize_t n = ::recv(conn->fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, total);
}

TEST_F(Http1EndToEnd, NothingListeningGives502WithEmptyBody) {
  RefusingPort nothing;
  Forwarder fwd({"http", nothing.address()}, *client);
  Listener listener(rt, fwd);
  StderrCapture log;
  auto conn = listener.connect();
  conn->send("GET / HTTP/1.1\r\nHost: front.test\r\n\r\nGET / HTTP/1.1\r\nHost: front.test\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto head = conn->read_head();
    EXPECT_EQ(head.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  }
  EXPECT_TRUE(eventually([&] { return log.count("http: proxy error: dial tcp") == 2; })) << log.text();
}

}  // namespace
}  // namespace dorn::test
