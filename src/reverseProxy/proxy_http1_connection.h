// HTTP/1.x connection handling on a proxy listener: reading each request,
// answering the ones the listener refuses, handing the others to the
// route's handler, and keeping the connection between requests. One
// template over the connection's stream (net::ByteStream), instantiated for
// net::TcpStream and net::TlsStream.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "platform/http/read_buffer.h"
#include "platform/http/request_head.h"
#include "platform/memory/block_cache.h"
#include "platform/net/stream.h"
#include "platform/net/tls_stream.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/http1_answer_writer.h"
#include "reverseProxy/http1_client_gone.h"
#include "reverseProxy/http1_error.h"
#include "reverseProxy/http1_rejections.h"
#include "reverseProxy/http1_request_body.h"

namespace dorn::reverseProxy {

// Serves requests on the connection until either side closes it or the
// handler takes it over. tls is null on plain routes. The handler, and every
// task it starts that uses the request or the answer writer, must run on
// the executor of the calling coroutine (the connection's own context).
template <net::ByteStream S>
awaitable<void> serve_http1(std::unique_ptr<S> stream, Handler& handler, std::string remote, const TlsState* tls);

// The same with no caller waiting: the connection owns itself, on ex, and
// with it an object of type Ties made of ties_args, which ends after
// everything else of the connection (a listener's marks of it, its TLS
// state). Ties has
//   const TlsState* tls() const   the connection's TLS state, or null
//   void failed(std::exception_ptr)  an unexpected fault ended it
// Between requests a plain connection holds only this object, its stream
// and a wait on its socket: no coroutine, no buffer.
template <class Ties, net::ByteStream S, class... Args>
void start_http1(const boost::asio::any_io_executor& ex, std::unique_ptr<S> stream, Handler& handler,
                 std::string remote, Args&&... ties_args);

// Read buffers of the common size come from a small per-thread cache, so
// that a request does not cost an allocation and an idle connection holds
// none. A few per thread cover the requests in flight on it; more would
// only hold memory after a burst.
using RequestReadBlocks = memory::BlockCache<16 * 1024, 4>;

// Request body bytes the listener reads and drops after the handler left
// them unread, before it gives up on keeping the connection.
inline constexpr std::uint64_t max_discard = 256 * 1024;

// Logs an unexpected fault of the handler, with a trace of the call stack.
void log_handler_fault(const std::string& remote, std::exception_ptr fault);
// Logs the semicolon warning when the raw query holds ";".
void warn_of_semicolons(const Request& req);

// One connection, on the heap for as long as it lives. A coroutine serves
// it while requests come (serve()); where the stream's readiness shows its
// input, the coroutine ends once the connection has nothing left to read,
// and the client-gone watch's wait on the socket starts the next one
// (wake()). What runs for it holds a share in its life (Hold): the
// coroutine's completion, and the watch's wait on the socket; the last
// share to go, run or dropped unrun (a context that stops), deletes it.
template <class S>
class ProxyHttp1Connection {
 public:
  using Stream = S;

  ProxyHttp1Connection(std::unique_ptr<S> s, Handler& h, std::string remote, const TlsState* tls)
      : stream_(std::move(s)), handler_(h), remote_(std::move(remote)), tls_(tls), watch_(*this) {}
  ProxyHttp1Connection(const ProxyHttp1Connection&) = delete;
  ProxyHttp1Connection& operator=(const ProxyHttp1Connection&) = delete;
  virtual ~ProxyHttp1Connection() = default;

  // A share in the connection's life. Everything that holds one runs on
  // the connection's executor, or is dropped by its context's shutdown.
  class Hold {
   public:
    explicit Hold(ProxyHttp1Connection* c) : c_(c) { ++c_->holds_; }
    Hold(Hold&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (c_ && --c_->holds_ == 0) delete c_;
    }

   private:
    ProxyHttp1Connection* c_;
  };

  // Starts serving on ex (the executor of the stream's operations). Gone
  // idle, the connection lives on in the watch's wait.
  void serve(const boost::asio::any_io_executor& ex) {
    boost::asio::co_spawn(ex, serve_requests(), [hold = Hold(this), this](std::exception_ptr fault, bool) {
      if (fault) failed(fault);
    });
  }

