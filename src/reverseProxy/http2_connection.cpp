#include "reverseProxy/http2_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>

#include <chrono>

#include "log/log.h"
#include "log/quote.h"
#include "reverseProxy/http2_security.h"
#include "reverseProxy/warnings.h"

namespace dorn::reverseProxy {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Makes an awaited operation return its error instead of throwing it. The timers here are
// cancelled as the normal way to wake a waiter, so that error must not become an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answer bytes queued on one connection, all its streams together, before
// the streams that have bytes queued wait for the peer: 64 streams at their
// own limit, a quarter of what 250 could queue. A client that reads its
// answers keeps far below it; one that reads none holds this, one write
// per stream and what each exchange holds besides (its back-end
// connection, its copy buffer). Request bodies need no budget of their
// own: their credit is returned only as the Forwarder reads them, so the
// announced windows (1 MiB for the connection) bound them.
constexpr std::size_t answer_budget = 16 * 1024 * 1024;
constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t magic_size = 24;
constexpr auto preface_limit = 10s;
constexpr auto settings_limit = 2s;
// How long a refused connection is read and dropped after its GOAWAY, so
// that closing does not reset the connection before the GOAWAY arrives.
constexpr auto linger = 1s;

constexpr std::int32_t max_frame_size = 1048576;
constexpr std::uint32_t max_streams = 250;
constexpr std::int32_t receive_window = 1048576;

std::string trace_text() {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > 65536) text.resize(65536);
  return text;
}

// An expiry that does not arrive in practice, which turns a timer into a wake-up signal: waiters
// sleep on it and cancel() wakes them. A cancel() reaches just the waits already pending, so a
// waiter has to test its condition before it sleeps and again after it wakes.
asio::steady_timer::time_point never() { return asio::steady_timer::time_point::max(); }

http2::SessionOptions session_options() {
  http2::SessionOptions o;
  o.settings = {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, max_frame_size},
                {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
                {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list_size},
                {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, receive_window}};
  o.connection_window = receive_window;
  o.manual_flow_control = true;
  // One TLS record's worth per write: small to hold while idle, and a
  // batch the size of a record costs one send.
  o.write_buffer_size = 16 * 1024;
  return o;
}

}  // namespace

Http2Connection::Http2Connection(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote,
                                 TlsState tls, const asio::any_io_executor& ex)
    : conn_(std::move(conn)),
      handler_(handler),
      remote_(std::move(remote)),
      tls_(std::move(tls)),
      ex_(ex),
      budget_(answer_budget, 0),
      session_(*this, session_options()),
      wake_(ex, never()),
      deadline_(ex, never()),
      drained_(ex, never()) {}

void Http2Connection::closing(const std::string& why) {
  log::printf("http2: server closing client connection: {}", log::escaped(why));
  stop();
}


void Http2Connection::on_begin_headers(std::int32_t id, bool trailers) {
  if (trailers) {
    if (Http2Stream* s = find(id)) s->trailer_block_ = true;
    return;
  }
  streams_.emplace(id, std::make_unique<Http2Stream>(*this, id, ex_));
}

void Http2Connection::on_header(std::int32_t id, std::string_view name, std::string_view value) {
  if (Http2Stream* s = find(id)) s->on_header(name, value, s->trailer_block_);
}

void Http2Connection::on_headers_end(std::int32_t id, bool end_stream) {
  Http2Stream* s = find(id);
  if (s == nullptr) return;
  // Trailers past the list size: the request cannot be relayed whole.
  if (s->trailer_block_ && s->trailer_list_size_ > max_header_list_size) s->fail_internal();
  if (s->trailer_block_ || s->running_ || s->starting_) return;
  s->on_request_end_headers(end_stream);
  s->starting_ = true;
  to_start_.push_back(s);
}

void Http2Connection::on_data(std::int32_t id, std::span<const std::uint8_t> data) {
  if (Http2Stream* s = find(id)) {
    s->on_data(data);
  } else {
    consume(id, data.size());
  }
}

