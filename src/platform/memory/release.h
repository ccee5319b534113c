// Giving back what the process keeps for reuse, once a load has gone.
//
// Under load the threads keep buffers for the next request (thread_cache.h),
// the reactors keep the state of closed sockets, and the allocator keeps
// the heap the load grew. None of that must outlive the load: when the
// last connection ends after a burst, each context's thread lets go of its
// caches and its reactor's spares, and then the allocator returns its free
// memory to the system.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace dorn::memory {

// Gives back what the contexts keep: on each context's own thread (each
// must be run by exactly one) its thread caches are emptied and its
// reactor's spare socket states freed (see reactor_spares.h); once every
// context has done so, the allocator's free memory goes back to the
// system. Returns at once; the work runs on the contexts. Does nothing
// with the caches switched off.
void release_contexts(std::span<boost::asio::io_context* const> contexts);

// The contexts a release after a load covers: the process's own, set once
// by its runtime (they must live for good). The first one also runs the
// settle wait below. Without them, a release only trims the allocator.
void watch_load_on(std::vector<boost::asio::io_context*> contexts);

// The load, as the runtime reports it: one call of each per connection the
// process serves. When the last connection ends after a burst (at least 64
// connections, or a second, since the last release), the memory the burst
// left goes back at once; and, with the contexts set, once more after a
// second without connections, for what the last connections' own tasks
// let go of behind them (an exchange that puts its back-end connection
// back once its client has its answer, a stream that ends behind its
// session). With the caches switched off only the count is kept.
void connection_opened();
void connection_closed();

// Connections open now, over the whole process.
std::size_t connections_open();

}  // namespace dorn::memory
