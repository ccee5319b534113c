#include "reverseProxy/backend_connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/tcp_options.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// What the time limit's handler shares with the connect: it may run after
// the connect has moved on, and then leaves the socket alone.
struct ConnectWait {
  tcp::socket* socket = nullptr;
  bool waiting = true;
  bool timed_out = false;
};

}  // namespace

asio::awaitable<BackendError> connect_loopback(tcp::socket& s, std::uint16_t port, std::chrono::seconds keepalive,
                                               std::optional<std::chrono::seconds> limit,
                                               const ExchangeCancel& cancel) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  error_code ec;
  // No-delay too: a request head and its body go out as separate writes,
  // and Nagle would hold the body back until the back-end's delayed ACK.
  // A local back-end mostly accepts within the connect call itself; only
  // a connection still under way waits in the reactor.
  if (!net::start_connect(s, ep, keepalive, ec)) {
    std::optional<asio::steady_timer> timer;
    auto wait = std::make_shared<ConnectWait>();
    wait->socket = &s;
    if (limit) {
      timer.emplace(s.get_executor(), *limit);
      timer->async_wait([wait](error_code e) {
        if (e || !wait->waiting) return;
        wait->waiting = false;
        wait->timed_out = true;
        error_code ignored;
        wait->socket->cancel(ignored);
      });
    }
    while (true) {
      co_await s.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || cancel.fired() || net::finish_connect(s, ep, ec)) break;
    }
    wait->waiting = false;
    if (timer) timer->cancel();
    if (wait->timed_out) ec = asio::error::timed_out;
  }
  if (cancel.fired()) co_return BackendErrc::cancelled;
  if (ec) co_return BackendError(BackendErrc::dial_failed, ec, port);
  co_return BackendError();
}

error_code peek_one(tcp::socket& s) {
  error_code ec;
  // Async operations do not mind the socket being non-blocking; it lets
  // the peek return at once.
  s.non_blocking(true, ec);
  if (ec) return ec;
  char byte;
  s.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return ec;
}

asio::awaitable<BackendError> PlainBackend::open(BackendConnection<Stream>& c, ExchangeCancel& cancel) {
  c.stream = std::make_unique<Stream>(tcp::socket(co_await asio::this_coro::executor));
  cancel.attach(*c.stream);
  co_return co_await connect_loopback(c.stream->socket(), c.port, std::chrono::seconds(30), std::chrono::seconds(30),
                                      cancel);
}

}  // namespace dorn::reverseProxy
