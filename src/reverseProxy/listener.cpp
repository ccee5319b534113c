#include "reverseProxy/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "log/log.h"
#include "platform/net/runtime.h"
#include "platform/net/tcp_options.h"
#include "reverseProxy/proxy_http1_connection.h"
#include "reverseProxy/proxy_http2_connection.h"
#include "reverseProxy/tls_policy.h"

namespace dorn::reverseProxy {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds keepalive_period{15};

// The hand-over of an accepted socket to the context that serves it is made
// on the accepting thread and freed on the serving one. Its blocks are kept
// here for the next hand-over rather than freed between the per-socket state
// that the accepting thread makes for the reactor and that the reactor keeps
// for good: a burst of connections then leaves that state packed together,
// not spread over twice the pages.
class HandoverBlocks {
 public:
  static constexpr std::size_t block_size = 512;

  static void* take() {
    auto& b = instance();
    {
      std::lock_guard lock(b.m_);
      if (!b.free_.empty()) {
        void* p = b.free_.back();
        b.free_.pop_back();
        return p;
      }
    }
    void* p = std::malloc(block_size);
    if (!p) throw std::bad_alloc();
    return p;
  }

  static void give(void* p) {
    auto& b = instance();
    {
      std::lock_guard lock(b.m_);
      if (b.free_.size() < kept) {
        b.free_.push_back(p);
        return;
      }
    }
    std::free(p);
  }

 private:
  static constexpr std::size_t kept = 256;
  static HandoverBlocks& instance() {
    static auto* b = new HandoverBlocks;  // deliberately leaked, like the contexts
    return *b;
  }
  std::mutex m_;
  std::vector<void*> free_;
};

template <class T>
struct HandoverAllocator {
  using value_type = T;
  HandoverAllocator() = default;
  template <class U>
  HandoverAllocator(const HandoverAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) > HandoverBlocks::block_size || alignof(T) > alignof(std::max_align_t))
      return std::allocator<T>().allocate(n);
    return static_cast<T*>(HandoverBlocks::take());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) > HandoverBlocks::block_size || alignof(T) > alignof(std::max_align_t))
      return std::allocator<T>().deallocate(p, n);
    HandoverBlocks::give(p);
  }
  template <class U>
  bool operator==(const HandoverAllocator<U>&) const noexcept { return true; }
};

// A failure inside one connection ends that connection only.
void ignore_failure(std::exception_ptr) {}

// What an HTTP/1 connection of a listener holds on to until it ends: its
// share of its context's load and its mark as a served connection (which
// ends last), and on a TLS route its TLS state.
class PlainTies {
 public:
  explicit PlainTies(net::Placement& where) : share_(where.take_share()) {}
  const TlsState* tls() const { return nullptr; }
  void failed(std::exception_ptr) {}

 private:
  net::ServedConnection served_;
  net::LoadShare share_;
};

class TlsTies : public PlainTies {
 public:
  TlsTies(net::Placement& where, TlsState state) : PlainTies(where), state_(std::move(state)) {}
  const TlsState* tls() const { return &state_; }

 private:
  TlsState state_;
};

awaitable<void> serve_connection(tcp::socket s, Handler& handler, std::shared_ptr<TlsListenerPolicy> policy,
                                 net::Placement where) {
  // Until an HTTP/1 connection, which needs no coroutine between requests,
  // takes over the count (its ties are made before this ends).
  net::ServedConnection served;
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  std::string remote = ec ? std::string() : net::address_text(ep);
  auto ex = co_await asio::this_coro::executor;
  if (!policy) {
    start_http1<PlainTies>(ex, std::make_unique<net::TcpStream>(std::move(s)), handler, std::move(remote), where);
    co_return;
  }
  TlsHandshake hs = co_await policy->handshake(std::move(s), remote);
  if (!hs.stream) co_return;
  if (hs.state.alpn == "h2") {
    TlsState state = hs.state;
    co_await serve_http2(std::move(hs.stream), handler, std::move(remote), std::move(state));
  } else {
    start_http1<TlsTies>(ex, std::move(hs.stream), handler, std::move(remote), where, std::move(hs.state));
  }
}

