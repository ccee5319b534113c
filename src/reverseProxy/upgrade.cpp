#include "reverseProxy/upgrade.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <memory>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#endif

#include <fmt/format.h>

#include "log/log.h"
#include "log/quote.h"
#include "reverseProxy/backend_event.h"
#include "reverseProxy/forward_rules.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;

namespace {

constexpr std::size_t tunnel_buffer_size = 256 * 1024;

awaitable<error_code> copy_stream(net::Stream& from, std::string_view first, net::Stream& to) {
  error_code ec;
  if (!first.empty()) {
    co_await to.write(asio::buffer(first.data(), first.size()), ec);
    if (ec) co_return ec;
  }
  std::unique_ptr<char[]> buf(new char[tunnel_buffer_size]);
  while (true) {
    std::size_t n = co_await from.read_some(asio::buffer(buf.get(), tunnel_buffer_size), ec);
    if (n > 0) {
      error_code wec;
      co_await to.write(asio::buffer(buf.get(), n), wec);
      if (wec) co_return wec;
    }
    if (ec) co_return ec;
  }
}

#if defined(__linux__)
// Plain TCP on both sides: the bytes move socket to pipe to socket inside
// the kernel, never copied into a buffer of ours and back. Null when the
// pipe cannot be had; the caller then copies.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

awaitable<error_code> splice_stream(net::Stream& from, net::Stream& to, Pipe& pipe) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  using tcp = asio::ip::tcp;
  auto errno_code = [] { return error_code(errno, boost::system::system_category()); };
  tcp::socket& in = from.socket();
  tcp::socket& out = to.socket();
  error_code ec;
  in.non_blocking(true, ec);
  if (!ec) out.non_blocking(true, ec);
  if (ec) co_return ec;
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  while (true) {
    ssize_t n = ::splice(in.native_handle(), nullptr, pipe.w, nullptr, tunnel_buffer_size, flags);
    if (n == 0) co_return asio::error::eof;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return errno_code();
      auto [werr] = co_await in.async_wait(tcp::socket::wait_read, use_tuple);
      if (werr) co_return werr;
      continue;
    }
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
  }
}

bool plain_tcp(net::Stream& s) { return dynamic_cast<net::TcpStream*>(&s) != nullptr; }
#endif

awaitable<error_code> tunnel_direction(net::Stream& from, std::string_view first, net::Stream& to) {
#if defined(__linux__)
  if (plain_tcp(from) && plain_tcp(to)) {
    // A write into a socket the peer has reset raises SIGPIPE, and splice
    // has no MSG_NOSIGNAL; the daemon ignores the signal from the start.
    static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    Pipe pipe;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      pipe.r = fds[0];
      pipe.w = fds[1];
      ::fcntl(pipe.w, F_SETPIPE_SZ, static_cast<int>(tunnel_buffer_size));
      if (!first.empty()) {
        error_code ec;
        co_await to.write(asio::buffer(first.data(), first.size()), ec);
        if (ec) co_return ec;
      }
      co_return co_await splice_stream(from, to, pipe);
    }
  }
#endif
  co_return co_await copy_stream(from, first, to);
}

void append_line_value(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

void proxy_error_answer(AnswerWriter& w, std::string_view description) {
  log::printf("http: proxy error: {}", description);
  w.write_status(502);
}

awaitable<void> run_tunnel(net::Stream& client, std::string_view client_buffered, net::Stream& backend) {
  auto ex = co_await asio::this_coro::executor;
  // The result slot takes the first copy result; the second is dropped.
  struct Slot {
    explicit Slot(asio::any_io_executor ex) : first(ex), both(ex) {}
    Event first;
    Event both;
    int running = 2;
    error_code result;
  } slot(ex);
  auto on_done = [&slot](std::exception_ptr, error_code ec) {
    if (!slot.first.is_set()) {
      slot.result = ec;
      slot.first.set();
    }
    if (--slot.running == 0) slot.both.set();
  };
  asio::co_spawn(ex, tunnel_direction(client, client_buffered, backend), on_done);
  asio::co_spawn(ex, tunnel_direction(backend, {}, client), on_done);
  co_await slot.first.wait();
  // Neither direction is drained: closing both ends the other copy at once.
  client.close();
  backend.close();
  co_await slot.both.wait();
}

awaitable<void> switch_protocols(AnswerWriter& w, const OutgoingRequest& sent, BackendAnswer& answer) {
  std::string requested = upgrade_protocol(sent.header);
  std::string answered = upgrade_protocol(answer.header);
  if (!printable(answered)) {
    proxy_error_answer(w, fmt::format("backend tried to switch to invalid protocol {}", log::quote(answered)));
    co_return;
  }
  if (!http::iequals(requested, answered)) {
    proxy_error_answer(w, fmt::format("backend tried to switch protocol {} when {} was requested",
                                      log::quote(answered), log::quote(requested)));
    co_return;
  }
  if (!w.can_take_over()) {
    proxy_error_answer(w, "can't switch protocols: the client's connection (HTTP/2) cannot be taken over");
    co_return;
  }
  if (answer.upgraded == nullptr) {
    proxy_error_answer(w, "internal error: 101 switching protocols response with non-writable body");
    co_return;
  }
  // From here the back-end connection stays attached to the exchange's
  // cancellation, which closes it when the client goes away; the back-end
  // client closes it for good when the switch ends.
  net::Stream& backend = *answer.upgraded;
  TakenOver taken = co_await w.take_over();
  if (taken.ec || !taken.stream) {
    error_code ec = taken.ec ? taken.ec : make_error_code(boost::system::errc::not_connected);
    proxy_error_answer(w, fmt::format("Hijack failed on protocol switch: {}", ec.message()));
    backend.close();
    co_return;
  }
  for (const auto& f : answer.header)
    for (const auto& v : f.values) w.header().add(f.name, v);

  std::string head = fmt::format("HTTP/{}.{} {:03d} {}\r\n", answer.proto_major, answer.proto_minor, answer.status,
                                 answer.reason);
  for (const auto* f : w.header().sorted()) {
    if (http::iequals(f->name, "Content-Length") || http::iequals(f->name, "Transfer-Encoding") ||
        http::iequals(f->name, "Trailer"))
      continue;
    for (const auto& v : f->values) {
      head.append(f->name).append(": ");
      append_line_value(head, v);
      head.append("\r\n");
    }
  }
  head.append("\r\n");
  // The taken-over stream writes straight to the connection, so writing
  // the head is also its flush; what the back-end sent behind its 101
  // leaves in the same write.
  std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                          asio::buffer(answer.upgraded_buffered.data(), answer.upgraded_buffered.size())};
  error_code ec;
  co_await taken.stream->write(parts, ec);
  if (ec) {
    proxy_error_answer(w, fmt::format("response write: {}", ec.message()));
    taken.stream->close();
    backend.close();
    co_return;
  }
  co_await run_tunnel(*taken.stream, taken.buffered, backend);
}

}  // namespace dorn::reverseProxy