void Http2Connection::on_end_stream(std::int32_t id) {
  if (Http2Stream* s = find(id)) s->on_end_stream();
}

void Http2Connection::on_stream_close(std::int32_t id, std::uint32_t) {
  if (Http2Stream* s = find(id)) {
    s->on_closed();
    erase_if_done(s);
  }
}

void Http2Connection::on_frame_recv(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_SETTINGS && (frame.hd.flags & NGHTTP2_FLAG_ACK) == 0 && !settings_seen_) {
    settings_seen_ = true;
    deadline_.cancel();
  }
}

void Http2Connection::on_frame_sent(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_GOAWAY && frame.goaway.error_code != NGHTTP2_NO_ERROR && !our_goaway_) {
    our_goaway_ = true;  // one line per connection
    log::printf("http2: server connection error from {}: connection error: {}", remote_,
                nghttp2_http2_strerror(frame.goaway.error_code));
    return;
  }
  if (frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS)
    if (Http2Stream* s = find(frame.hd.stream_id)) s->on_frame_sent(frame);
}

void Http2Connection::start_streams() {
  auto starting = std::move(to_start_);
  to_start_.clear();
  for (Http2Stream* s : starting) {
    s->starting_ = false;
    if (s->closed_ || stopped_) {
      erase_if_done(s);
      continue;
    }
    s->running_ = true;
    ++live_;
    asio::co_spawn(ex_, serve_stream(s), asio::detached);
  }
}

awaitable<void> Http2Connection::serve_stream(Http2Stream* s) {
  if (s->header_too_large_) {
    s->write_status(431);
  } else if (s->options_star_) {
    s->header().set("Content-Length", "0");
    s->write_status(200);
  } else if (s->header_error_) {
    s->write_status(400);
  } else {
    std::string what;
    bool faulted = false;
    try {
      co_await handler_.serve(s->req_, *s);
    } catch (const std::exception& e) {
      faulted = true;
      what = e.what();
    } catch (...) {
      faulted = true;
      what = "unknown exception";
    }
    if (faulted) {
      s->fail_internal();
      log::printf("http2: panic serving {}: {}\n{}", remote_, log::escaped(what), trace_text());
    }
    if (s->req_.raw_query.find(';') != std::string::npos) log::line(semicolon_warning);
  }
  s->finish();
  s->mark_gone();
  s->running_ = false;
  --live_;
  erase_if_done(s);
  if (live_ == 0) drained_.cancel();
  wake_writer();
}

void Http2Connection::stop() {
  if (stopped_) return;
  stopped_ = true;
  conn_->close();
  wake_.cancel();
  deadline_.cancel();
}

awaitable<void> Http2Connection::drain_input() {
  char buf[4096];
  error_code ec;
  while (!ec) co_await conn_->read_some(asio::buffer(buf), ec);
}

awaitable<void> Http2Connection::refuse(const std::string& debug) {
  // GOAWAY on stream 0: last stream 0, INADEQUATE_SECURITY, the debug text.
  std::string frame;
  const std::uint32_t len = static_cast<std::uint32_t>(8 + debug.size());
  frame.push_back(static_cast<char>(len >> 16 & 0xFF));
  frame.push_back(static_cast<char>(len >> 8 & 0xFF));
  frame.push_back(static_cast<char>(len & 0xFF));
  frame.push_back(static_cast<char>(NGHTTP2_GOAWAY));
  frame.append(9, '\0');  // flags, stream id 0, last stream id 0
  frame.append({'\0', '\0', '\0', static_cast<char>(NGHTTP2_INADEQUATE_SECURITY)});
  frame += debug;
  error_code ec;
  co_await conn_->write(asio::buffer(frame), ec);
  if (!ec) {
    co_await conn_->shutdown_send();
    asio::steady_timer t(ex_, linger);
    co_await (drain_input() || t.async_wait(use_tuple));
  }
  conn_->close();
}

