// The per-socket state a context's reactor keeps after its sockets are gone.
//
// Asio's reactor makes one state object for each socket it serves and, when
// the socket closes, keeps it on a free list for the next socket instead of
// freeing it; the list goes only with the context. After a burst of
// connections (10,000 idle keep-alive connections are a few hundred bytes
// each) that list holds the burst's peak for good, and every page under it
// stays resident. These functions take the spares off the list so that they
// can be freed.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>

namespace dorn::memory {

// States taken off a reactor's free list; freed when this is destroyed.
class ReactorSpares {
 public:
  ReactorSpares() = default;
  explicit ReactorSpares(void* list) : list_(list) {}
  ReactorSpares(ReactorSpares&& o) noexcept : list_(o.list_) { o.list_ = nullptr; }
  ReactorSpares& operator=(ReactorSpares&&) = delete;
  ~ReactorSpares();

 private:
  void* list_ = nullptr;
};

// Takes every spare state off io's reactor. Must run on io's one thread,
// and what it returns must live until io's reactor has waited once more: a
// state freed in the batch of events being run may still be queued behind
// the running handler, and the reactor reaches its next wait only once the
// states it returned before have all run. Posting the result to io from
// there frees it after that point. Without a reactor whose layout this
// build knows (another system, another Boost), or with the caches switched
// off, takes nothing.
ReactorSpares take_reactor_spares(boost::asio::io_context& io);

// Whether take_reactor_spares takes anything in this build.
bool reactor_spares_taken();

// The spares io's reactor holds now (tests); 0 where they are not taken.
std::size_t reactor_spare_count(boost::asio::io_context& io);

}  // namespace dorn::memory
