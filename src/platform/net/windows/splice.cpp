#include "platform/net/splice.h"

namespace dorn::net {

// No socket-to-socket move in the kernel here: the body copy goes through
// the caller's buffer.
bool splice_available() { return false; }

boost::asio::awaitable<SpliceResult> splice_exactly(boost::asio::ip::tcp::socket&, boost::asio::ip::tcp::socket&,
                                                    std::uint64_t) {
  SpliceResult r;
  r.unavailable = true;
  co_return r;
}

}  // namespace dorn::net
