// The blocking pool: results and failures come back on the caller's
// strand, a job that blocks holds up no other, and no job is lost when
// many come at once.
#include "platform/net/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dorn::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BlockingPool, ResultsAndFailuresComeBackOnTheCallersStrand) {
  asio::io_context io(2);
  auto strand = asio::make_strand(io);
  bool checked = false;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        const auto ran_on = co_await run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(ran_on, caller);
        EXPECT_TRUE(strand.running_in_this_thread());
        std::string text = co_await run_blocking([] { return std::string(100, 'x'); });
        EXPECT_EQ(text, std::string(100, 'x'));
        try {
          co_await run_blocking([]() -> int { throw std::runtime_error("lookup failed"); });
          ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "lookup failed");
        }
        EXPECT_TRUE(strand.running_in_this_thread());
        checked = true;
      },
      asio::detached);
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_TRUE(checked);
}

TEST(BlockingPool, AJobThatBlocksHoldsUpNoOther) {
  // Three jobs wait until a fourth, queued after them, lets them go.
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const bool in_time = co_await run_blocking([&] { return released.wait_for(10s) == std::future_status::ready; });
          EXPECT_TRUE(in_time);
          ++finished;
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] {
          release.set_value();
          return 0;
        });
        ++finished;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(finished, 4);
}

TEST(BlockingPool, ManyCallsAtOnceAllComeBack) {
  asio::io_context io(2);
  constexpr int callers = 64;
  constexpr int calls = 300;
  std::atomic<int> sum{0};
  for (int c = 0; c < callers; ++c) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < calls; ++i) sum += co_await run_blocking([i] { return i % 2; });
        },
        asio::detached);
  }
  std::thread other([&] { io.run_for(60s); });
  io.run_for(60s);
  other.join();
  EXPECT_EQ(sum, callers * calls / 2);
}

}  // namespace
}  // namespace dorn::net
