// The move through a pipe with splice(2), which only Linux has; elsewhere
// splice.cpp beside this folder answers that the move is unavailable.
#if defined(__linux__)
#include "platform/net/splice.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "platform/memory/thread_cache.h"

namespace dorn::net {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One pipe, both ends non-blocking.
struct Pipe {
  int r = -1, w = -1;

  Pipe() = default;
  Pipe(Pipe&& o) noexcept : r(std::exchange(o.r, -1)), w(std::exchange(o.w, -1)) {}
  Pipe& operator=(Pipe&& o) noexcept {
    std::swap(r, o.r);
    std::swap(w, o.w);
    return *this;
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool valid() const { return r >= 0; }

  static Pipe open() {
    Pipe p;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return p;
    p.r = fds[0];
    p.w = fds[1];
    // Room for one move's worth. Should the system refuse, the pipe keeps
    // its larger default; a move still never puts more than
    // splice_pipe_size bytes into it.
    ::fcntl(p.w, F_SETPIPE_SZ, static_cast<int>(splice_pipe_size));
    return p;
  }
};

// Empty pipes kept per thread for the next move: a few cover the moves in
// flight on a thread. They go once a load has gone.
using KeptPipes = memory::ThreadCache<Pipe, 4>;

Pipe take_pipe() {
  if (auto p = KeptPipes::take()) return std::move(*p);
  return Pipe::open();
}

void give_pipe(Pipe p) { KeptPipes::give(std::move(p)); }

error_code errno_code() { return {errno, boost::system::system_category()}; }

}  // namespace

bool splice_available() { return true; }

asio::awaitable<SpliceResult> splice_exactly(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                             std::uint64_t count) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  using tcp = asio::ip::tcp;
  // A write into a socket the peer has reset raises SIGPIPE, and splice
  // has no MSG_NOSIGNAL; the daemon ignores the signal from the start.
  static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;

  SpliceResult r;
  if (count == 0) co_return r;
  Pipe pipe = take_pipe();
  if (!pipe.valid()) {
    r.unavailable = true;
    co_return r;
  }
  // splice takes O_NONBLOCK from the socket; SPLICE_F_NONBLOCK covers only
  // the pipe. The sockets' own asynchronous operations do not mind.
  for (tcp::socket* s : {&from, &to}) {
    error_code ec;
    if (!s->non_blocking()) s->non_blocking(true, ec);
  }
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  std::size_t in_pipe = 0;
  // While both sockets keep up, the loop would never wait, and a context
  // is one thread: the other connections on it get their turn between two
  // stretches of this many bytes.
  constexpr std::uint64_t turn = 256 * 1024;
  std::uint64_t since_wait = 0;
  // A full pipe with more of the body behind it goes out as "more to
  // come": the socket then sends full-sized segments instead of one per
  // pipe, which halves the segments, wake-ups and acknowledgements of a
  // long body. Bytes held so (corked) are pushed before any wait for the
  // back-end and at the end; the last piece goes without the hint.
  bool full = false, corked = false;
  auto push = [&] {
    if (!corked) return;
    corked = false;
    int on = 1;
    ::setsockopt(to.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  };
  while (r.moved < count) {
    if (in_pipe == 0) {
      // The pipe is empty here, so "would block" means the socket has
      // nothing yet. A closed socket has no descriptor any more (-1), so
      // that a number taken over by another socket is never used.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - r.taken, splice_pipe_size));
      ssize_t n = ::splice(from.native_handle(), nullptr, pipe.w, nullptr, want, flags);
      if (n == 0) {
        r.read_error = asio::error::eof;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          r.read_error = errno_code();
          break;
        }
        push();
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec) {
          r.read_error = ec;
          break;
        }
        since_wait = 0;
        continue;
      }
      in_pipe = static_cast<std::size_t>(n);
      full = in_pipe == want;
      r.taken += in_pipe;
      since_wait += in_pipe;
      if (since_wait >= turn) {
        since_wait = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
    bool more = full && r.taken < count;
    ssize_t m = ::splice(pipe.r, nullptr, to.native_handle(), nullptr, in_pipe, more ? flags | SPLICE_F_MORE : flags);
    if (m < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        r.write_error = errno_code();
        break;
      }
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
      if (ec) {
        r.write_error = ec;
        break;
      }
      since_wait = 0;
      continue;
    }
    in_pipe -= static_cast<std::size_t>(m);
    r.moved += static_cast<std::uint64_t>(m);
    corked = more;
  }
  push();
  // A pipe that may still hold bytes is closed with them, never reused.
  if (in_pipe == 0) give_pipe(std::move(pipe));
  co_return r;
}

}  // namespace dorn::net

#endif
