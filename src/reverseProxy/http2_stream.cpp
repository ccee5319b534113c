#include "reverseProxy/http2_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstring>
#include <utility>

#include "platform/http/date.h"
#include "platform/http/path.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"
#include "reverseProxy/proxy_http2_connection.h"
#include "reverseProxy/trailer_fields.h"

namespace dorn::reverseProxy {

namespace {

namespace asio = boost::asio;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answer body bytes held back before the header goes out.
constexpr std::size_t hold_back = 4096;
// Answer bytes queued on one stream before write() waits for the peer.
constexpr std::size_t queued_limit = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Fields that HTTP/2 does not carry (RFC 7540 section 8.1.2.2).
bool connection_specific(std::string_view canonical) {
  return http::iequals(canonical, "Connection") || http::iequals(canonical, "Keep-Alive") ||
         http::iequals(canonical, "Proxy-Connection") || http::iequals(canonical, "Transfer-Encoding") ||
         http::iequals(canonical, "Upgrade") || http::iequals(canonical, "Te");
}

asio::steady_timer::time_point never() { return asio::steady_timer::time_point::max(); }

// True when the awaiting coroutine has been asked to stop (for example by
// the || operator), so that waits in loops end instead of starting again.
awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Http2Stream::Http2Stream(ProxyHttp2Connection& conn, std::int32_t id, const asio::any_io_executor& ex)
    : conn_(conn), id_(id), gone_timer_(ex, never()), body_timer_(ex, never()), drain_timer_(ex, never()) {}

bool Http2Stream::answer_has_body() const {
  return http::body_allowed_for_status(status_) && req_.method != "HEAD";
}

awaitable<TakenOver> Http2Stream::take_over() {
  TakenOver t;
  t.ec = asio::error::operation_not_supported;
  co_return t;
}

void Http2Stream::on_header(std::string_view name, std::string_view value, bool trailers) {
  // Past the announced list size nothing more is kept: a block of a few
  // kilobytes can decode to megabytes of fields through the HPACK table.
  std::size_t& list_size = trailers ? trailer_list_size_ : header_list_size_;
  list_size += http2::header_list_size(name, value);
  if (list_size > max_header_list_size) {
    if (trailers) {
      request_trailer_ = {};
    } else if (!header_too_large_) {
      header_too_large_ = true;
      req_.header = {};
      std::string().swap(path_);
      std::string().swap(authority_);
      std::string().swap(host_field_);
      std::string().swap(req_.method);
    }
    return;
  }
  if (trailers) {
    if (!name.empty() && name[0] != ':') request_trailer_.add(http::canonical_name(name), value);
    return;
  }
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") {
      req_.method.assign(value);
    } else if (name == ":path") {
      path_.assign(value);
      has_path_ = true;
    } else if (name == ":authority") {
      authority_.assign(value);
    }
    return;  // :scheme and :protocol are not part of the request handed on
  }
  if (name == "host") {
    host_field_.assign(value);
    return;
  }
  req_.header.add(http::canonical_name(name), value);
}

void Http2Stream::on_request_end_headers(bool end_stream) {
  req_.proto_major = 2;
  req_.proto_minor = 0;
  req_.host = !authority_.empty() ? authority_ : host_field_;
  // HTTP/2 may split Cookie into several fields; HTTP/1 wants one.
  if (auto* cookies = req_.header.values("Cookie"); cookies && cookies->size() > 1) {
    std::string joined;
    for (const auto& c : *cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    req_.header.set("Cookie", joined);
  }
  if (req_.method == "OPTIONS" && path_ == "*") {
    options_star_ = true;
  } else if (has_path_) {
    std::string_view pq = path_;
    auto q = pq.find('?');
    std::string_view raw_path = pq.substr(0, q);
    if (q != std::string_view::npos) {
      req_.raw_query.assign(pq.substr(q + 1));
      req_.force_query = req_.raw_query.empty();
    }
    if (auto decoded = http::unescape_path(raw_path)) {
      req_.path = std::move(*decoded);
      if (http::escape_path(req_.path) != raw_path) req_.raw_path.assign(raw_path);
    } else {
      header_error_ = true;
    }
  }
  if (auto cl = req_.header.get("Content-Length"); !cl.empty()) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && p == cl.data() + cl.size()) req_.content_length = n;
  } else if (end_stream) {
    req_.content_length = 0;
  }
  if (end_stream) body_ended_ = true;
  req_.body = this;
  req_.remote_addr = conn_.remote();
  req_.tls = &conn_.tls();
}

void Http2Stream::on_data(std::span<const std::uint8_t> data) {
  if (discard_body_) {
    conn_.consume(id_, data.size());
    return;
  }
  body_.append(reinterpret_cast<const char*>(data.data()), data.size());
  body_timer_.cancel();
}

