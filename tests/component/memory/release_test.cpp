// A group's contexts give back what they keep for reuse: the reactors'
// spare socket states and the registered per-thread caches, each on its
// own context's thread. Built a second time with the reactor spares left
// alone (the fallback of another Boost), which must serve and release the
// same way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "component/support.h"
#include "platform/memory/reactor_spares.h"
#include "platform/memory/thread_cache.h"
#include "platform/net/runtime.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;

// A client socket on 127.0.0.1 that sends one byte and closes with its end.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::send(fd_, "x", 1, MSG_NOSIGNAL);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  int fd_;
};

// Sockets that come and go leave their reactor state behind as spares;
// releasing the group's memory frees them, also while other sockets are
// being opened, served and closed on the same context at that moment (the
// sanitizer builds see a state freed too early). Where the spares are not
// taken, the same churn and releases leave the context serving.
TEST(MemoryRelease, FreesTheSpareSocketStatesWhileSocketsComeAndGo) {
#ifdef DORN_REACTOR_SPARES_FALLBACK
  ASSERT_FALSE(memory::reactor_spares_taken()) << "the fallback is not the one linked";
#endif
  net::ContextGroup group(2);
  auto& io = group.context(1);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> served{0};
  auto serve = [&](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    char b[64];
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    ++served;
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (true) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }, asio::detached);
  group.start();

  std::atomic<bool> churning{true};
  std::thread releaser([&] {
    while (churning) {
      group.release_memory();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  constexpr int rounds = 5, per_round = 200;
  auto round_of_connections = [&](int round) {
    {
      std::vector<std::unique_ptr<Client>> conns;
      for (int i = 0; i < per_round; ++i) conns.push_back(std::make_unique<Client>(port));
    }
    return eventually([&] { return served == round * per_round; });
  };
  for (int round = 1; round < rounds; ++round) ASSERT_TRUE(round_of_connections(round)) << served;
  churning = false;
  releaser.join();
  // The releases still queued on the context run before the next round.
  std::promise<void> drained;
  asio::post(io, [&] { asio::post(io, [&] { drained.set_value(); }); });
  drained.get_future().wait();

  ASSERT_TRUE(round_of_connections(rounds)) << served;
  if (memory::reactor_spares_taken()) {
    // However many were open at once (the accepts may lag behind the
    // connects), the ones that closed are spares now.
    EXPECT_TRUE(eventually([&] { return memory::reactor_spare_count(io) > 0; }));
    group.release_memory();
    EXPECT_TRUE(eventually([&] { return memory::reactor_spare_count(io) == 0; }));
  } else {
    EXPECT_EQ(memory::reactor_spare_count(io), 0u);
    group.release_memory();
  }

  // The context serves on after its spares have gone.
  { Client again(port); }
  EXPECT_TRUE(eventually([&] { return served == rounds * per_round + 1; }));
  std::promise<void> closed;
  asio::post(io, [&] {
    acceptor.close();
    closed.set_value();
  });
  closed.get_future().wait();
}

// A registered per-thread cache is emptied on every context's own thread
// when the group gives its memory back.
std::mutex dropped_on_mutex;
std::vector<std::thread::id> dropped_on;
[[maybe_unused]] const bool test_cache_registered = memory::register_thread_cache([] {
  std::lock_guard lock(dropped_on_mutex);
  dropped_on.push_back(std::this_thread::get_id());
});

TEST(MemoryRelease, EmptiesTheThreadCachesOnEveryContextsThread) {
  if (!memory::caches_enabled) GTEST_SKIP() << "built with DORN_MEMORY_CACHES off: no release runs";
  net::ContextGroup group(3);
  group.start();
  std::vector<std::thread::id> threads;
  for (std::size_t i = 0; i < group.size(); ++i) {
    std::promise<std::thread::id> id;
    asio::post(group.context(i), [&] { id.set_value(std::this_thread::get_id()); });
    threads.push_back(id.get_future().get());
  }
  {
    std::lock_guard lock(dropped_on_mutex);
    dropped_on.clear();  // other tests release memory too
  }
  group.release_memory();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(dropped_on_mutex);
    return dropped_on.size() == threads.size();
  }));
  std::lock_guard lock(dropped_on_mutex);
  EXPECT_TRUE(std::is_permutation(dropped_on.begin(), dropped_on.end(), threads.begin(), threads.end()));
}

}  // namespace
}  // namespace dorn::test
