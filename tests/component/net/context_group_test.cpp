// Connections spread over a group of single-threaded contexts, and the
// back-end pool those contexts share.
#include <gtest/gtest.h>

#include "component/reverseProxy/forward_fixture.h"
#include "component/reverseProxy/tls_fixture.h"
#include "platform/net/runtime.h"
#include "reverseProxy/listener.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

TEST(ContextGroup, PlacesOnTheLeastLoadedContextAndCountsOnlyHeldPlacements) {
  net::ContextGroup group(3);
  std::vector<net::Placement> held;
  auto place_and_hold = [&] {
    held.push_back(group.place());
    held.back().hold();
  };
  for (int i = 0; i < 6; ++i) place_and_hold();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(group.load(i), 2u) << i;

  // A placement not held (a listener still waiting to accept) weighs
  // nothing, and one given up frees its share.
  { net::Placement waiting = group.place(); }
  auto& ctx1 = group.context(1);
  std::erase_if(held, [&](const net::Placement& p) { return &p.executor().context() == &ctx1; });
  EXPECT_EQ(group.load(1), 0u);
  for (int i = 0; i < 2; ++i) {
    place_and_hold();
    EXPECT_EQ(&held.back().executor().context(), &ctx1);
  }
  // Moving a placement moves its share, it does not double it.
  net::Placement moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(group.load(1), 2u);
}

TEST(ContextGroup, ContextsOutsideAGroupServeOnAStrand) {
  asio::io_context io;
  net::Placement p = net::place_connection(io.get_executor());
  p.hold();
  EXPECT_EQ(&p.executor().context(), &io);
  EXPECT_NE(p.executor(), asio::any_io_executor(io.get_executor()));
}

// A keep-alive HTTP/1.1 client on a blocking socket.
class Client {
 public:
  explicit Client(std::uint16_t port) : conn_(connect_loopback(port)) {}

  // One GET; the answer's body ("" when the answer did not come).
  std::string get() {
    if (!conn_.send("GET / HTTP/1.1\r\nHost: front.test\r\n\r\n")) return {};
    auto head = conn_.read_head();
    auto at = head.find("Content-Length: ");
    if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return {};
    return conn_.read_n(std::stoul(head.substr(at + 16)));
  }

 private:
  BackendConn conn_;
};

// Answers each request with the index of the back-end connection that
// carried it; the first request of each of the first `together`
// connections waits until that many are open, so that they are all busy
// at once.
ScriptedBackend::Script answer_with_index(std::atomic<int>& opened, int together) {
  return [&opened, together](BackendConn& c, int index) {
    ++opened;
    bool first = true;
    while (true) {
      auto head = c.read_head();
      if (head.empty()) return;
      if (first && index < together) eventually([&] { return opened.load() >= together; });
      first = false;
      auto body = std::to_string(index);
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  };
}

// The same over TLS: answers each request with the index of its
// connection, the first request of each of the first `together`
// connections waiting until that many are open.
TlsServe tls_answer_with_index(std::atomic<int>& opened, int together) {
  return [&opened, together](reverseProxy::TlsHandshake hs, std::string) -> asio::awaitable<void> {
    const int index = opened++;
    bool first = true;
    std::string got;
    char buf[4096];
    error_code ec;
    while (!ec) {
      std::size_t n = co_await hs.stream->read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      std::size_t end;
      while ((end = got.find("\r\n\r\n")) != std::string::npos) {
        got.erase(0, end + 4);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (first && index < together && opened.load() < together) {
          pause.expires_after(2ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        first = false;
        auto body = std::to_string(index);
        auto answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await hs.stream->write(asio::buffer(answer), ec);
      }
    }
    hs.stream->close();
  };
}

// A listener on a group of two contexts, forwarding to a back-end through
// a client of its own: plain, or TLS (the parameter). Teardown order: the
// clients' connections end, then the pool closes its sockets while their
// contexts still run.
struct SpreadTest : ::testing::TestWithParam<bool> {
  std::atomic<int> opened{0};
  TempDir dir;
  std::unique_ptr<ScriptedBackend> plain_backend;
  std::unique_ptr<TlsTestServer> tls_backend;
  net::ContextGroup group{2};
  std::unique_ptr<BackendClient> pool;
  std::unique_ptr<Forwarder> fwd;
  std::uint16_t port = 0;

  void start(int together) {
    std::string target;
    if (GetParam()) {
      Pem pem = make_pem(dir, KeyKind::ec_sec1, "backend");
      write_text(dir.file("server.crt"), pem.cert);
      write_text(dir.file("server.key"), pem.key);
      tls_backend = std::make_unique<TlsTestServer>(
          reverseProxy::TlsListenerPolicy::load(dir.file("server.crt"), dir.file("server.key")),
          tls_answer_with_index(opened, together));
      pool = BackendClient::make_tls({dir.file("server.crt"), "localhost"});
      target = ":" + std::to_string(tls_backend->port());
    } else {
      plain_backend = std::make_unique<ScriptedBackend>(answer_with_index(opened, together));
      pool = BackendClient::make_plain();
      target = plain_backend->address();
    }
    fwd = std::make_unique<Forwarder>(reverseProxy::backendTarget{GetParam() ? "https" : "http", target}, *pool);
    port = reverseProxy::serve_on_ephemeral_port(group.context(0), *fwd);
    ASSERT_NE(port, 0);
    group.start();
  }
  bool idle_is(std::size_t n) {
    return eventually([&] { return pool->idle_connections() == n; });
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return group.load(0) + group.load(1) == 0; }));
    pool.reset();
  }
};

INSTANTIATE_TEST_SUITE_P(Backend, SpreadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST_P(SpreadTest, ConnectionsSpreadOverTheContextsAndShareOneBackendConnection) {
  start(1);
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Client>(port));
      // Each request takes the one idle connection, whichever context
      // opened it.
      EXPECT_EQ(clients.back()->get(), "0") << i;
      ASSERT_TRUE(idle_is(1)) << i;
    }
    EXPECT_EQ(group.load(0), 2u);
    EXPECT_EQ(group.load(1), 2u);
    EXPECT_EQ(opened.load(), 1);
  }
  // The connections' shares end with them.
  EXPECT_TRUE(eventually([&] { return group.load(0) + group.load(1) == 0; }));
}

TEST_P(SpreadTest, RequestsTakeAnIdleConnectionOfTheirOwnContextFirst) {
  start(2);
  Client a(port), b(port);  // one on each context
  // Both busy at once: each context opens a back-end connection.
  auto first_a = std::async(std::launch::async, [&] { return a.get(); });
  auto first_b = b.get();
  std::string seen_a = first_a.get();
  ASSERT_TRUE(idle_is(2));
  ASSERT_NE(seen_a, first_b);
  // One after the other, each takes the one its own context opened, not
  // the one that went idle last.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(a.get(), seen_a) << round;
    ASSERT_TRUE(idle_is(2));
    EXPECT_EQ(b.get(), first_b) << round;
    ASSERT_TRUE(idle_is(2));
  }
  EXPECT_EQ(opened.load(), 2);
}

}  // namespace
}  // namespace dorn::test