awaitable<void> Http2Connection::read_loop() {
  std::unique_ptr<std::uint8_t[]> buf;
  while (!stopped_) {
    error_code ec;
    if (streams_.empty()) {
      // Idle: hold neither our read buffer nor the TLS record buffers.
      buf.reset();
      co_await conn_->wait_readable(ec);
      if (ec || stopped_) break;
    }
    if (!buf) buf.reset(new std::uint8_t[read_chunk]);
    std::size_t n = co_await conn_->read_some(asio::buffer(buf.get(), read_chunk), ec);
    if (ec || stopped_) break;  // the client went away: nothing to report
    if (!session_.want_read()) continue;  // after GOAWAY: read and drop
    if (!magic_done_) magic_.append(reinterpret_cast<const char*>(buf.get()), std::min(n, magic_size - magic_.size()));
    error_code fe;
    try {
      fe = session_.feed({buf.get(), n});
    } catch (const std::exception& e) {
      closing(e.what());
      break;
    }
    if (fe == http2::make_library_error(NGHTTP2_ERR_BAD_CLIENT_MAGIC)) {
      log::printf("http2: server: error reading preface from client {}: bogus greeting {}", remote_,
                  log::quote(magic_));
      stop();
      break;
    }
    if (fe) {
      closing(fe.message());
      break;
    }
    if (!magic_done_ && magic_.size() >= magic_size) {
      magic_done_ = true;
      if (!settings_seen_) deadline_.expires_after(settings_limit);
    }
    start_streams();
    wake_writer();
  }
  reading_done_ = true;
  stop();
}

awaitable<void> Http2Connection::write_loop() {
  while (!stopped_) {
    std::span<const std::uint8_t> out;
    try {
      out = session_.take_output();
    } catch (const std::exception& e) {
      closing(e.what());
      break;
    }
    if (!out.empty()) {
      error_code ec;
      co_await conn_->write(asio::buffer(out.data(), out.size()), ec);
      if (ec) {
        stop();
        break;
      }
      continue;
    }
    if (!session_.want_read() && !session_.want_write()) {
      // GOAWAY is out: end our side, give the client a moment to read it.
      co_await conn_->shutdown_send();
      wake_.expires_after(linger);
      co_await wake_.async_wait(use_tuple);
      stop();
      break;
    }
    // Nothing to send and no stream open: the TLS record buffers go back
    // (the reader may be waiting already, which released nothing written
    // after it started).
    if (streams_.empty()) conn_->release_buffers();
    wake_.expires_at(never());
    co_await wake_.async_wait(use_tuple);
  }
}

awaitable<void> Http2Connection::watch_preface() {
  while (!stopped_ && !settings_seen_) {
    co_await deadline_.async_wait(use_tuple);
    if (stopped_ || settings_seen_) co_return;
    if (deadline_.expiry() > Clock::now()) continue;  // moved on to the SETTINGS limit
    if (magic_done_) log::printf("timeout waiting for SETTINGS frames from {}", remote_);
    stop();  // without the preface's magic: closed silently
  }
}

awaitable<void> Http2Connection::run() {
  if (auto why = http2_security_failure(tls_)) {
    co_await refuse(*why);
    co_return;
  }
  deadline_.expires_after(preface_limit);
  // Our SETTINGS and WINDOW_UPDATE go out before anything the client sent
  // is looked at (it may have arrived with the handshake).
  error_code ec;
  auto first = session_.take_output();
  co_await conn_->write(asio::buffer(first.data(), first.size()), ec);
  if (ec) {
    stop();
    co_return;
  }
  // Whatever ends serving, the stream tasks must be gone before this frame.
  std::string failure;
  try {
    co_await (read_loop() && write_loop() && watch_preface());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) closing(failure);
  stop();
  for (auto& [id, s] : streams_) s->on_closed();
  while (live_ > 0) {
    drained_.expires_at(never());
    co_await drained_.async_wait(use_tuple);
  }
  streams_.clear();
}

awaitable<void> serve_http2(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote, TlsState tls) {
  auto ex = co_await asio::this_coro::executor;
  Http2Connection c(std::move(conn), handler, std::move(remote), std::move(tls), ex);
  co_await c.run();
}

}  // namespace dorn::reverseProxy
