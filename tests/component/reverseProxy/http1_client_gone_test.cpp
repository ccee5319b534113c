// A client that goes away while its request waits for the back-end, seen
// through the real HTTP/1.x listener: the listener's notice reaches the
// Forwarder's exchange, which gives up its back-end connection.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "component/reverseProxy/forward_fixture.h"
#include "reverseProxy/listener.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

struct Http1ClientGone : ::testing::Test {
  Runtime rt;
  std::unique_ptr<BackendClient> client = BackendClient::make_plain();

  std::unique_ptr<BackendConn> connect(std::uint16_t port) {
    return std::make_unique<BackendConn>(connect_loopback(port));
  }
};

TEST_F(Http1ClientGone, BeforeTheAnswerTheExchangeIsCancelledAndTheNextClientIsServed) {
  std::atomic<bool> first_closed{false};
  ScriptedBackend backend([&](BackendConn& c, int index) {
    if (index == 0) {
      // Never answers: only the client's departure ends this exchange.
      c.read_head();
      first_closed = c.peer_closed();
      return;
    }
    while (!c.read_head().empty()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Forwarder fwd({"http", backend.address()}, *client);
  std::uint16_t port = reverseProxy::serve_on_ephemeral_port(rt.ctx(), fwd);
  ASSERT_NE(port, 0);
  StderrCapture log;

  // Half-closing is enough: the listener sees the end of the stream.
  auto leaving = connect(port);
  leaving->send("GET /slow HTTP/1.1\r\nHost: front.test\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return backend.connections() == 1; }));
  ::shutdown(leaving->fd(), SHUT_WR);
  EXPECT_TRUE(eventually([&] { return first_closed.load(); }));
  EXPECT_TRUE(eventually([&] { return log.count("http: proxy error: context canceled\n") == 1; })) << log.text();
  EXPECT_EQ(client->idle_connections(), 0u);

  // The same route goes on serving, twice on one client connection.
  auto staying = connect(port);
  for (int i = 0; i < 2; ++i) {
    staying->send("GET /fast HTTP/1.1\r\nHost: front.test\r\n\r\n");
    auto head = staying->read_head();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(staying->read_n(2), "ok");
  }
  EXPECT_EQ(backend.connections(), 2);
  EXPECT_EQ(log.count("http: proxy error"), 1) << log.text();
}

}  // namespace
}  // namespace dorn::test
