#include "platform/memory/reactor_spares.h"

#include <boost/asio/detail/reactor.hpp>
#include <boost/version.hpp>

#include <type_traits>

#include "platform/memory/thread_cache.h"

// The free list is private to the reactor and its pool. What is read here is
// exactly Boost 1.81's epoll reactor; with any other reactor or version the
// spares stay where they are. DORN_REACTOR_SPARES_FALLBACK builds that
// fallback on this version too, so that it can be run.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_VERSION == 108100 && \
    DORN_MEMORY_CACHES && !defined(DORN_REACTOR_SPARES_FALLBACK)
#define DORN_REACTOR_SPARES 1
#endif

namespace dorn::memory {

#if DORN_REACTOR_SPARES
namespace {
using Reactor = boost::asio::detail::epoll_reactor;
static_assert(std::is_same_v<boost::asio::detail::reactor, Reactor>);
using State = std::remove_pointer_t<Reactor::per_descriptor_data>;
using Pool = boost::asio::detail::object_pool<State>;
using Access = boost::asio::detail::object_pool_access;
using Mutex = boost::asio::detail::conditionally_enabled_mutex;

// Names of private members, taken the one way the language allows: an
// explicit instantiation may name them, and it hands them to a friend.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member_of(Tag) { return Member; }
};
struct PoolOf {
  using type = Pool Reactor::*;
  friend type member_of(PoolOf);
};
struct PoolMutexOf {
  using type = Mutex Reactor::*;
  friend type member_of(PoolMutexOf);
};
struct FreeListOf {
  using type = State* Pool::*;
  friend type member_of(FreeListOf);
};
template struct Expose<PoolOf, &Reactor::registered_descriptors_>;
template struct Expose<PoolMutexOf, &Reactor::registered_descriptors_mutex_>;
template struct Expose<FreeListOf, &Pool::free_list_>;
}  // namespace

ReactorSpares::~ReactorSpares() {
  auto* s = static_cast<State*>(list_);
  while (s) {
    State* next = Access::next(s);
    Access::destroy(s);
    s = next;
  }
}

ReactorSpares take_reactor_spares(boost::asio::io_context& io) {
  auto& reactor = boost::asio::use_service<Reactor>(io);
  Mutex::scoped_lock lock(reactor.*member_of(PoolMutexOf{}));
  State*& free_list = reactor.*member_of(PoolOf{}).*member_of(FreeListOf{});
  State* taken = free_list;
  free_list = nullptr;
  return ReactorSpares(taken);
}

std::size_t reactor_spare_count(boost::asio::io_context& io) {
  auto& reactor = boost::asio::use_service<Reactor>(io);
  Mutex::scoped_lock lock(reactor.*member_of(PoolMutexOf{}));
  std::size_t n = 0;
  for (State* s = reactor.*member_of(PoolOf{}).*member_of(FreeListOf{}); s; s = Access::next(s)) ++n;
  return n;
}
bool reactor_spares_taken() { return true; }
#else
bool reactor_spares_taken() { return false; }
ReactorSpares::~ReactorSpares() = default;
ReactorSpares take_reactor_spares(boost::asio::io_context&) { return {}; }
std::size_t reactor_spare_count(boost::asio::io_context&) { return 0; }
#endif

}  // namespace dorn::memory