void Http2Stream::on_end_stream() {
  body_ended_ = true;
  body_timer_.cancel();
}

void Http2Stream::on_closed() {
  closed_ = true;
  // Nothing more goes out on the stream.
  std::string().swap(held_);
  std::string().swap(queued_);
  queued_off_ = 0;
  recount();
  mark_gone();
  body_timer_.cancel();
  drain_timer_.cancel();
}

void Http2Stream::mark_gone() {
  gone_ = true;
  gone_timer_.cancel();
  if (gone_callback_) std::exchange(gone_callback_, nullptr)->client_gone();
}

// With the call instead of a task that waits for client_gone(), the end of
// an exchange goes on in the turn it came in, not behind that task's
// cancelled wait.
bool Http2Stream::on_client_gone(GoneCallback* fn) {
  gone_callback_ = fn;
  if (fn && gone_) std::exchange(gone_callback_, nullptr)->client_gone();
  return true;
}

void Http2Stream::on_frame_sent(const nghttp2_frame& frame) {
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) end_sent_ = true;
  // A client still sending when the answer is complete is not reset
  // (some clients then drop the answer); finish() makes the rest of its
  // body be read and dropped.
}

void Http2Stream::write_status(int code) {
  if (status_ != 0 || head_sent_) return;
  if (code >= 100 && code < 200) return;  // interim answers are not relayed
  status_ = code;
}

Http2Stream::~Http2Stream() { conn_.budget().remove(counted_); }

void Http2Stream::recount() {
  const std::size_t now = held_.size() + queued_.size() - queued_off_;
  if (now >= counted_) {
    conn_.budget().add(now - counted_);
    counted_ = now;
  } else {
    conn_.budget().remove(counted_ - now);
    counted_ = now;
    conn_.on_budget_released();
  }
}

awaitable<error_code> Http2Stream::wait_for_drain() {
  // A writer waits while its stream's queue is over the stream's limit, or
  // while the connection is over its budget and this stream still has
  // bytes queued. One whose queue has drained may always add a write, so
  // that a client reading only some of its streams is never stuck behind
  // the others.
  while (!closed_ && !aborted_ && !conn_.stopped()) {
    const std::size_t queued = queued_.size() - queued_off_;
    const bool over_budget = queued > 0 && !conn_.budget().within();
    if (queued <= queued_limit && !over_budget) break;
    waiting_budget_ = over_budget;
    if (over_budget) ++conn_.budget_waiters_;
    drain_timer_.expires_at(never());
    co_await drain_timer_.async_wait(use_tuple);
    if (over_budget) --conn_.budget_waiters_;
    waiting_budget_ = false;
    bool stop = co_await cancelled();
    if (stop) co_return asio::error::operation_aborted;
  }
  if (aborted_) co_return asio::error::operation_aborted;
  if (closed_ || conn_.stopped()) co_return asio::error::connection_reset;
  co_return error_code{};
}

awaitable<error_code> Http2Stream::write(asio::const_buffer data) {
  if (aborted_) co_return asio::error::operation_aborted;
  if (closed_ || conn_.stopped()) co_return asio::error::connection_reset;
  if (status_ == 0) status_ = 200;
  if (!answer_has_body() || data.size() == 0) co_return error_code{};
  const char* p = static_cast<const char*>(data.data());
  if (!head_sent_) {
    held_.append(p, data.size());
    recount();
    if (held_.size() <= hold_back) co_return error_code{};
    send_head(false);
  } else {
    queued_.append(p, data.size());
    recount();
    kick();
  }
  error_code ec = co_await wait_for_drain();
  co_return ec;
}

awaitable<error_code> Http2Stream::flush() {
  if (aborted_) co_return asio::error::operation_aborted;
  if (closed_ || conn_.stopped()) co_return asio::error::connection_reset;
  if (status_ == 0) status_ = 200;
  if (!head_sent_) send_head(false);
  co_return error_code{};
}

awaitable<void> Http2Stream::client_gone() {
  if (gone_) co_return;
  co_await gone_timer_.async_wait(use_tuple);
}

void Http2Stream::abort() {
  if (aborted_) return;
  aborted_ = true;
  if (!closed_ && !conn_.stopped()) {
    conn_.session().reset_stream(id_, NGHTTP2_INTERNAL_ERROR);
    conn_.wake_writer();
  }
  drain_timer_.cancel();
}

