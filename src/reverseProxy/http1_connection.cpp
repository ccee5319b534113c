#include "reverseProxy/http1_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/stacktrace.hpp>

#include <chrono>
#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "log/quote.h"
#include "platform/http/body_reader.h"
#include "platform/http/chunked.h"
#include "platform/http/fields.h"
#include "platform/http/read_buffer.h"
#include "platform/http/request_head.h"
#include "platform/http/date.h"
#include "platform/http/header_map.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"
#include "platform/http/validate.h"
#include "platform/memory/block_cache.h"
#include "platform/memory/thread_cache.h"
#include "platform/net/runtime.h"
#include "platform/net/splice.h"
#include "reverseProxy/http1_rejections.h"
#include "reverseProxy/trailer_fields.h"
#include "reverseProxy/warnings.h"

namespace dorn::reverseProxy {
namespace asio = boost::asio;
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answer body bytes held back before the header goes out.
constexpr std::size_t hold_back = 2048;
// Request body bytes the listener reads and drops after the handler left
// them unread, before it gives up on keeping the connection.
constexpr std::uint64_t max_discard = 256 * 1024;

class Http1Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http1"; }
  std::string message(int v) const override {
    switch (static_cast<Http1Error>(v)) {
      case Http1Error::body_not_allowed: return "request method or response status code does not allow body";
      case Http1Error::content_length_exceeded: return "wrote more than the declared Content-Length";
      case Http1Error::taken_over: return "connection has been taken over";
      case Http1Error::connection_lost: return "connection to the client is closed";
      case Http1Error::bad_chunk: return "malformed chunked encoding";
      case Http1Error::unexpected_eof: return "unexpected EOF";
    }
    return "http1 error";
  }
};

// Read buffers of the common size come from a small per-thread cache, so
// that a request does not cost an allocation and an idle connection holds
// none. A few per thread cover the requests in flight on it; more would
// only hold memory after a burst.
using ReadBlocks = memory::BlockCache<16 * 1024, 4>;
constexpr std::size_t block_size = ReadBlocks::block_size;

// Answer body bytes held back before the head goes out: in the request's
// frame, not on the heap.
class HeldBytes {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::string_view d) {
    std::memcpy(bytes_.data() + size_, d.data(), d.size());
    size_ += d.size();
  }
  void clear() { size_ = 0; }
  std::string_view view() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, hold_back> bytes_;
  std::size_t size_ = 0;
};

// The text of an answer head (or of a chunked body's end), in a string
// taken from a few kept per thread: it keeps the room a head needed, so
// that an answer costs no allocation for it. A few per thread cover the
// answers in flight on it.
class HeadText {
  using Kept = memory::ThreadCache<std::unique_ptr<std::string>, 8, HeadText>;

 public:
  HeadText() = default;
  HeadText(const HeadText&) = delete;
  HeadText& operator=(const HeadText&) = delete;
  ~HeadText() {
    // A head that grew large is not kept.
    if (!s_ || s_->capacity() > 4096) return;
    s_->clear();
    Kept::give(std::move(s_));
  }
  std::string& operator*() {
    if (!s_) {
      if (auto kept = Kept::take()) {
        s_ = std::move(*kept);
      } else {
        s_ = std::make_unique<std::string>();
        s_->reserve(512);
      }
    }
    return *s_;
  }

 private:
  std::unique_ptr<std::string> s_;
};

// The bytes read from the client and not consumed yet. Doubling stops at
// the head limit, so a head never costs more.
using InBuf = http::ReadBuffer<ReadBlocks>;

// Fired once when the client has gone away or serving the request ended.
// Shared with the waiters, since a handler's watcher task may outlive the
// request by a moment.
struct GoneState {
  explicit GoneState(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  void fire() {
    if (fired) return;
    fired = true;
    timer.cancel();
    if (auto* fn = std::exchange(callback, nullptr)) fn->client_gone();
  }
  asio::steady_timer timer;
  bool fired = false;
  GoneCallback* callback = nullptr;
};

// A field line as it goes out: names that are not tokens are left out, a
// line break inside a value becomes a blank.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  if (http::is_token(name)) http::append_field_line(out, name, value);
}