// Accepts on the acceptor's own executor; every connection is served where
// net::place_connection puts it (a context of io's group, or a strand of
// io), its first frame made there.
awaitable<void> accept_into(tcp::acceptor acceptor, asio::io_context& io, Handler& handler,
                            std::shared_ptr<TlsListenerPolicy> policy) {
  net::AcceptBackoff backoff;
  asio::steady_timer wait(acceptor.get_executor());
  while (true) {
    net::Placement where = net::place_connection(io.get_executor());
    auto [ec, accepted] = co_await acceptor.async_accept(where.executor(), use_tuple);
    if (ec) {
      if (!net::is_temporary_accept_error(ec)) co_return;
      auto delay = backoff.next();
      log::printf("http: Accept error: {}; retrying in {}", ec.message(), net::duration_text(delay));
      wait.expires_after(delay);
      co_await wait.async_wait(use_tuple);
      continue;
    }
    backoff.reset();
    where.hold();
    tcp::socket s(std::move(accepted));  // runs on the placement's executor
    net::set_no_delay_and_keepalive(s, keepalive_period);
    auto ex = where.executor();
    asio::post(ex, asio::bind_allocator(HandoverAllocator<void>(), [ex, s = std::move(s), &handler, policy,
                                                                     where = std::move(where)]() mutable {
      asio::co_spawn(ex, serve_connection(std::move(s), handler, std::move(policy), std::move(where)),
                     ignore_failure);
    }));
  }
}

// The accept loop of a daemon listener: moved to the accept context (see
// net::Runtime::accept_context), serving on the group of the context it was
// bound on.
awaitable<void> accept_apart(tcp::acceptor acceptor, Handler& handler, std::shared_ptr<TlsListenerPolicy> policy) {
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  auto& accepting = net::Runtime::accept_context();
  // Where the socket cannot change hands (release is not supported on every
  // system), it accepts where it is.
  error_code ec;
  auto protocol = acceptor.local_endpoint(ec).protocol();
  if (!ec) {
    auto handle = acceptor.release(ec);
    if (!ec) {
      tcp::acceptor apart(accepting, protocol, handle);
      co_await asio::co_spawn(accepting, accept_into(std::move(apart), io, handler, std::move(policy)),
                              asio::use_awaitable);
      co_return;
    }
  }
  co_await accept_into(std::move(acceptor), io, handler, std::move(policy));
}

// The one line of a listener that ends before it accepts.
void not_started(std::uint16_t port, std::string_view why) {
  log::printf("proxy listener :{} not started: {}", port, why);
}

tcp::acceptor bind_route(const asio::any_io_executor& ex, std::uint16_t port, error_code& ec) {
  auto acceptor = net::listen_all(ex, port, ec);
  if (ec) not_started(port, fmt::format("listen tcp :{}: {}", port, ec.message()));
  return acceptor;
}

}  // namespace

awaitable<void> accept_loop(tcp::acceptor acceptor, Handler& handler, std::shared_ptr<TlsListenerPolicy> policy) {
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  co_await accept_into(std::move(acceptor), io, handler, std::move(policy));
}

awaitable<void> listen_and_serve(std::uint16_t port, Handler& handler) {
  error_code ec;
  auto acceptor = bind_route(co_await asio::this_coro::executor, port, ec);
  if (ec) co_return;
  co_await accept_apart(std::move(acceptor), handler, nullptr);
}

awaitable<void> listen_and_serve_tls(std::uint16_t port, std::string cert_path, std::string key_path,
                                     Handler& handler) {
  error_code ec;
  auto acceptor = bind_route(co_await asio::this_coro::executor, port, ec);
  if (ec) co_return;
  std::string why;
  std::shared_ptr<TlsListenerPolicy> policy = TlsListenerPolicy::load(cert_path, key_path, &why);
  if (!policy) {
    acceptor.close(ec);
    not_started(port, why);
    co_return;
  }
  co_await accept_apart(std::move(acceptor), handler, std::move(policy));
}

std::uint16_t serve_on_ephemeral_port(asio::io_context& io, Handler& handler, std::shared_ptr<TlsListenerPolicy> policy) {
  error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v4(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  std::uint16_t port = a.local_endpoint().port();
  asio::co_spawn(io, accept_loop(std::move(a), handler, std::move(policy)), ignore_failure);
  return port;
}

}  // namespace dorn::reverseProxy
