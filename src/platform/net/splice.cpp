// Where the system has no socket-to-socket move in the kernel (all but
// Linux, see posix/splice.cpp), the body copy goes through the caller's
// buffer.
#if !defined(__linux__)
#include "platform/net/splice.h"

namespace dorn::net {

bool splice_available() { return false; }

boost::asio::awaitable<SpliceResult> splice_exactly(boost::asio::ip::tcp::socket&, boost::asio::ip::tcp::socket&,
                                                    std::uint64_t) {
  SpliceResult r;
  r.unavailable = true;
  co_return r;
}

}  // namespace dorn::net

#endif