awaitable<std::size_t> Http2Stream::read_some(asio::mutable_buffer buf, error_code& ec) {
  for (;;) {
    if (aborted_) {  // what is left of the body, or its trailers, is lost
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (body_off_ < body_.size()) {
      std::size_t n = std::min(buf.size(), body_.size() - body_off_);
      std::memcpy(buf.data(), body_.data() + body_off_, n);
      body_off_ += n;
      if (body_off_ == body_.size()) {
        body_.clear();
        body_off_ = 0;
      }
      // Only bytes the handler took reopen the windows, so a slow reader
      // holds the client back instead of filling memory.
      conn_.consume(id_, n);
      ec.clear();
      co_return n;
    }
    if (body_ended_) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (closed_ || conn_.stopped()) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    body_timer_.expires_at(never());
    co_await body_timer_.async_wait(use_tuple);
    bool stop = co_await cancelled();
    if (stop) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
  }
}

http2::DataChunk Http2Stream::read(std::int32_t, std::span<std::uint8_t> buf) {
  std::size_t n = std::min(queued_.size() - queued_off_, buf.size());
  if (n > 0) {
    std::memcpy(buf.data(), queued_.data() + queued_off_, n);
    queued_off_ += n;
    if (queued_off_ == queued_.size()) {
      queued_.clear();
      queued_off_ = 0;
    }
    drain_timer_.cancel();
    recount();
  }
  if (queued_off_ == queued_.size() && finished_)
    return {n, trailer_list_.empty() ? http2::DataState::end : http2::DataState::end_with_trailers};
  if (n == 0) {
    deferred_ = true;
    return {0, http2::DataState::deferred};
  }
  return {n, http2::DataState::more};
}

void Http2Stream::kick() {
  if (closed_ || conn_.stopped()) return;
  if (deferred_) {
    deferred_ = false;
    conn_.session().resume_data(id_);
  }
  conn_.wake_writer();
}

void Http2Stream::send_head(bool complete) {
  head_sent_ = true;
  if (status_ == 0) status_ = 200;
  declared_trailers_ = trailer_names(header_.values("Trailer"));

  // The names nghttp2 sends are lower case; the store must not move while
  // the headers point into it.
  std::vector<std::string> store;
  store.reserve(header_.size() + 2);
  std::vector<http2::Header> hs;
  hs.reserve(header_.size() + 4);
  store.push_back(std::to_string(status_));
  hs.push_back({":status", store.back()});
  for (const auto& f : header_) {
    if (connection_specific(f.name)) continue;
    store.push_back(lower(f.name));
    for (const auto& v : f.values) hs.push_back({store.back(), v});
  }
  if (!header_.contains("Date")) hs.push_back({"date", http::imf_fixdate_now()});
  const bool body_allowed = http::body_allowed_for_status(status_);
  if (body_allowed && !held_.empty() && !header_.contains("Content-Type") && !header_.contains("Content-Encoding") &&
      !header_.contains("Transfer-Encoding"))
    hs.push_back({"content-type", http::sniff_content_type(std::string_view(held_).substr(0, http::sniff_length))});
  if (complete && body_allowed && !header_.contains("Content-Length") && (req_.method != "HEAD" || !held_.empty())) {
    store.push_back(std::to_string(held_.size()));
    hs.push_back({"content-length", store.back()});
  }

  if (complete) build_trailers();
  queued_ = std::move(held_);
  held_.clear();
  queued_off_ = 0;
  const bool end_now = complete && queued_.empty() && trailer_list_.empty();
  conn_.session().submit_response(id_, hs, end_now ? nullptr : this);
  conn_.wake_writer();
}

void Http2Stream::build_trailers() {
  trailer_store_.clear();
  trailer_list_.clear();
  trailer_store_.reserve(declared_trailers_.size() + trailer_.size());
  for_each_trailer_field(declared_trailers_, header_, trailer_,
                         [&](const std::string& name, const std::vector<std::string>& values) {
                           if (connection_specific(name)) return;
                           trailer_store_.push_back(lower(name));
                           for (const auto& v : values) trailer_list_.push_back({trailer_store_.back(), v});
                         });
}

void Http2Stream::finish() {
  if (finished_) return;
  finished_ = true;
  if (!aborted_ && !closed_ && !conn_.stopped()) {
    if (status_ == 0) status_ = 200;
    if (!head_sent_) {
      send_head(true);
    } else {
      build_trailers();
      kick();
    }
  }
  // A body the handler left unread must not hold the connection window.
  if (!body_ended_) {
    discard_body_ = true;
    std::size_t unread = body_.size() - body_off_;
    body_.clear();
    body_off_ = 0;
    conn_.consume(id_, unread);
  }
}

void Http2Stream::fail_internal() {
  if (aborted_ || closed_ || conn_.stopped()) return;
  aborted_ = true;
  conn_.session().reset_stream(id_, NGHTTP2_INTERNAL_ERROR);
  conn_.wake_writer();
}

}  // namespace dorn::reverseProxy