 protected:
  // An unexpected fault ended the connection.
  virtual void failed(std::exception_ptr fault) = 0;

 private:
  friend class Http1AnswerWriter<S>;
  friend class Http1RequestBody<S>;
  friend class ClientGoneWatch<S>;

  // What only a coroutine serving the connection waits on: in its frame,
  // so that an idle connection holds none of it.
  struct Waits {
    explicit Waits(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    // Made when first waited on: most requests never wait for either.
    boost::asio::steady_timer& write_timer() { return made(write); }
    boost::asio::steady_timer& watch_timer() { return made(watch); }
    void wake(std::optional<boost::asio::steady_timer>& t) {
      if (t) t->cancel();
    }
    boost::asio::any_io_executor ex;
    std::optional<boost::asio::steady_timer> write;  // the write lock is free again
    std::optional<boost::asio::steady_timer> watch;  // the watch has ended

   private:
    boost::asio::steady_timer& made(std::optional<boost::asio::steady_timer>& t) {
      if (!t) t.emplace(ex, boost::asio::steady_timer::time_point::max());
      return *t;
    }
  };

  // Serves requests until the connection is over (false) or, where the
  // watch's wait can stand in for it, idle (true).
  awaitable<bool> serve_requests() {
    Waits waits(co_await boost::asio::this_coro::executor);
    waits_ = &waits;
    std::exception_ptr fault;
    bool idle = false;
    try {
      idle = co_await run();
    } catch (...) {
      fault = std::current_exception();
      close_now();
    }
    // The watch's handler refers to the connection: it ends first.
    if (!idle) co_await watch_.stop();
    waits_ = nullptr;
    if (fault) std::rethrow_exception(fault);
    co_return idle;
  }

  awaitable<bool> run() {
    while (true) {
      // Between requests hold no buffer: wait until the client sends.
      if (in_.empty()) {
        in_.release();
        error_code ec;
        if constexpr (ClientGoneWatch<S>::waits_on_readiness) {
          watch_.expect_next();
          if (watch_.pending()) co_return true;
          ec = watch_.next_ready();
          input_shown_ = !ec;
        } else {
          co_await stream_->wait_readable(ec);
        }
        if (ec) {
          close_now();
          co_return false;
        }
      }
      // The request's state lives in the frame of serve_one, so a
      // connection between requests holds none of it.
      if (!co_await serve_one()) co_return false;
    }
  }

  // The watch's wait saw the client send (or go) while no coroutine runs.
  void wake() { serve(stream_->socket().get_executor()); }

  // One request: read, answer, finish; false when the connection is done.
  awaitable<bool> serve_one();

