#include "platform/net/blocking_pool.h"

namespace dorn::net {

boost::asio::thread_pool& blocking_pool() {
  // Deliberately leaked; see the header.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace dorn::net
