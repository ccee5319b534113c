#include "reverseProxy/http2_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>

#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "log/quote.h"
#include "platform/http/date.h"
#include "platform/http/path.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"
#include "platform/http2/budget.h"
#include "platform/http2/session.h"
#include "reverseProxy/http2_security.h"
#include "reverseProxy/trailer_fields.h"
#include "reverseProxy/warnings.h"

namespace dorn::reverseProxy {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answer body bytes held back before the header goes out.
constexpr std::size_t hold_back = 4096;
// Answer bytes queued on one stream before write() waits for the peer.
constexpr std::size_t queued_limit = 256 * 1024;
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
constexpr std::uint32_t max_header_list = 1048576 + 32 * 10;
constexpr std::int32_t receive_window = 1048576;

std::string trace_text() {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > 65536) text.resize(65536);
  return text;
}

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

class H2Conn;

// One request stream: the request, its body as it arrives, and the answer
// writer whose bytes nghttp2 pulls as flow control allows.
class H2Stream final : public AnswerWriter, public Body, public http2::DataSource {
 public:
  H2Stream(H2Conn& conn, std::int32_t id, const asio::any_io_executor& ex)
      : conn_(conn), id_(id), gone_timer_(ex, never()), body_timer_(ex, never()), drain_timer_(ex, never()) {}
  ~H2Stream();

  // From the session.
  void on_header(std::string_view name, std::string_view value, bool trailers);
  bool on_request_end_headers(bool end_stream);  // false: not a request to serve
  void on_data(std::span<const std::uint8_t> data);
  void on_end_stream();
  void on_closed();
  void on_frame_sent(const nghttp2_frame& frame);

  // AnswerWriter
  http::HeaderMap& header() override { return header_; }
  http::HeaderMap& trailer() override { return trailer_; }
  void write_status(int code) override;
  awaitable<error_code> write(asio::const_buffer data) override;
  awaitable<error_code> flush() override;
  awaitable<void> client_gone() override;
  bool is_client_gone() const override { return gone_; }
  void abort() override;
  bool can_take_over() const override { return false; }
  awaitable<TakenOver> take_over() override {
    TakenOver t;
    t.ec = asio::error::operation_not_supported;
    co_return t;
  }

  // Body
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  const http::HeaderMap* trailer() const override { return &request_trailer_; }

  // DataSource
  http2::DataChunk read(std::int32_t, std::span<std::uint8_t> buf) override;
  std::span<const http2::Header> trailers(std::int32_t) override { return trailer_list_; }

  // The handler returned: the answer completes.
  void finish();
  void fail_internal();
  // The client, the connection or the serving is gone.
  void mark_gone();
  std::int32_t id() const { return id_; }
  // The connection is back within its budget.
  void on_budget() {
    if (waiting_budget_) drain_timer_.cancel();
  }

  Request req_;
  bool running_ = false;
  bool starting_ = false;
  bool closed_ = false;
  bool options_star_ = false;
  bool header_error_ = false;
  bool header_too_large_ = false;  // answered 431, never forwarded
  bool trailer_block_ = false;  // the next header block holds the request's trailers
  // Running totals of the two header blocks against max_header_list.
  std::size_t header_list_size_ = 0;
  std::size_t trailer_list_size_ = 0;

 private:
  void send_head(bool complete);
  void kick();  // new answer bytes or their end: let nghttp2 pull again
  void build_trailers();
  awaitable<error_code> wait_for_drain();
  void recount();  // held_ and queued_ changed: tell the connection's budget
  bool answer_has_body() const { return http::body_allowed_for_status(status_) && req_.method != "HEAD"; }

  H2Conn& conn_;
  std::int32_t id_;

  // Request
  std::string authority_;
  std::string path_;
  std::string host_field_;
  bool has_path_ = false;
  http::HeaderMap request_trailer_;
  std::string body_;  // received, not yet read
  std::size_t body_off_ = 0;
  bool body_ended_ = false;
  bool discard_body_ = false;

  // Answer
  http::HeaderMap header_;
  http::HeaderMap trailer_;
  int status_ = 0;
  bool head_sent_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  bool deferred_ = false;
  bool end_sent_ = false;
  std::string held_;      // before the header goes out
  std::string queued_;    // after it, until nghttp2 takes it
  std::size_t queued_off_ = 0;
  std::vector<std::string> declared_trailers_;
  std::vector<std::string> trailer_store_;
  std::vector<http2::Header> trailer_list_;
  std::size_t counted_ = 0;  // bytes of held_ and queued_ in the connection's budget
  bool waiting_budget_ = false;

  bool gone_ = false;
  asio::steady_timer gone_timer_;
  asio::steady_timer body_timer_;   // wakes a body reader
  asio::steady_timer drain_timer_;  // wakes a writer waiting for the queue to drain
};

class H2Conn final : public http2::SessionHandler {
 public:
  H2Conn(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote, TlsState tls,
         const asio::any_io_executor& ex)
      : conn_(std::move(conn)),
        handler_(handler),
        remote_(std::move(remote)),
        tls_(std::move(tls)),
        ex_(ex),
        session_(*this, options()),
        wake_(ex, never()),
        deadline_(ex, never()),
        drained_(ex, never()) {}

