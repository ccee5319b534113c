// Connections spread over a group of single-threaded contexts, and the
// back-end pool those contexts share.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "component/forward/fixture.h"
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
  explicit Client(std::uint16_t port) : conn_(connect_to(port)) {}

  // One GET; the answer's body ("" when the answer did not come).
  std::string get() {
    if (!conn_.send("GET / HTTP/1.1\r\nHost: front.test\r\n\r\n")) return {};
    auto head = conn_.read_head();
    auto at = head.find("Content-Length: ");
    if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return {};
    return conn_.read_n(std::stoul(head.substr(at + 16)));
  }

 private:
  static int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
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

// A listener on a group of two contexts, forwarding to `backend` through a
// plain client of its own. Teardown order: the clients' connections end,
// then the pool closes its sockets while their contexts still run.
struct SpreadTest : ::testing::Test {
  std::atomic<int> opened{0};
  std::unique_ptr<ScriptedBackend> backend;
  net::ContextGroup group{2};
  std::unique_ptr<BackendClient> pool = BackendClient::make_plain();
  std::unique_ptr<Forwarder> fwd;
  std::uint16_t port = 0;

  void start(int together) {
    backend = std::make_unique<ScriptedBackend>(answer_with_index(opened, together));
    fwd = std::make_unique<Forwarder>(reverseProxy::backendTarget{"http", backend->address()}, *pool);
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

TEST_F(SpreadTest, ConnectionsSpreadOverTheContextsAndShareOneBackendConnection) {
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
    EXPECT_EQ(backend->connections(), 1);
  }
  // The connections' shares end with them.
  EXPECT_TRUE(eventually([&] { return group.load(0) + group.load(1) == 0; }));
}

TEST_F(SpreadTest, RequestsTakeAnIdleConnectionOfTheirOwnContextFirst) {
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
  EXPECT_EQ(backend->connections(), 2);
}

}  // namespace
}  // namespace dorn::test
