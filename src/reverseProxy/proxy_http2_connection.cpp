#include "reverseProxy/proxy_http2_connection.h"

#include <boost/asio/this_coro.hpp>
#include <boost/stacktrace.hpp>

#include <chrono>

#include "log/log.h"
#include "log/quote.h"
#include "platform/net/tls_stream.h"
#include "reverseProxy/http2_security.h"
#include "reverseProxy/semicolon_warning.h"

namespace dorn::reverseProxy {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answer bytes queued on one connection, all its streams together, before
// the streams that have bytes queued wait for the peer: 64 streams at their
// own limit, a quarter of what 250 could queue. A client that reads its
// answers keeps far below it; one that reads none holds this, one write
// per stream and what each exchange holds besides (its back-end
// connection, its copy buffer). Request bodies need no budget of their
// own: their credit is returned only as the Forwarder reads them, so the
// announced windows (1 MiB for the connection) bound them.
constexpr std::size_t answer_budget = 16 * 1024 * 1024;

constexpr std::int32_t max_frame_size = 1048576;
constexpr std::uint32_t max_streams = 250;
constexpr std::int32_t receive_window = 1048576;

std::string trace_text() {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > 65536) text.resize(65536);
  return text;
}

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

http2::ConnectionOptions connection_options() {
  http2::ConnectionOptions o;
  o.read_buffer_size = 16 * 1024;
  o.keep_read_buffer = false;
  o.preface_timeout = 10s;
  o.settings_timeout = 2s;
  o.closing = http2::Closing::lingering;
  o.linger = 1s;
  return o;
}

}  // namespace

ProxyHttp2Connection::ProxyHttp2Connection(Handler& handler, std::string remote, TlsState tls,
                                           const asio::any_io_executor& ex)
    : handler_(handler),
      remote_(std::move(remote)),
      tls_(std::move(tls)),
      ex_(ex),
      budget_(answer_budget, 0),
      connection_(*this, session_options(), connection_options(), ex) {}

template <http2::ServerStream Stream>
awaitable<void> ProxyHttp2Connection::serve(Stream& stream) {
  if (auto why = http2_security_failure(tls_)) {
    co_await connection_.refuse(stream, NGHTTP2_INADEQUATE_SECURITY, *why);
    co_return;
  }
  co_await connection_.serve(stream);
  streams_.clear();
}

void ProxyHttp2Connection::on_bad_preface(std::string_view received) {
  log::printf("http2: server: error reading preface from client {}: bogus greeting {}", remote_,
              log::quote(received));
}

void ProxyHttp2Connection::on_settings_timeout() {
  log::printf("timeout waiting for SETTINGS frames from {}", remote_);
}

void ProxyHttp2Connection::on_failure(std::string_view what) {
  log::printf("http2: server closing client connection: {}", log::escaped(what));
}

void ProxyHttp2Connection::on_closed() {
  for (auto& [id, s] : streams_) s->on_closed();
}

void ProxyHttp2Connection::on_begin_headers(std::int32_t id, bool trailers) {
  if (trailers) {
    if (Http2Stream* s = find(id)) s->trailer_block_ = true;
    return;
  }
  streams_.emplace(id, std::make_unique<Http2Stream>(*this, id, ex_));
}

void ProxyHttp2Connection::on_header(std::int32_t id, std::string_view name, std::string_view value) {
  if (Http2Stream* s = find(id)) s->on_header(name, value, s->trailer_block_);
}

void ProxyHttp2Connection::on_headers_end(std::int32_t id, bool end_stream) {
  Http2Stream* s = find(id);
  if (s == nullptr) return;
  // Trailers past the list size: the request cannot be relayed whole.
  if (s->trailer_block_ && s->trailer_list_size_ > max_header_list_size) s->fail_internal();
  if (s->trailer_block_ || s->running_ || s->starting_) return;
  s->on_request_end_headers(end_stream);
  s->starting_ = true;
  to_start_.push_back(s);
}

void ProxyHttp2Connection::on_data(std::int32_t id, std::span<const std::uint8_t> data) {
  if (Http2Stream* s = find(id)) {
    s->on_data(data);
  } else {
    consume(id, data.size());
  }
}

void ProxyHttp2Connection::on_end_stream(std::int32_t id) {
  if (Http2Stream* s = find(id)) s->on_end_stream();
}

void ProxyHttp2Connection::on_stream_close(std::int32_t id, std::uint32_t) {
  if (Http2Stream* s = find(id)) {
    s->on_closed();
    erase_if_done(s);
  }
}

void ProxyHttp2Connection::on_frame_sent(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_GOAWAY && frame.goaway.error_code != NGHTTP2_NO_ERROR && !our_goaway_) {
    our_goaway_ = true;  // one line per connection
    log::printf("http2: server connection error from {}: connection error: {}", remote_,
                nghttp2_http2_strerror(frame.goaway.error_code));
    return;
  }
  if (frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS)
    if (Http2Stream* s = find(frame.hd.stream_id)) s->on_frame_sent(frame);
}

void ProxyHttp2Connection::start_streams() {
  auto starting = std::move(to_start_);
  to_start_.clear();
  for (Http2Stream* s : starting) {
    s->starting_ = false;
    if (s->closed_ || stopped()) {
      erase_if_done(s);
      continue;
    }
    s->running_ = true;
    connection_.spawn(serve_stream(s));
  }
}

awaitable<void> ProxyHttp2Connection::serve_stream(Http2Stream* s) {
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
  erase_if_done(s);
  // The answer goes out now, not after the rest of the turn: the client's
  // next request can then take the back-end connection it came on.
  connection_.write_now();
}

template <http2::ServerStream Stream>
awaitable<void> serve_http2(std::unique_ptr<Stream> stream, Handler& handler, std::string remote, TlsState tls) {
  auto ex = co_await asio::this_coro::executor;
  ProxyHttp2Connection c(handler, std::move(remote), std::move(tls), ex);
  co_await c.serve(*stream);
}

template awaitable<void> serve_http2(std::unique_ptr<net::TlsStream>, Handler&, std::string, TlsState);
template awaitable<void> serve_http2(std::unique_ptr<net::TcpStream>, Handler&, std::string, TlsState);

}  // namespace dorn::reverseProxy
