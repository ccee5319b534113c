// The process's I/O contexts and the threads that run them.
//
// One io_context per thread: the process may use N processors (its affinity
// set), so it runs N contexts, each on exactly one thread, the starting
// thread running the first. A connection is placed on one of them when it
// is accepted (the least loaded) and lives there for good: its coroutines,
// its timers and the completions of its back-end exchanges all run on that
// one thread, so a connection needs no strand and no lock of its own.
//
// What is shared between connections, and so between contexts, guards
// itself: the back-end pools (a pooled connection opened on one context may
// serve a request of another; Asio's reactors lock per socket, so that is
// correct, only a little dearer, and the pool prefers a connection of the
// requester's own context), the logger, and the blocking pool, which hands
// each result back to the executor of the coroutine that waits for it.
//
// A context outside any group (tests run theirs with several threads) gets
// a strand per connection instead, as before.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace dorn::net {

// Logical processors available to the process: its affinity set, or the
// system's processor count when the set cannot be read or is empty.
unsigned processor_count();

// Process-wide settings made once before anything else runs (SIGPIPE
// ignored on POSIX).
void prepare_process();

class ContextGroup;

// A connection's share of its context's load, held until it goes: what a
// Placement hands on (take_share()) to a connection that runs on its own
// and needs the executor no more.
class LoadShare {
 public:
  LoadShare() = default;
  explicit LoadShare(std::atomic<std::size_t>* load) : load_(load) {}
  LoadShare(LoadShare&& o) noexcept : load_(o.load_) { o.load_ = nullptr; }
  LoadShare& operator=(LoadShare&& o) noexcept {
    if (this != &o) {
      release();
      load_ = o.load_;
      o.load_ = nullptr;
    }
    return *this;
  }
  ~LoadShare() { release(); }

 private:
  void release() {
    if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
    load_ = nullptr;
  }
  std::atomic<std::size_t>* load_ = nullptr;
};

// Where one connection runs, and, once held, its share of its context's
// load for as long as the placement lives (it moves into the connection's
// coroutine).
class Placement {
 public:
  Placement() = default;
  explicit Placement(boost::asio::any_io_executor ex, std::atomic<std::size_t>* load = nullptr)
      : executor_(std::move(ex)), load_(load) {}
  Placement(Placement&& o) noexcept
      : executor_(std::move(o.executor_)), load_(o.load_), held_(o.held_) {
    o.held_ = false;
  }
  Placement& operator=(Placement&& o) noexcept {
    if (this != &o) {
      release();
      executor_ = std::move(o.executor_);
      load_ = o.load_;
      held_ = o.held_;
      o.held_ = false;
    }
    return *this;
  }
  ~Placement() { release(); }

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // The held share, from now on carried by what this returns.
  LoadShare take_share() {
    LoadShare share(held_ ? load_ : nullptr);
    held_ = false;
    return share;
  }

  // Counts the connection on its context from now on: called once the
  // connection exists, so that a listener waiting to accept weighs nothing.
  void hold() {
    if (load_ && !held_) load_->fetch_add(1, std::memory_order_relaxed);
    held_ = load_ != nullptr;
  }

 private:
  void release() {
    if (held_) load_->fetch_sub(1, std::memory_order_relaxed);
    held_ = false;
  }

  boost::asio::any_io_executor executor_;
  std::atomic<std::size_t>* load_ = nullptr;
  bool held_ = false;
};

// N io_contexts, each meant to be run by one thread of its own.
class ContextGroup {
 public:
  explicit ContextGroup(unsigned contexts);
  // Stops the contexts and joins the threads that start() made.
  ~ContextGroup();
  ContextGroup(const ContextGroup&) = delete;
  ContextGroup& operator=(const ContextGroup&) = delete;

  std::size_t size() const { return slots_.size(); }
  boost::asio::io_context& context(std::size_t i = 0) { return slots_[i]->io; }

  // The context for a connection about to be accepted: the one serving the
  // fewest connections, a tie going round so that a burst spreads evenly.
  Placement place();

  // Connections placed on context i and still alive.
  std::size_t load(std::size_t i) const { return slots_[i]->load.load(std::memory_order_relaxed); }

  // Runs the first context on the calling thread and contexts 1.. on
  // threads of their own, started once the work already queued on the
  // first has run. Never returns: the contexts never run out of work.
  void run();

  // Runs every context on a thread of its own and returns (tests).
  void start();

  // Gives back what the contexts keep for reuse, each on its own thread
  // (memory::release_contexts). Returns at once; the work runs on the
  // contexts.
  void release_memory();

 private:
  // An io_context whose services can be shut down ahead of its
  // destruction: a handler left on one context may own an object with an
  // I/O object of another, so every context of the group is shut down
  // before the first is destroyed, as one context does with its services.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };
  struct alignas(64) Slot {
    Context io;
    std::atomic<std::size_t> load{0};
  };
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

// Where a connection accepted by a listener of `bound` runs: a context of
// the group that bound's context belongs to, else a strand of bound itself.
Placement place_connection(const boost::asio::any_io_executor& bound);

class Runtime {
 public:
  // Sets the parallelism: the number of contexts and threads. Takes effect
  // only before the first use of context().
  static void set_parallelism(unsigned threads);

  // The process's group of contexts, made on first use and never destroyed
  // (the process ends without stopping anything).
  static ContextGroup& group();

  // The first context, run by the starting thread: listeners are bound and
  // start-up work runs there. Connections are placed over the whole group.
  static boost::asio::io_context& context();

  // Runs the group: the calling thread runs context(). Never returns.
  static void run();

  // A context of its own with one thread of its own, started on first use
  // and never stopped, on which the proxy listeners accept. The reactor
  // keeps the state it makes for each socket for reuse and never frees it;
  // made on this thread, that state lies apart from the connections' own
  // memory, so a burst of connections leaves none of their pages pinned
  // once it has gone. The connections themselves run on the group.
  static boost::asio::io_context& accept_context();
};

// Marks one connection the process serves, for as long as it lives: the
// load that memory::connection_opened and connection_closed watch, so
// that the memory a burst leaves goes back to the system once it has gone.
class ServedConnection {
 public:
  ServedConnection();
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  // Connections alive now, over the whole process.
  static std::size_t count();
};

}  // namespace dorn::net
