#include "platform/net/runtime.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dorn::net {
namespace {
unsigned g_parallelism = 1;

std::atomic<std::size_t> g_served{0};
// Connections opened since the last release, and when that was.
std::atomic<std::size_t> g_opened_since_release{0};
std::atomic<std::int64_t> g_last_release_ms{0};

constexpr std::size_t release_after_connections = 64;
constexpr std::int64_t release_after_ms = 1000;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

ServedConnection::ServedConnection() {
  g_served.fetch_add(1, std::memory_order_relaxed);
  g_opened_since_release.fetch_add(1, std::memory_order_relaxed);
}

ServedConnection::~ServedConnection() {
  if (g_served.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto now = now_ms();
  if (g_opened_since_release.load(std::memory_order_relaxed) < release_after_connections &&
      now - g_last_release_ms.load(std::memory_order_relaxed) < release_after_ms)
    return;
  g_opened_since_release.store(0, std::memory_order_relaxed);
  g_last_release_ms.store(now, std::memory_order_relaxed);
  release_free_memory();
}

std::size_t ServedConnection::count() { return g_served.load(std::memory_order_relaxed); }

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

boost::asio::io_context& Runtime::context() {
  static boost::asio::io_context io(static_cast<int>(processor_count()));
  return io;
}

boost::asio::io_context& Runtime::accept_context() {
  // Deliberately leaked and its thread detached: the process ends without
  // stopping anything.
  static boost::asio::io_context* io = [] {
    auto* ctx = new boost::asio::io_context(1);
    std::thread([ctx] {
      auto guard = boost::asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
    return ctx;
  }();
  return *io;
}

void Runtime::set_parallelism(unsigned threads) { g_parallelism = threads == 0 ? 1 : threads; }

void Runtime::run() {
  auto& io = context();
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < g_parallelism; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
}

}  // namespace dorn::net
