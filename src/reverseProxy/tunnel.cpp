#include "reverseProxy/tunnel.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#endif

#include "platform/net/runtime.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;

namespace {

using detail::TunnelResults;

#if defined(__linux__)
// Plain TCP on both sides: the bytes move socket to pipe to socket inside
// the kernel, never copied into a buffer of ours and back. The pipe is the
// direction's one buffer. It starts at the system's default size, so that
// an idle or chatty tunnel holds little in the kernel. A read that finds
// bulk_read bytes or more waiting shows a bulk transfer, and the pipe grows
// once to pipe_bulk_size, which cuts the splices and wake-ups per byte.
// The threshold is a byte count, not "the pipe filled": each pipe slot
// holds one packet fragment, so with small packets the default pipe's
// slots run out well before its nominal size in bytes.
constexpr std::size_t pipe_bulk_size = 1024 * 1024;
constexpr std::size_t bulk_read = 16 * 1024;

struct Pipe {
  int r = -1, w = -1;
  std::size_t chunk = 0;  // bytes one splice moves in
  bool grown = false;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    int size = ::fcntl(w, F_GETPIPE_SZ);
    chunk = size > 0 ? static_cast<std::size_t>(size) : 65536;
    return true;
  }
  // Past the per-user pipe allowance this fails and the pipe keeps its
  // size, which still works.
  void grow() {
    grown = true;
    int size = ::fcntl(w, F_SETPIPE_SZ, static_cast<int>(pipe_bulk_size));
    if (size > 0) chunk = static_cast<std::size_t>(size);
  }
};

// Sockets must be non-blocking already: splice takes O_NONBLOCK from the
// socket, SPLICE_F_NONBLOCK covers only the pipe.
awaitable<error_code> splice_stream(asio::ip::tcp::socket& in, std::string_view first, asio::ip::tcp::socket& out,
                                    Pipe& pipe) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  using tcp = asio::ip::tcp;
  auto errno_code = [] { return error_code(errno, boost::system::system_category()); };
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(first.data(), first.size()), use_tuple);
    if (ec) co_return ec;
  }
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  while (true) {
    ssize_t n = ::splice(in.native_handle(), nullptr, pipe.w, nullptr, pipe.chunk, flags);
    if (n == 0) co_return asio::error::eof;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return errno_code();
      auto [werr] = co_await in.async_wait(tcp::socket::wait_read, use_tuple);
      if (werr) co_return werr;
      continue;
    }
    bool bulk = static_cast<std::size_t>(n) >= bulk_read;
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      ssize_t m = ::splice(pipe.r, nullptr, out.native_handle(), nullptr, left, flags);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return errno_code();
        auto [werr] = co_await out.async_wait(tcp::socket::wait_write, use_tuple);
        if (werr) co_return werr;
        continue;
      }
      left -= static_cast<std::size_t>(m);
    }
    if (bulk) {
      // Grown while empty, between two reads.
      if (!pipe.grown) pipe.grow();
      // While bulk input keeps coming the loop would never wait, and a
      // context is one thread: let the other connections on it (and its
      // reactor) run between two chunks.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

// A second descriptor of `from`'s socket, registered with `to`'s own
// executor, so that waits on it are polled where `to` runs.
bool duplicate(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  error_code ec;
  auto local = from.local_endpoint(ec);
  if (ec) return false;
  int fd = ::fcntl(from.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  to.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  return true;
}

// The two directions of a plain tunnel run at the same time: a splice is
// kernel work (on loopback it carries the peer's receive path too), and
// one thread for both would serialise them. The client-to-back-end
// direction runs where the connection runs; the other one where a new
// connection would be placed (another context of the group, or a strand),
// on descriptors of its own registered there, so that its waits never
// depend on the connection's thread polling for them.
//
// Neither socket is closed while a direction may still use it, on another
// thread, from a system call or the reactor: an fd closed under a splice
// could be reused by a new connection and the tunnel's bytes land there.
// The first result shuts both sockets down instead, which wakes every wait
// on them and fails every further splice; once both directions are back,
// both are closed, the client's first.
//
// False, with nothing done, when the pipes or descriptors cannot be had.
awaitable<bool> splice_tunnel_linux(asio::ip::tcp::socket& client, std::string_view client_buffered,
                                    asio::ip::tcp::socket& backend) {
  using tcp = asio::ip::tcp;
  std::array<Pipe, 2> pipes;
  if (!pipes[0].open() || !pipes[1].open()) co_return false;
  // A write into a socket the peer has reset raises SIGPIPE, and splice
  // has no MSG_NOSIGNAL; the daemon ignores the signal from the start.
  static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;

  auto ex = co_await asio::this_coro::executor;
  // A connection on a strand (a context run by several threads) gets its
  // second direction on another strand of that context, not one nested in
  // its own.
  asio::any_io_executor bound = ex;
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) bound = strand->get_inner_executor();
  net::Placement there = net::place_connection(bound);
  tcp::socket client_there(there.executor()), backend_there(there.executor());
  if (!duplicate(client, client_there) || !duplicate(backend, backend_there)) co_return false;
  for (tcp::socket* s : {&client, &backend, &client_there, &backend_there}) {
    error_code ec;
    s->non_blocking(true, ec);
    if (ec) co_return false;
  }
  there.hold();

  TunnelResults results(ex);
  // Runs on the direction's executor; the results belong to the request's.
  auto on_done = [&results, ex](std::exception_ptr, error_code ec) {
    asio::post(ex, [&results, ec] { results.put(ec); });
  };
  asio::co_spawn(ex, splice_stream(client, client_buffered, backend, pipes[0]), on_done);
  asio::co_spawn(there.executor(), splice_stream(backend_there, {}, client_there, pipes[1]), on_done);
  co_await results.first.wait();
  // Neither direction is drained.
  ::shutdown(client.native_handle(), SHUT_RDWR);
  ::shutdown(backend.native_handle(), SHUT_RDWR);
  co_await results.both.wait();
  error_code ignored;
  client.close(ignored);
  client_there.close(ignored);
  backend.close(ignored);
  backend_there.close(ignored);
  co_return true;
}
#endif

}  // namespace

awaitable<bool> splice_tunnel(asio::ip::tcp::socket& client, std::string_view client_buffered,
                              asio::ip::tcp::socket& backend) {
#if defined(__linux__)
  co_return co_await splice_tunnel_linux(client, client_buffered, backend);
#else
  (void)client;
  (void)client_buffered;
  (void)backend;
  co_return false;
#endif
}

}  // namespace dorn::reverseProxy