  struct WriteLock {
    ProxyHttp1Connection* c;
    ~WriteLock() {
      c->writing_ = false;
      c->waits_->wake(c->waits_->write);
    }
  };
  // The write lock. Taking a free one costs no coroutine: callers write
  //   if (c.writing_) co_await c.wait_write();
  //   auto lock = c.take_write();
  // with nothing in between that could suspend.
  awaitable<void> wait_write() {
    while (writing_) co_await waits_->write_timer().async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  WriteLock take_write() {
    writing_ = true;
    return WriteLock{this};
  }

  // Writes without the lock; the caller holds it.
  awaitable<error_code> send(std::span<const boost::asio::const_buffer> bufs) {
    if (!stream_) co_return make_error_code(taken_over_ ? Http1Error::taken_over : Http1Error::connection_lost);
    if (broken_) co_return make_error_code(Http1Error::connection_lost);
    error_code ec;
    co_await stream_->write(bufs, ec);
    if (ec) broken_ = true;
    co_return ec;
  }
  awaitable<error_code> send(std::string_view s) {
    boost::asio::const_buffer b(s.data(), s.size());
    co_return co_await send(std::span<const boost::asio::const_buffer>(&b, 1));
  }
  // "100 Continue", unless the answer has begun.
  awaitable<void> send_continue() {
    if (writing_) co_await wait_write();
    auto lock = take_write();
    if (!writer_ || !writer_->head_started()) co_await send("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // Reads more of the client's bytes into in_.
  awaitable<std::size_t> fill(error_code& ec) {
    if (!stream_) {
      ec = make_error_code(Http1Error::taken_over);
      co_return 0;
    }
    if constexpr (S::readiness_shows_input) {
      if (std::exchange(input_shown_, false)) {
        auto& s = stream_->socket();
        if (!s.non_blocking()) s.non_blocking(true, ec);
        if (!ec) {
          std::size_t n = s.read_some(in_.prepare(RequestReadBlocks::block_size), ec);
          if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
            in_.commit(n);
            co_return n;
          }
        }
        ec.clear();
      }
    }
    std::size_t n = co_await stream_->read_some(in_.prepare(RequestReadBlocks::block_size), ec);
    in_.commit(n);
    co_return n;
  }

  // Writes a refusal, then closes (after half a second, with linger).
  awaitable<void> reject(std::string_view answer, bool linger) {
    co_await send(answer);
    if (linger && stream_) {
      // Give the client time to read the answer before the close resets it.
      co_await stream_->shutdown_send();
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(500));
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    close_now();
  }
  void close_now() {
    if (stream_) stream_->close();
  }
  awaitable<void> close_gracefully() {
    if (!stream_) co_return;
    co_await stream_->shutdown_send();
    stream_->close();
  }

  std::unique_ptr<S> stream_;
  Handler& handler_;
  std::string remote_;
  const TlsState* tls_;
  // Doubling stops at the head limit, so a head never costs more.
  http::ReadBuffer<RequestReadBlocks> in_{max_request_head + RequestReadBlocks::block_size};

  bool taken_over_ = false;
  bool broken_ = false;       // aborted, or a write to the client failed
  bool close_after_ = false;  // the request stream is out of step (bad body)
  bool serving_ = false;      // the handler runs
  bool handing_out_ = false;  // a take-over is under way
  bool input_shown_ = false;

  bool writing_ = false;
  Waits* waits_ = nullptr;  // while a coroutine serves the connection
  unsigned holds_ = 0;

  ClientGoneWatch<S> watch_;
  std::shared_ptr<GoneState> gone_;        // of the current request
  Http1AnswerWriter<S>* writer_ = nullptr;  // of the current request
};

template <class S>
awaitable<bool> ProxyHttp1Connection<S>::serve_one() {
  std::size_t head_len = 0, searched = 0;
  while (true) {
    // Empty lines before a request line are ignored (RFC 7230 section 3.5).
    std::size_t skip = 0;
    auto d = in_.data();
    while (skip < d.size() && (d[skip] == '\r' || d[skip] == '\n')) ++skip;
    if (skip > 0) {
      in_.consume(skip);
      searched = 0;
    }
    head_len = http::find_head_end(in_.data(), searched);
    if (head_len > 0 || in_.size() >= max_request_head) break;
    searched = in_.size();
    error_code ec;
    co_await fill(ec);
    if (ec) {
      close_now();
      co_return false;
    }
  }
  if (head_len == 0 || head_len > max_request_head) {
    co_await reject(head_too_large_answer(), true);
    co_return false;
  }

  Request req;
  http::RequestHeadInfo info;
  http::RequestHeadError rej = http::parse_request_head(in_.data().substr(0, head_len), req, info);
  in_.consume(head_len);
  if (rej != http::RequestHeadError::none) {
    co_await reject(rejection_answer(rej), false);
    co_return false;
  }
  req.remote_addr = remote_;
  req.tls = tls_;
  close_after_ = false;

  Http1RequestBody<S> body(*this, req, info);
  req.body = &body;
  gone_ = std::make_shared<GoneState>(waits_->ex);
  Http1AnswerWriter<S> w(*this, req, info, gone_);
  writer_ = &w;
  struct Forget {
    ProxyHttp1Connection* c;
    ~Forget() {
      c->writer_ = nullptr;
      c->gone_.reset();
    }
  } forget{this};

  if (!info.expect_continue && !req.header.get("Expect").empty()) {
    w.header().set("Connection", "close");
    w.write_status(417);
    co_await w.finish();
    co_await close_gracefully();
    co_return false;
  }

  if (info.options_star) {
    w.header().set("Content-Length", "0");
    w.write_status(200);
  } else {
    serving_ = true;
    if (body.done()) watch_.start();
    std::exception_ptr fault;
    try {
      co_await handler_.serve(req, w);
    } catch (...) {
      fault = std::current_exception();
    }
    serving_ = false;
    warn_of_semicolons(req);
    if constexpr (!ClientGoneWatch<S>::waits_on_readiness) co_await watch_.stop();
    gone_->fire();
    if (fault) {
      log_handler_fault(remote_, fault);
      close_now();
      co_return false;
    }
    if (taken_over_) co_return false;
  }
  if (broken_) {
    close_now();
    co_return false;
  }

  // A body the handler left unread is read and dropped when it is short,
  // so that the connection can serve the next request.
  if (!body.done()) {
    // A client still waiting for "100 Continue" may never send the body.
    bool drained = !body.continue_pending() && co_await body.discard(max_discard);
    if (!drained) w.set_close();
  }
  if (close_after_) w.set_close();
  co_await w.finish();
  if (broken_) {
    close_now();
    co_return false;
  }
  if (w.must_close() || close_after_) {
    co_await close_gracefully();
    co_return false;
  }
  co_return true;
}

// A connection that owns what start_http1 hands it. The ties come first,
// so that they end last.
template <class Ties>
struct Http1Ties {
  template <class... Args>
  explicit Http1Ties(Args&&... args) : ties(std::forward<Args>(args)...) {}
  Ties ties;
};

template <class S, class Ties>
class TiedProxyHttp1Connection final : Http1Ties<Ties>, public ProxyHttp1Connection<S> {
 public:
  template <class... Args>
  TiedProxyHttp1Connection(std::unique_ptr<S> s, Handler& h, std::string remote, Args&&... ties_args)
      : Http1Ties<Ties>(std::forward<Args>(ties_args)...),
        ProxyHttp1Connection<S>(std::move(s), h, std::move(remote), this->ties.tls()) {}

 private:
  void failed(std::exception_ptr fault) override { this->ties.failed(fault); }
};

template <class Ties, net::ByteStream S, class... Args>
void start_http1(const boost::asio::any_io_executor& ex, std::unique_ptr<S> stream, Handler& handler,
                 std::string remote, Args&&... ties_args) {
  auto* c = new TiedProxyHttp1Connection<S, Ties>(std::move(stream), handler, std::move(remote),
                                             std::forward<Args>(ties_args)...);
  c->serve(ex);
}

// The end of a connection that a coroutine awaits, on the coroutine's
// executor, and the fault that ended it. Shared: a context that stops
// drops the waiting coroutine and the connection in either order.
struct Http1Awaited {
  explicit Http1Awaited(const boost::asio::any_io_executor& ex)
      : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
  bool over = false;
  std::exception_ptr fault;
};

// The ties of an awaited connection: their end is the connection's.
class Http1AwaitedTies {
 public:
  Http1AwaitedTies(std::shared_ptr<Http1Awaited> a, const TlsState* tls) : a_(std::move(a)), tls_(tls) {}
  Http1AwaitedTies(const Http1AwaitedTies&) = delete;
  Http1AwaitedTies& operator=(const Http1AwaitedTies&) = delete;
  ~Http1AwaitedTies() {
    a_->over = true;
    a_->timer.cancel();
  }
  const TlsState* tls() const { return tls_; }
  void failed(std::exception_ptr fault) { a_->fault = fault; }

 private:
  std::shared_ptr<Http1Awaited> a_;
  const TlsState* tls_;
};

template <net::ByteStream S>
awaitable<void> serve_http1(std::unique_ptr<S> stream, Handler& handler, std::string remote, const TlsState* tls) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto a = std::make_shared<Http1Awaited>(ex);
  start_http1<Http1AwaitedTies>(ex, std::move(stream), handler, std::move(remote), a, tls);
  while (!a->over) co_await a->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (a->fault) std::rethrow_exception(a->fault);
}

extern template awaitable<void> serve_http1(std::unique_ptr<net::TcpStream>, Handler&, std::string, const TlsState*);
extern template awaitable<void> serve_http1(std::unique_ptr<net::TlsStream>, Handler&, std::string, const TlsState*);

}  // namespace dorn::reverseProxy
