#include "platform/net/runtime.h"

#include "platform/memory/release.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace dorn::net {
namespace {
unsigned g_parallelism = 1;
}  // namespace

ServedConnection::ServedConnection() { memory::connection_opened(); }

ServedConnection::~ServedConnection() { memory::connection_closed(); }

std::size_t ServedConnection::count() { return memory::connections_open(); }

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
  std::vector<boost::asio::io_context*> contexts;
  for (auto& s : slots_) contexts.push_back(&s->io);
  memory::release_contexts(contexts);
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
    std::vector<boost::asio::io_context*> contexts;
    for (std::size_t i = 0; i < g->size(); ++i) contexts.push_back(&g->context(i));
    memory::watch_load_on(std::move(contexts));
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
