#include "platform/memory/release.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/memory/allocator.h"
#include "platform/memory/reactor_spares.h"
#include "platform/memory/thread_cache.h"

namespace dorn::memory {
namespace {

// The process's contexts, once set.
std::atomic<const std::vector<boost::asio::io_context*>*> g_watched{nullptr};

std::atomic<std::size_t> g_open{0};
// Connections opened since the last release, and when that was.
std::atomic<std::size_t> g_opened_since_release{0};
std::atomic<std::int64_t> g_last_release_ms{0};

constexpr std::size_t release_after_connections = 64;
constexpr std::int64_t release_after_ms = 1000;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// When the last connection last ended, and whether a settling release is
// waiting for the second after it.
std::atomic<std::int64_t> g_quiet_since_ms{0};
std::atomic<bool> g_settling{false};
constexpr std::int64_t settle_after_ms = 1000;

void settle(const std::vector<boost::asio::io_context*>& contexts);

void wait_to_settle(const std::vector<boost::asio::io_context*>& contexts, std::int64_t delay_ms) {
  auto& io = *contexts.front();
  // Deliberately leaked, as the contexts are.
  static auto* timer = new boost::asio::steady_timer(io);
  boost::asio::post(io, [&contexts, delay_ms] {
    timer->expires_after(std::chrono::milliseconds(delay_ms));
    timer->async_wait([&contexts](boost::system::error_code ec) {
      // Taken with acquire: a close that found this wait running has set
      // its quiet time before it looked.
      g_settling.exchange(false, std::memory_order_acq_rel);
      if (ec || g_open.load(std::memory_order_acquire) != 0) return;  // the next last end settles anew
      // A connection came and went during the wait: a second from its end.
      if (now_ms() - g_quiet_since_ms.load(std::memory_order_relaxed) < settle_after_ms) return settle(contexts);
      release_contexts(contexts);
    });
  });
}

// One wait at a time. A connection that opens during it keeps it from
// releasing; one that also ends during it moves the release to a second
// after its own end, so the end of the last connection is never left
// without its settling release.
void settle(const std::vector<boost::asio::io_context*>& contexts) {
  if (g_settling.exchange(true, std::memory_order_acq_rel)) return;
  const std::int64_t waited = now_ms() - g_quiet_since_ms.load(std::memory_order_relaxed);
  wait_to_settle(contexts, std::max<std::int64_t>(settle_after_ms - waited, 1));
}

}  // namespace

void release_contexts(std::span<boost::asio::io_context* const> contexts) {
  if (!caches_enabled) return;
  auto left = std::make_shared<std::atomic<std::size_t>>(contexts.size());
  for (auto* ctx : contexts) {
    auto& io = *ctx;
    // Taken in one handler, freed in the next one posted behind it: by
    // then the reactor has waited again (see take_reactor_spares).
    boost::asio::post(io, [&io, left] {
      boost::asio::post(io, [spares = take_reactor_spares(io), left]() mutable {
        drop_thread_caches();
        { ReactorSpares freed = std::move(spares); }
        if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) release_free_memory();
      });
    });
  }
}

void watch_load_on(std::vector<boost::asio::io_context*> contexts) {
  if (contexts.empty()) return;
  // Deliberately leaked, as the contexts are.
  g_watched.store(new std::vector<boost::asio::io_context*>(std::move(contexts)), std::memory_order_release);
}

void connection_opened() {
  g_open.fetch_add(1, std::memory_order_relaxed);
  g_opened_since_release.fetch_add(1, std::memory_order_relaxed);
}

void connection_closed() {
  if (g_open.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!caches_enabled) return;
  auto now = now_ms();
  g_quiet_since_ms.store(now, std::memory_order_relaxed);
  const auto* watched = g_watched.load(std::memory_order_acquire);
  if (watched != nullptr) settle(*watched);
  if (g_opened_since_release.load(std::memory_order_relaxed) < release_after_connections &&
      now - g_last_release_ms.load(std::memory_order_relaxed) < release_after_ms)
    return;
  g_opened_since_release.store(0, std::memory_order_relaxed);
  g_last_release_ms.store(now, std::memory_order_relaxed);
  if (watched != nullptr) {
    release_contexts(*watched);
  } else {
    release_free_memory();
  }
}

std::size_t connections_open() { return g_open.load(std::memory_order_relaxed); }

}  // namespace dorn::memory
