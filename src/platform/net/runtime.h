// The process's one I/O context and the threads that run it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>

namespace dorn::net {

// Logical processors available to the process: its affinity set, or the
// system's processor count when the set cannot be read or is empty.
unsigned processor_count();

// Process-wide settings made once before anything else runs (SIGPIPE
// ignored on POSIX).
void prepare_process();

class Runtime {
 public:
  // The context every listener, connection and call runs on. Created on
  // first use with the processor count as its concurrency hint.
  static boost::asio::io_context& context();

  // Sets the parallelism: the number of threads that run the context.
  static void set_parallelism(unsigned threads);

  // Runs the context on the calling thread plus parallelism-1 further
  // threads. Never returns while work remains.
  static void run();

  // A context of its own with one thread of its own, started on first use
  // and never stopped, on which the proxy listeners accept. The reactor
  // keeps the state it makes for each socket for reuse and never frees it;
  // made on this thread, that state lies apart from the connections' own
  // memory, so a burst of connections leaves none of their pages pinned
  // once it has gone. The connections themselves run on context().
  static boost::asio::io_context& accept_context();
};

// Marks one connection the process serves, for as long as it lives. When
// the last one ends after a burst (at least 64 connections, or a second,
// since the last time), the memory the allocator holds free goes back to
// the system: the heap grown under load does not outlive the load, and no
// timer is needed to find the moment.
class ServedConnection {
 public:
  ServedConnection();
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  // Connections alive now, over the whole process.
  static std::size_t count();
};

// Returns the allocator's free memory to the system now.
void release_free_memory();

}  // namespace dorn::net