  awaitable<void> run();

  // For streams.
  http2::Session& session() { return session_; }
  bool stopped() const { return stopped_; }
  void wake_writer() { wake_.cancel(); }
  void consume(std::int32_t id, std::size_t n) {
    if (stopped_ || n == 0) return;
    session_.consume(id, n);
    wake_writer();
  }
  const std::string& remote() const { return remote_; }
  const TlsState& tls() const { return tls_; }
  http2::ConnectionBudget& budget() { return budget_; }
  // A stream's queue shrank: the streams waiting for the budget go on once
  // it is within.
  void on_budget_released() {
    if (budget_waiters_ == 0 || !budget_.within()) return;
    for (auto& [id, s] : streams_) s->on_budget();
  }
  std::size_t budget_waiters_ = 0;

  // SessionHandler
  void on_begin_headers(std::int32_t id, bool trailers) override;
  void on_header(std::int32_t id, std::string_view name, std::string_view value) override;
  void on_headers_end(std::int32_t id, bool end_stream) override;
  void on_data(std::int32_t id, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t id) override;
  void on_stream_close(std::int32_t id, std::uint32_t code) override;
  void on_frame_recv(const nghttp2_frame& frame) override;
  void on_frame_sent(const nghttp2_frame& frame) override;

 private:
  static http2::SessionOptions options() {
    http2::SessionOptions o;
    o.settings = {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, max_frame_size},
                  {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
                  {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list},
                  {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, receive_window}};
    o.connection_window = receive_window;
    o.manual_flow_control = true;
    // One TLS record's worth per write: small to hold while idle, and a
    // batch the size of a record costs one send.
    o.write_buffer_size = 16 * 1024;
    return o;
  }

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void erase_if_done(H2Stream* s) {
    if (!s->running_ && !s->starting_ && s->closed_) streams_.erase(s->id());
  }

  awaitable<void> refuse(const std::string& debug);
  awaitable<void> read_loop();
  awaitable<void> write_loop();
  awaitable<void> watch_preface();
  awaitable<void> drain_input();
  awaitable<void> serve_stream(H2Stream* s);
  void start_streams();
  void stop();
  void closing(const std::string& why) {
    log::printf("http2: server closing client connection: {}", log::escaped(why));
    stop();
  }

  friend class H2Stream;

  std::unique_ptr<net::Stream> conn_;
  Handler& handler_;
  std::string remote_;
  TlsState tls_;
  asio::any_io_executor ex_;
  http2::ConnectionBudget budget_{answer_budget, 0};  // outlives the streams
  http2::Session session_;
  std::unordered_map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
  std::vector<H2Stream*> to_start_;
  std::size_t live_ = 0;  // stream tasks still running

  asio::steady_timer wake_;      // wakes the writer
  asio::steady_timer deadline_;  // preface and first SETTINGS
  asio::steady_timer drained_;   // the last stream task ended
  std::string magic_;            // the first bytes, for the preface log line
  std::size_t received_ = 0;
  bool magic_done_ = false;
  bool settings_seen_ = false;
  bool reading_done_ = false;
  bool stopped_ = false;
  bool our_goaway_ = false;
};


// ---- H2Stream ----