std::string trace_text() {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > 65536) text.resize(65536);
  return text;
}

class Http1Writer;
class Http1Body;

class Http1Conn {
 public:
  Http1Conn(std::unique_ptr<net::Stream> s, Handler& h, std::string remote, const TlsState* tls,
            const asio::any_io_executor& ex)
      : stream_(std::move(s)),
        handler_(h),
        remote_(std::move(remote)),
        tls_(tls),
        ex_(ex),
        plain_(dynamic_cast<net::TcpStream*>(stream_.get()) != nullptr),
        write_wait_(ex, asio::steady_timer::time_point::max()),
        bg_done_(ex, asio::steady_timer::time_point::max()) {}

  awaitable<void> run();
  // Ends the readiness watch of a plain connection; due before the
  // connection goes away, since the watch's handler refers to it.
  awaitable<void> end_watch();

 private:
  // One request: read, answer, finish; false when the connection is done.
  awaitable<bool> serve_one();

  friend class Http1Writer;
  friend class Http1Body;

  struct WriteLock {
    Http1Conn* c;
    ~WriteLock() {
      c->writing_ = false;
      c->write_wait_.cancel();
    }
  };
  // The write lock. Taking a free one costs no coroutine: callers write
  //   if (c.writing_) co_await c.wait_write();
  //   auto lock = c.take_write();
  // with nothing in between that could suspend.
  awaitable<void> wait_write() {
    while (writing_) co_await write_wait_.async_wait(use_tuple);
  }
  WriteLock take_write() {
    writing_ = true;
    return WriteLock{this};
  }

  // Writes without the lock; the caller holds it.
  awaitable<error_code> send(std::span<const asio::const_buffer> bufs) {
    if (!stream_) co_return make_error_code(taken_over_ ? Http1Error::taken_over : Http1Error::connection_lost);
    if (broken_) co_return make_error_code(Http1Error::connection_lost);
    error_code ec;
    if (plain_) {
      // Straight on the socket: the stream's own coroutine would cost a
      // frame per write.
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_->socket(), bufs, use_tuple);
    } else {
      co_await stream_->write(bufs, ec);
    }
    if (ec) broken_ = true;
    co_return ec;
  }
  awaitable<error_code> send(std::string_view s) {
    asio::const_buffer b(s.data(), s.size());
    co_return co_await send(std::span<const asio::const_buffer>(&b, 1));
  }

  // Reads more of the client's bytes into in_.
  awaitable<std::size_t> fill(error_code& ec) {
    if (!stream_) {
      ec = make_error_code(Http1Error::taken_over);
      co_return 0;
    }
    auto buf = in_.prepare(block_size);
    std::size_t n = 0;
    if (plain_)
      std::tie(ec, n) = co_await stream_->socket().async_read_some(buf, use_tuple);
    else
      n = co_await stream_->read_some(buf, ec);
    in_.commit(n);
    co_return n;
  }

  void start_background_read();
  awaitable<void> background_read(std::shared_ptr<GoneState> gone);
  awaitable<void> stop_background_read();
  void watch();
  void on_watch(error_code ec);

  awaitable<void> reject(std::string_view answer, bool linger);
  void close_now() {
    if (stream_) stream_->close();
  }
  awaitable<void> close_gracefully() {
    if (!stream_) co_return;
    co_await stream_->shutdown_send();
    stream_->close();
  }

  std::unique_ptr<net::Stream> stream_;
  Handler& handler_;
  std::string remote_;
  const TlsState* tls_;
  asio::any_io_executor ex_;
  InBuf in_{max_request_head + block_size};

  // On a plain connection the socket's readiness tells what a read would
  // find, and one wait for it serves twice: during an exchange it watches
  // for a client that goes away, and once the answer is out it goes on as
  // the wait for the next request. A wait costs the reactor a system call
  // to arm it; the one of the exchange is not thrown away at its end.
  const bool plain_;
  bool watching_ = false;  // the wait is pending
  bool ready_ = false;     // it completed: a read would not wait
  error_code watch_ec_;    // how it failed

  bool taken_over_ = false;
  bool broken_ = false;       // aborted, or a write to the client failed
  bool close_after_ = false;  // the request stream is out of step (bad body)
  bool serving_ = false;      // the handler runs
  bool handing_out_ = false;  // a take-over is under way

  bool writing_ = false;
  asio::steady_timer write_wait_;

  bool bg_running_ = false;
  asio::cancellation_signal bg_cancel_;
  asio::steady_timer bg_done_;
  std::shared_ptr<GoneState> gone_;

  Http1Writer* writer_ = nullptr;  // of the current request
};

