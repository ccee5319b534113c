#include "platform/net/runtime.h"

#include "platform/net/reactor_spares.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dorn::net {
namespace {
unsigned g_parallelism = 1;
// The process's group, once made.
std::atomic<ContextGroup*> g_process_group{nullptr};

std::atomic<std::size_t> g_served{0};
// Connections opened since the last release, and when that was.
std::atomic<std::size_t> g_opened_since_release{0};
std::atomic<std::int64_t> g_last_release_ms{0};

constexpr std::size_t release_after_connections = 64;
constexpr std::int64_t release_after_ms = 1000;

// Connections opened in all, and whether a settling release is waiting.
std::atomic<std::size_t> g_opened{0};
std::atomic<bool> g_settling{false};
constexpr auto settle_after = std::chrono::seconds(1);

// Once the process has stayed a second without connections, its memory is
// released once more: what the last connections' own tasks let go of after
// them (an exchange that puts its back-end connection back once its client
// has its answer, a stream that ends behind its session) goes back then
// too. One wait at a time; a connection opened meanwhile calls it off, and
// the end of that one waits anew.
void settle(ContextGroup& group) {
  if (g_settling.exchange(true, std::memory_order_acq_rel)) return;
  auto& io = group.context(0);
  // Deliberately leaked, as the group is.
  static auto* timer = new boost::asio::steady_timer(io);
  const std::size_t opened = g_opened.load(std::memory_order_relaxed);
  boost::asio::post(io, [&group, opened] {
    timer->expires_after(settle_after);
    timer->async_wait([&group, opened](boost::system::error_code ec) {
      g_settling.store(false, std::memory_order_release);
      if (!ec && g_served.load(std::memory_order_acquire) == 0 && g_opened.load(std::memory_order_relaxed) == opened)
        group.release_memory();
    });
  });
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

ServedConnection::ServedConnection() {
  g_served.fetch_add(1, std::memory_order_relaxed);
  g_opened.fetch_add(1, std::memory_order_relaxed);
  g_opened_since_release.fetch_add(1, std::memory_order_relaxed);
}

ServedConnection::~ServedConnection() {
  if (g_served.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* group = g_process_group.load(std::memory_order_acquire);
  if (group != nullptr) settle(*group);
  auto now = now_ms();
  if (g_opened_since_release.load(std::memory_order_relaxed) < release_after_connections &&
      now - g_last_release_ms.load(std::memory_order_relaxed) < release_after_ms)
    return;
  g_opened_since_release.store(0, std::memory_order_relaxed);
  g_last_release_ms.store(now, std::memory_order_relaxed);
  if (group != nullptr) {
    group->release_memory();
  } else {
    release_free_memory();
  }
}

std::size_t ServedConnection::count() { return g_served.load(std::memory_order_relaxed); }

namespace {
struct ThreadCaches {
  std::mutex m;
  std::vector<void (*)()> drops;
};
ThreadCaches& thread_caches() {
  static auto* c = new ThreadCaches;  // deliberately leaked: registered from static constructors
  return *c;
}

// Empties the calling thread's registered caches.
void drop_thread_caches() {
  auto& c = thread_caches();
  std::vector<void (*)()> drops;
  {
    std::lock_guard lock(c.m);
    drops = c.drops;
  }
  for (auto* drop : drops) drop();
}
}  // namespace

bool register_thread_cache(void (*drop)()) {
  auto& c = thread_caches();
  std::lock_guard lock(c.m);
  c.drops.push_back(drop);
  return true;
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {
// Marks a context as one of a group's, so that a listener bound on it can
// find the group its connections are spread over.
class GroupMember final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  GroupMember(boost::asio::execution_context& ctx, ContextGroup* group = nullptr) : service(ctx), group(group) {}
  ContextGroup* group;

 private:
  void shutdown() override {}
};
}  // namespace

ContextGroup::ContextGroup(unsigned contexts) {
  if (contexts == 0) contexts = 1;
  slots_.reserve(contexts);
  for (unsigned i = 0; i < contexts; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    auto& io = slots_.back()->io;
    boost::asio::add_service(io, new GroupMember(io, this));
    // A context makes its reactor (and the descriptors it holds) on first
    // use; make them all now, so that what the process holds does not grow
    // with the first connection each context gets.
    boost::asio::steady_timer reactor_now(io);
  }
}

ContextGroup::~ContextGroup() {
  for (auto& s : slots_) s->io.stop();
  for (auto& t : threads_) t.join();
  for (auto& s : slots_) s->io.shutdown();
}

Placement ContextGroup::place() {
  const std::size_t n = slots_.size();
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
  std::size_t best = start;
  std::size_t best_load = slots_[start]->load.load(std::memory_order_relaxed);
  for (std::size_t k = 1; k < n && best_load > 0; ++k) {
    const std::size_t i = (start + k) % n;
    const std::size_t l = slots_[i]->load.load(std::memory_order_relaxed);
    if (l < best_load) {
      best = i;
      best_load = l;
    }
  }
  auto& slot = *slots_[best];
  return Placement(slot.io.get_executor(), &slot.load);
}

void ContextGroup::run() {
  auto& first = slots_[0]->io;
  auto guard = boost::asio::make_work_guard(first);
  // The work queued on the first context before it runs (binding the
  // listeners at start-up) goes first; the other threads start behind it.
  boost::asio::post(first, [this] {
    for (std::size_t i = 1; i < slots_.size(); ++i) {
      auto& io = slots_[i]->io;
      threads_.emplace_back([&io] {
        auto guard = boost::asio::make_work_guard(io);
        io.run();
      });
    }
  });
  first.run();
}

void ContextGroup::start() {
  for (auto& s : slots_) {
    auto& io = s->io;
    threads_.emplace_back([&io] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
  }
}

void ContextGroup::release_memory() {
  auto left = std::make_shared<std::atomic<std::size_t>>(slots_.size());
  for (auto& s : slots_) {
    auto& io = s->io;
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

Placement place_connection(const boost::asio::any_io_executor& bound) {
  auto& ctx = bound.context();
  if (boost::asio::has_service<GroupMember>(ctx)) return boost::asio::use_service<GroupMember>(ctx).group->place();
  return Placement(boost::asio::make_strand(bound));
}

void Runtime::set_parallelism(unsigned threads) { g_parallelism = threads == 0 ? 1 : threads; }

ContextGroup& Runtime::group() {
  // Deliberately leaked: the process ends without stopping its threads.
  static ContextGroup* group = [] {
    auto* g = new ContextGroup(g_parallelism);
    g_process_group.store(g, std::memory_order_release);
    return g;
  }();
  return *group;
}

boost::asio::io_context& Runtime::context() { return group().context(0); }

void Runtime::run() { group().run(); }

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

}  // namespace dorn::net
