// Moving bytes from one plain TCP socket to another inside the kernel,
// through a pipe, without copying them into a buffer of ours and back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace dorn::net {

// The most bytes the pipe of one move holds at a time.
inline constexpr std::size_t splice_pipe_size = 32768;

struct SpliceResult {
  // No pipe could be had: nothing was done, and the caller copies instead.
  bool unavailable = false;
  std::uint64_t taken = 0;  // bytes read from `from`
  std::uint64_t moved = 0;  // bytes written to `to`
  // Why the move stopped short of its count: `from` ended (eof) or failed,
  // or writing to `to` failed. At most one is set.
  boost::system::error_code read_error;
  boost::system::error_code write_error;
};

// True where splice_exactly works (Linux); elsewhere callers copy.
bool splice_available();

// Moves exactly count bytes from `from` to `to`, never reading a byte past
// them, waiting for readiness in the sockets' reactor. Every byte taken is
// written before the next is read, except when writing fails. Both sockets
// must be plain TCP and run on the calling coroutine's executor; either
// may be closed meanwhile (on that executor), which ends the move with an
// error.
boost::asio::awaitable<SpliceResult> splice_exactly(boost::asio::ip::tcp::socket& from,
                                                    boost::asio::ip::tcp::socket& to, std::uint64_t count);

}  // namespace dorn::net
