// How a plain tunnel ends when one direction finishes while the other is
// stuck: its output is full because the far side does not read.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "component/reverseProxy/client_pair.h"
#include "component/reverseProxy/forward_fixture.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

// A send that gives up after 5 s, so that a tunnel that never ends fails
// the test instead of hanging it.
void limit_sends(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

TEST(TunnelEnd, EndOfOneDirectionClosesBothWhileTheOtherIsStuckWriting) {
  struct Case {
    const char* name;
    bool client_ends;  // else the back-end ends; the other side floods
  } cases[] = {
      {"client ends its sending side, back-end floods a client that does not read", true},
      {"back-end ends its sending side, client floods a back-end that does not read", false},
  };
  Runtime rt;
  for (const auto& c : cases) {
    std::unique_ptr<BackendClient> client = BackendClient::make_plain();
    std::promise<BackendConn*> backend_conn;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedBackend backend([&](BackendConn& conn, int) {
      conn.read_head();
      conn.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
      backend_conn.set_value(&conn);
      released.wait();
    });
    Forwarder fwd({"http", backend.address()}, *client);
    Exchange ex(rt);
    ex.get("/ws");
    ex.req.content_length = 0;
    ex.req.header.add("Connection", "Upgrade");
    ex.req.header.add("Upgrade", "websocket");
    ClientPair pair(ex.strand);
    ex.writer.take_over_stream = std::move(pair.server);
    auto done = ex.start(fwd);
    ASSERT_NE(pair.client->read_head().find(" 101 "), std::string::npos) << c.name;
    BackendConn* be = backend_conn.get_future().get();

    BackendConn& flooder = c.client_ends ? *be : *pair.client;
    BackendConn& ender = c.client_ends ? *pair.client : *be;
    limit_sends(flooder.fd());
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> flood_failed{false};
    std::thread flood([&] {
      const std::string chunk(64 * 1024, 'x');
      while (flooder.send(chunk)) sent += chunk.size();
      flood_failed = true;
    });
    // Every buffer between the two is full once the sent count stops.
    std::size_t last = 0;
    EXPECT_TRUE(eventually([&] {
      std::this_thread::sleep_for(50ms);
      std::size_t now = sent;
      bool still = now > 0 && now == last;
      last = now;
      return still;
    })) << c.name;

    ::shutdown(ender.fd(), SHUT_WR);
    EXPECT_EQ(done.wait_for(3s), std::future_status::ready) << c.name;
    // The flooding side's connection is closed too: its stuck send fails
    // well within its own 5 s limit.
    EXPECT_TRUE(eventually([&] { return flood_failed.load(); })) << c.name;
    flood.join();
    release.set_value();
    done.wait_for(5s);
    EXPECT_EQ(client->idle_connections(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace dorn::test