// The request body: Content-Length or chunked, read as the handler asks,
// through the connection's buffer.
class Http1Body final : public Body {
 public:
  Http1Body(Http1Conn& c, const Request& req, const http::RequestHeadInfo& info)
      : c_(c),
        decoder_(info.chunked ? http::BodyDecoder::Framing::chunked
                 : req.content_length.value_or(0) > 0 ? http::BodyDecoder::Framing::length
                                                      : http::BodyDecoder::Framing::none,
                 req.content_length.value_or(0), http::FieldRules::request, max_request_head) {
    bool http11 = req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1);
    continue_pending_ = info.expect_continue && http11 && !done();
  }

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  const http::HeaderMap* trailer() const override { return decoder_.chunked() ? &decoder_.trailer() : nullptr; }

  bool done() const { return decoder_.at_end(); }
  bool continue_pending() const { return continue_pending_; }
  // Reads and drops the rest of the body, at most limit bytes; true when
  // the body ended within them.
  awaitable<bool> discard(std::uint64_t limit);

 private:
  void finished() {
    if (c_.serving_) c_.start_background_read();
  }
  // Any failure leaves the request stream out of step: the connection
  // closes after the answer.
  void fail(Http1Error e) {
    err_ = make_error_code(e);
    c_.close_after_ = true;
  }

  Http1Conn& c_;
  http::BodyDecoder decoder_;
  bool continue_pending_ = false;
  error_code err_;
};