void H2Stream::on_header(std::string_view name, std::string_view value, bool trailers) {
  // Past the announced list size nothing more is kept: a block of a few
  // kilobytes can decode to megabytes of fields through the HPACK table.
  std::size_t& list_size = trailers ? trailer_list_size_ : header_list_size_;
  list_size += http2::header_list_size(name, value);
  if (list_size > max_header_list) {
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

bool H2Stream::on_request_end_headers(bool end_stream) {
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
  return true;
}

void H2Stream::on_data(std::span<const std::uint8_t> data) {
  if (discard_body_) {
    conn_.consume(id_, data.size());
    return;
  }
  body_.append(reinterpret_cast<const char*>(data.data()), data.size());
  body_timer_.cancel();
}

void H2Stream::on_end_stream() {
  body_ended_ = true;
  body_timer_.cancel();
}

void H2Stream::on_closed() {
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

void H2Stream::mark_gone() {
  gone_ = true;
  gone_timer_.cancel();
}

void H2Stream::on_frame_sent(const nghttp2_frame& frame) {
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) end_sent_ = true;
  // A client still sending when the answer is complete is not reset
  // (some clients then drop the answer); finish() makes the rest of its
  // body be read and dropped.
}

void H2Stream::write_status(int code) {
  if (status_ != 0 || head_sent_) return;
  if (code >= 100 && code < 200) return;  // interim answers are not relayed
  status_ = code;
}

H2Stream::~H2Stream() { conn_.budget().remove(counted_); }

void H2Stream::recount() {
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

awaitable<error_code> H2Stream::wait_for_drain() {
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

awaitable<error_code> H2Stream::write(asio::const_buffer data) {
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

awaitable<error_code> H2Stream::flush() {
  if (aborted_) co_return asio::error::operation_aborted;
  if (closed_ || conn_.stopped()) co_return asio::error::connection_reset;
  if (status_ == 0) status_ = 200;
  if (!head_sent_) send_head(false);
  co_return error_code{};
}

awaitable<void> H2Stream::client_gone() {
  if (gone_) co_return;
  co_await gone_timer_.async_wait(use_tuple);
}

void H2Stream::abort() {
  if (aborted_) return;
  aborted_ = true;
  if (!closed_ && !conn_.stopped()) {
    conn_.session().reset_stream(id_, NGHTTP2_INTERNAL_ERROR);
    conn_.wake_writer();
  }
  drain_timer_.cancel();
}

awaitable<std::size_t> H2Stream::read_some(asio::mutable_buffer buf, error_code& ec) {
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

http2::DataChunk H2Stream::read(std::int32_t, std::span<std::uint8_t> buf) {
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

void H2Stream::kick() {
  if (closed_ || conn_.stopped()) return;
  if (deferred_) {
    deferred_ = false;
    conn_.session().resume_data(id_);
  }
  conn_.wake_writer();
}

void H2Stream::send_head(bool complete) {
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

void H2Stream::build_trailers() {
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

void H2Stream::finish() {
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

void H2Stream::fail_internal() {
  if (aborted_ || closed_ || conn_.stopped()) return;
  aborted_ = true;
  conn_.session().reset_stream(id_, NGHTTP2_INTERNAL_ERROR);
  conn_.wake_writer();
}

// ---- H2Conn ----

void H2Conn::on_begin_headers(std::int32_t id, bool trailers) {
  if (trailers) {
    if (H2Stream* s = find(id)) s->trailer_block_ = true;
    return;
  }
  streams_.emplace(id, std::make_unique<H2Stream>(*this, id, ex_));
}

void H2Conn::on_header(std::int32_t id, std::string_view name, std::string_view value) {
  if (H2Stream* s = find(id)) s->on_header(name, value, s->trailer_block_);
}

void H2Conn::on_headers_end(std::int32_t id, bool end_stream) {
  H2Stream* s = find(id);
  if (s == nullptr) return;
  // Trailers past the list size: the request cannot be relayed whole.
  if (s->trailer_block_ && s->trailer_list_size_ > max_header_list) s->fail_internal();
  if (s->trailer_block_ || s->running_ || s->starting_) return;
  s->on_request_end_headers(end_stream);
  s->starting_ = true;
  to_start_.push_back(s);
}

void H2Conn::on_data(std::int32_t id, std::span<const std::uint8_t> data) {
  if (H2Stream* s = find(id)) {
    s->on_data(data);
  } else {
    consume(id, data.size());
  }
}

void H2Conn::on_end_stream(std::int32_t id) {
  if (H2Stream* s = find(id)) s->on_end_stream();
}

void H2Conn::on_stream_close(std::int32_t id, std::uint32_t) {
  if (H2Stream* s = find(id)) {
    s->on_closed();
    erase_if_done(s);
  }
}

void H2Conn::on_frame_recv(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_SETTINGS && (frame.hd.flags & NGHTTP2_FLAG_ACK) == 0 && !settings_seen_) {
    settings_seen_ = true;
    deadline_.cancel();
  }
}

void H2Conn::on_frame_sent(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_GOAWAY && frame.goaway.error_code != NGHTTP2_NO_ERROR && !our_goaway_) {
    our_goaway_ = true;  // one line per connection
    log::printf("http2: server connection error from {}: connection error: {}", remote_,
                nghttp2_http2_strerror(frame.goaway.error_code));
    return;
  }
  if (frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS)
    if (H2Stream* s = find(frame.hd.stream_id)) s->on_frame_sent(frame);
}

void H2Conn::start_streams() {
  auto starting = std::move(to_start_);
  to_start_.clear();
  for (H2Stream* s : starting) {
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

awaitable<void> H2Conn::serve_stream(H2Stream* s) {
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

void H2Conn::stop() {
  if (stopped_) return;
  stopped_ = true;
  conn_->close();
  wake_.cancel();
  deadline_.cancel();
}

awaitable<void> H2Conn::drain_input() {
  char buf[4096];
  error_code ec;
  while (!ec) co_await conn_->read_some(asio::buffer(buf), ec);
}

awaitable<void> H2Conn::refuse(const std::string& debug) {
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

awaitable<void> H2Conn::read_loop() {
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

awaitable<void> H2Conn::write_loop() {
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

awaitable<void> H2Conn::watch_preface() {
  while (!stopped_ && !settings_seen_) {
    co_await deadline_.async_wait(use_tuple);
    if (stopped_ || settings_seen_) co_return;
    if (deadline_.expiry() > Clock::now()) continue;  // moved on to the SETTINGS limit
    if (magic_done_) log::printf("timeout waiting for SETTINGS frames from {}", remote_);
    stop();  // without the preface's magic: closed silently
  }
}

awaitable<void> H2Conn::run() {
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

}  // namespace

awaitable<void> serve_http2(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote, TlsState tls) {
  auto ex = co_await asio::this_coro::executor;
  H2Conn c(std::move(conn), handler, std::move(remote), std::move(tls), ex);
  co_await c.run();
}

}  // namespace dorn::reverseProxy