class Http1Writer final : public AnswerWriter {
 public:
  Http1Writer(Http1Conn& c, const Request& req, const http::RequestHeadInfo& info, std::shared_ptr<GoneState> gone)
      : c_(c), gone_(std::move(gone)) {
    http11_ = req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1);
    head_method_ = req.method == "HEAD";
    keep_alive_10_ = info.keep_alive_10;
    close_ = info.close;
  }

  http::HeaderMap& header() override { return header_; }
  http::HeaderMap& trailer() override { return trailer_; }

  void write_status(int code) override {
    if (c_.taken_over_) {
      log::printf("http: status {} written on a taken-over connection from {}", code, c_.remote_);
      return;
    }
    if (status_ == 0) status_ = code;
  }

  awaitable<error_code> write(asio::const_buffer data) override {
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    if (auto ec = usable()) co_return ec;
    if (status_ == 0) status_ = 200;
    if (!http::body_allowed_for_status(status_)) co_return make_error_code(Http1Error::body_not_allowed);
    std::string_view d(static_cast<const char*>(data.data()), data.size());
    if (hold_.size() + d.size() <= hold_back) {
      hold_.append(d);
      co_return error_code{};
    }
    co_return co_await send_body(d, false);
  }

  awaitable<error_code> flush() override {
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    if (auto ec = usable()) co_return ec;
    if (status_ == 0) status_ = 200;
    co_return co_await send_body({}, false);
  }

  bool can_send_direct(std::uint64_t count) const override {
    if (usable() || !head_sent_ || !hold_.empty() || chunked_ || close_delimited_ || head_method_) return false;
    if (!http::body_allowed_for_status(status_) || !declared_length_ || *declared_length_ - written_ < count)
      return false;
    return net::splice_available() && dynamic_cast<net::TcpStream*>(c_.stream_.get()) != nullptr;
  }

  awaitable<net::SpliceResult> send_direct(asio::ip::tcp::socket& from, std::uint64_t count) override {
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    net::SpliceResult r;
    // Checked again under the lock: another write may have gone first.
    if (!can_send_direct(count)) {
      r.unavailable = true;
      co_return r;
    }
    r = co_await net::splice_exactly(from, c_.stream_->socket(), count);
    written_ += r.moved;
    if (r.write_error) c_.broken_ = true;
    co_return r;
  }

  awaitable<void> client_gone() override {
    auto gone = gone_;
    if (gone->fired) co_return;
    co_await gone->timer.async_wait(use_tuple);
  }
  bool is_client_gone() const override { return gone_->fired; }
  bool on_client_gone(GoneCallback* fn) override {
    gone_->callback = fn;
    if (fn && gone_->fired) std::exchange(gone_->callback, nullptr)->client_gone();
    return true;
  }

  void abort() override {
    c_.broken_ = true;
    c_.close_now();
    gone_->fire();
  }

  bool can_take_over() const override { return !c_.taken_over_ && c_.stream_ && !c_.broken_; }

  awaitable<TakenOver> take_over() override {
    TakenOver t;
    if (c_.taken_over_) {
      t.ec = make_error_code(Http1Error::taken_over);
      co_return t;
    }
    // No background read may start again on a stream about to be handed out.
    c_.handing_out_ = true;
    co_await c_.stop_background_read();
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    if (auto ec = usable()) {
      c_.handing_out_ = false;
      t.ec = ec;
      co_return t;
    }
    if (status_ != 0 && !head_sent_) {
      build_head(Framing::none, {});
      head_sent_ = true;
      std::array<asio::const_buffer, 2> bufs{asio::buffer(*head_), asio::buffer(hold_.view())};
      if (auto ec = co_await c_.send(bufs)) {
        t.ec = ec;
        co_return t;
      }
      hold_.clear();
    } else if (!hold_.empty()) {
      if (auto ec = co_await send_body({}, false)) {
        t.ec = ec;
        co_return t;
      }
    }
    c_.taken_over_ = true;
    t.stream = std::move(c_.stream_);
    t.buffered = c_.in_.take_all();
    co_return t;
  }

  // Completes the answer after the handler returned.
  awaitable<void> finish() {
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    if (usable()) co_return;
    if (status_ == 0) status_ = 200;
    if (!head_sent_) {
      if (co_await send_body({}, true)) co_return;
    } else if (!hold_.empty()) {
      if (co_await send_body({}, false)) co_return;
    }
    if (chunked_) {
      std::string& end = *head_;
      end.clear();
      http::append_last_chunk(end, [&](auto emit) {
        for_each_trailer_field(declared_trailers_, header_, trailer_,
                               [&](const std::string& name, const std::vector<std::string>& values) {
                                 if (http::is_token(name))
                                   for (const auto& v : values) emit(name, v);
                               });
      });
      co_await c_.send(end);
    }
    if (declared_length_ && written_ < *declared_length_) close_ = true;
  }

  void set_close() { close_ = true; }
  // True when the connection must close after this answer.
  bool must_close() const { return close_ || close_delimited_; }
  bool head_started() const { return head_sent_; }

 private:
  enum class Framing {
    none,      // status line, fields and Date only (take-over)
    stream,    // the body goes on after this write
    complete,  // the handler has returned: the held bytes are the whole body
  };

  error_code usable() const {
    if (c_.taken_over_) return make_error_code(Http1Error::taken_over);
    if (c_.broken_ || !c_.stream_) return make_error_code(Http1Error::connection_lost);
    return {};
  }

  // Builds the status line and fields into head_, deciding the framing.
  // first: the first body bytes, for content sniffing; body_size: the
  // whole body when framing is complete.
  void build_head(Framing framing, std::string_view first, std::size_t body_size = 0) {
    std::string& h = *head_;
    h.assign(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
    h += http::status_line_text(status_);
    h += "\r\n";

    bool body_ok = http::body_allowed_for_status(status_);
    header_.erase("Transfer-Encoding");
    if (header_.has_token("Connection", "close")) close_ = true;

    declared_trailers_ = trailer_names(header_.values("Trailer"));

    const auto* cl = header_.values("Content-Length");
    std::size_t auto_length = 0;
    bool set_length = false;
    if (framing != Framing::none) {
      if (cl) {
        declared_length_ = http::parse_content_length(*cl);
        if (!declared_length_) close_ = true;  // the client cannot tell where this body ends
      } else if (framing == Framing::complete && declared_trailers_.empty() && trailer_.empty() && body_ok &&
                 (!head_method_ || body_size > 0)) {
        set_length = true;
        auto_length = body_size;
      } else if (!body_ok || head_method_) {
        // no body follows
      } else if (http11_) {
        chunked_ = true;
      } else {
        close_delimited_ = true;
      }
    }

    bool sniff = body_ok && !first.empty() && !header_.contains("Content-Type") &&
                 !header_.contains("Content-Encoding") && !header_.contains("Transfer-Encoding");

    for (const auto& f : header_) {
      if (http::iequals(f.name, "Connection") && (close_ || close_delimited_)) continue;
      for (const auto& v : f.values) append_field(h, f.name, v);
    }
    if (!header_.contains("Date")) {
      h += "Date: ";
      h += http::imf_fixdate_now();
      h += "\r\n";
    }
    if (sniff) {
      h += "Content-Type: ";
      h += http::sniff_content_type(first);
      h += "\r\n";
    }
    if (set_length) fmt::format_to(std::back_inserter(h), "Content-Length: {}\r\n", auto_length);
    if (chunked_) h += "Transfer-Encoding: chunked\r\n";
    if (framing != Framing::none) {
      if ((close_ || close_delimited_) && http11_)
        h += "Connection: close\r\n";
      else if (keep_alive_10_ && !close_ && !close_delimited_ && !header_.contains("Connection"))
        h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
  }

  // Sends the held bytes and more, with the head first when it has not
  // gone out, in one gathered write. complete: the handler has returned.
  awaitable<error_code> send_body(std::string_view more, bool complete) {
    std::array<asio::const_buffer, 5> bufs;
    std::size_t nb = 0;
    std::optional<http::ChunkSizeLine> chunk_line;
    std::string_view held = hold_.view();
    if (!head_sent_) {
      std::string first;
      std::string_view sniff_bytes = held.substr(0, http::sniff_length);
      if (sniff_bytes.size() < http::sniff_length && !more.empty()) {
        first.assign(sniff_bytes);
        first.append(more.substr(0, http::sniff_length - sniff_bytes.size()));
        sniff_bytes = first;
      }
      build_head(complete ? Framing::complete : Framing::stream, sniff_bytes, held.size() + more.size());
      head_sent_ = true;
      bufs[nb++] = asio::buffer(*head_);
    }
    bool body_ok = http::body_allowed_for_status(status_);
    std::uint64_t total = held.size() + more.size();
    error_code result;
    if (declared_length_ && written_ + total > *declared_length_) {
      // Never send past the announced length; the rest is refused.
      std::uint64_t room = *declared_length_ - written_;
      if (held.size() > room) {
        held = held.substr(0, room);
        more = {};
      } else {
        more = more.substr(0, room - held.size());
      }
      total = held.size() + more.size();
      result = make_error_code(Http1Error::content_length_exceeded);
    }
    written_ += total;
    if (head_method_ || !body_ok) total = 0;
    if (total > 0) {
      if (chunked_) {
        chunk_line.emplace(total);
        bufs[nb++] = asio::buffer(chunk_line->text());
      }
      if (!held.empty()) bufs[nb++] = asio::buffer(held.data(), held.size());
      if (!more.empty()) bufs[nb++] = asio::buffer(more.data(), more.size());
      if (chunked_) bufs[nb++] = asio::buffer(http::chunk_end);
    }
    if (nb > 0) {
      if (auto ec = co_await c_.send(std::span<const asio::const_buffer>(bufs.data(), nb))) result = ec;
    }
    hold_.clear();
    co_return result;
  }

  Http1Conn& c_;
  std::shared_ptr<GoneState> gone_;
  http::HeaderMap header_;
  http::HeaderMap trailer_;
  bool http11_ = true;
  bool head_method_ = false;
  bool keep_alive_10_ = false;
  bool close_ = false;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;
  std::vector<std::string> declared_trailers_;
  HeldBytes hold_;
  HeadText head_;
};

// ---- request body ----

awaitable<std::size_t> Http1Body::read_some(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (err_) {
    ec = err_;
    co_return 0;
  }
  if (done()) {
    ec = asio::error::eof;
    co_return 0;
  }
  if (buf.size() == 0) co_return 0;
  if (continue_pending_) {
    continue_pending_ = false;
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    if (!c_.writer_ || !c_.writer_->head_started()) co_await c_.send("HTTP/1.1 100 Continue\r\n\r\n");
  }
  std::size_t n = 0;
  if (c_.stream_) {
    error_code read_ec;
    n = co_await http::read_body_some(*c_.stream_, c_.in_, decoder_, buf, read_ec);
  }
  if (done()) finished();
  if (n > 0) co_return n;
  if (done()) {
    ec = asio::error::eof;
    co_return 0;
  }
  // A broken framing, or a client that went (the stream ended, failed or
  // was taken over) before the body did.
  bool framing = decoder_.failed() && decoder_.error() != http::BodyError::unexpected_eof;
  fail(framing ? Http1Error::bad_chunk : Http1Error::unexpected_eof);
  ec = err_;
  co_return 0;
}

awaitable<bool> Http1Body::discard(std::uint64_t limit) {
  std::array<char, 4096> scratch;
  std::uint64_t dropped = 0;
  while (!done() && !err_ && dropped <= limit) {
    error_code ec;
    std::size_t n = co_await read_some(asio::buffer(scratch), ec);
    if (ec) break;
    dropped += n;
  }
  co_return done();
}

// ---- connection ----

void Http1Conn::start_background_read() {
  // Bytes of a next request already here: the client has not gone.
  if (bg_running_ || handing_out_ || !in_.empty() || !stream_ || !gone_) return;
  if (plain_) {
    if (!ready_) watch();
    return;
  }
  bg_running_ = true;
  asio::co_spawn(ex_, background_read(gone_), asio::bind_cancellation_slot(bg_cancel_.slot(), [this](std::exception_ptr) {
                   bg_running_ = false;
                   bg_done_.cancel();
                 }));
}

awaitable<void> Http1Conn::background_read(std::shared_ptr<GoneState> gone) {
  error_code ec;
  // Waiting first costs no system call (a read would try at once and fail)
  // and no buffer while the client stays quiet, which is the common case.
  co_await stream_->wait_readable(ec);
  if (!ec) co_await fill(ec);
  // A byte that arrived stays in in_ for the next request; the end of the
  // stream or a failure means the client has gone.
  if (ec && ec != asio::error::operation_aborted) gone->fire();
}

awaitable<void> Http1Conn::stop_background_read() {
  if (plain_) {
    if (!watching_) co_return;
    bg_cancel_.emit(asio::cancellation_type::terminal);
    while (watching_) co_await bg_done_.async_wait(use_tuple);
    co_return;
  }
  if (!bg_running_) co_return;
  bg_cancel_.emit(asio::cancellation_type::terminal);
  while (bg_running_) co_await bg_done_.async_wait(use_tuple);
}

void Http1Conn::watch() {
  if (watching_) return;
  watching_ = true;
  stream_->socket().async_wait(asio::ip::tcp::socket::wait_read,
                               asio::bind_cancellation_slot(bg_cancel_.slot(), [this](error_code ec) { on_watch(ec); }));
}

void Http1Conn::on_watch(error_code ec) {
  watching_ = false;
  bg_done_.cancel();
  if (ec == asio::error::operation_aborted) return;
  if (!gone_ || gone_->fired) {
    // Between requests: the next one, or the end of the stream, is here.
    ready_ = true;
    watch_ec_ = ec;
    return;
  }
  // During an exchange only the end of the stream (or a failure) counts;
  // bytes of a next request stay in the socket for it.
  if (!ec) {
    auto& s = stream_->socket();
    if (!s.non_blocking()) s.non_blocking(true, ec);
    char byte;
    if (!ec) s.receive(asio::buffer(&byte, 1), asio::ip::tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The edge of bytes the last read had already taken.
      watch();
      return;
    }
  }
  ready_ = true;
  if (ec) {
    watch_ec_ = ec == asio::error::eof ? error_code() : ec;
    gone_->fire();
  }
}

awaitable<void> Http1Conn::end_watch() {
  if (!watching_) co_return;
  bg_cancel_.emit(asio::cancellation_type::terminal);
  while (watching_) co_await bg_done_.async_wait(use_tuple);
}

awaitable<void> Http1Conn::reject(std::string_view answer, bool linger) {
  co_await send(answer);
  if (linger && stream_) {
    // Give the client time to read the answer before the close resets it.
    co_await stream_->shutdown_send();
    asio::steady_timer t(ex_, std::chrono::milliseconds(500));
    co_await t.async_wait(use_tuple);
  }
  close_now();
}

awaitable<void> Http1Conn::run() {
  while (true) {
    // Between requests hold no buffer: wait until the client sends.
    if (in_.empty()) {
      in_.release();
      error_code ec;
      if (plain_) {
        // The exchange's watch may still be pending, or have seen the
        // next request already.
        if (!ready_) watch();
        while (watching_) co_await bg_done_.async_wait(use_tuple);
        ec = ready_ ? watch_ec_ : error_code(asio::error::operation_aborted);
        ready_ = false;
        watch_ec_ = {};
      } else {
        co_await stream_->wait_readable(ec);
      }
      if (ec) co_return close_now();
    }
    // The request's state lives in the frame of serve_one, so an idle
    // connection holds only this frame.
    if (!co_await serve_one()) co_return;
  }
}

awaitable<bool> Http1Conn::serve_one() {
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

  Http1Body body(*this, req, info);
  req.body = &body;
  gone_ = std::make_shared<GoneState>(ex_);
  Http1Writer w(*this, req, info, gone_);
  writer_ = &w;
  struct Forget {
    Http1Conn* c;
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
    if (body.done()) start_background_read();
    std::exception_ptr fault;
    try {
      co_await handler_.serve(req, w);
    } catch (...) {
      fault = std::current_exception();
    }
    serving_ = false;
    if (req.raw_query.find(';') != std::string::npos) log::line(semicolon_warning);
    // A plain connection's watch goes on as the wait for the next request.
    if (!plain_) co_await stop_background_read();
    gone_->fire();
    if (fault) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log::printf("http: panic serving {}: {}\n{}", remote_, log::escaped(what), trace_text());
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

}  // namespace

const boost::system::error_category& http1_category() {
  static const Http1Category category;
  return category;
}

awaitable<void> serve_http1(std::unique_ptr<net::Stream> conn, Handler& handler, std::string remote,
                            const TlsState* tls) {
  auto ex = co_await asio::this_coro::executor;
  Http1Conn c(std::move(conn), handler, std::move(remote), tls, ex);
  co_await c.run();
  co_await c.end_watch();
}

}  // namespace dorn::reverseProxy
