#include "reverseProxy/backend_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/x509v3.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "platform/http/answer_head.h"
#include "platform/http/body_reader.h"
#include "platform/http/chunked.h"
#include "platform/http/fields.h"
#include "platform/http/read_buffer.h"
#include "platform/http/request_head.h"
#include "platform/memory/block_cache.h"
#include "platform/net/runtime.h"
#include "platform/net/tcp_options.h"
#include "platform/net/tls_stream.h"
#include "reverseProxy/backend_event.h"
#include "reverseProxy/backend_wire.h"
#include "reverseProxy/tls_policy.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t copy_buffer_size = 32768;

// Answer heads are read through buffers of this size, kept per thread:
// most back-end connections serve one exchange, and a new one should not
// cost an allocation of its own.
using ReadBlocks = memory::BlockCache<8192, 8>;
constexpr std::size_t read_block_size = ReadBlocks::block_size;

// Peeks at one byte without waiting: success when one is there, would
// block when nothing is, else the end of the stream or the socket's error.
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

bool byte_waiting(tcp::socket& s) { return !peek_one(s); }

// One pooled connection with its read buffer.
struct Conn {
  std::unique_ptr<net::Stream> stream;
  // Plain TCP: reads and writes go straight to the socket, without the
  // stream's coroutine and its frame.
  bool plain = false;
  std::uint16_t port = 0;
  bool reused = false;
  // While the plain client's connect runs under its time limit.
  bool connecting = false, timed_out = false;
  // Pool bookkeeping, guarded by the pool's mutex.
  bool idle = false;
  std::uint64_t generation = 0;
  Clock::time_point idle_since;

  http::ReadBuffer<ReadBlocks> in;
  std::string head;  // the request head, reused per exchange

  // Reads more bytes behind the buffered ones.
  awaitable<std::size_t> fill(error_code& ec) {
    auto room = in.prepare(read_block_size);
    std::size_t n = 0;
    if (plain)
      std::tie(ec, n) = co_await stream->socket().async_read_some(room, use_tuple);
    else
      n = co_await stream->read_some(room, ec);
    in.commit(n);
    co_return n;
  }
};

// Idle connections of one client, shared by all its requests.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::size_t total, std::optional<Clock::duration> idle_timeout)
      : total_(total), idle_timeout_(idle_timeout) {}

  // The connection idle the shortest time to the port, one of the
  // requester's own context (home) first: any connection serves a request
  // of any context, but one of its own completes on its own thread.
  std::shared_ptr<Conn> take(std::uint16_t port, const asio::execution_context* home) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(m_);
      auto pick = idle_.rend();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->port != port) continue;
        if (pick == idle_.rend()) pick = it;
        if (&(*it)->stream->socket().get_executor().context() == home) {
          pick = it;
          break;
        }
      }
      if (pick != idle_.rend()) {
        c = *pick;
        idle_.erase(std::next(pick).base());
        c->idle = false;
      }
    }
    if (c) {
      // Ends the idle watch; its handler sees the connection taken.
      error_code ignored;
      c->stream->socket().cancel(ignored);
      c->reused = true;
    }
    return c;
  }

  void put(std::shared_ptr<Conn> c) {
    // An idle connection holds no read buffer; the next exchange takes one.
    c->in.release();
    // The close of a refused or evicted connection sends its FIN, the
    // dearest step here: it runs after the lock is let go, so that the
    // other contexts' takes and puts need not wait for it.
    std::shared_ptr<Conn> closing;
    {
      std::lock_guard lock(m_);
      std::size_t same = 0;
      for (const auto& i : idle_) same += i->port == c->port;
      if (same >= per_address) {
        closing = std::move(c);
      } else {
        c->idle = true;
        c->idle_since = Clock::now();
        auto gen = ++c->generation;
        idle_.push_back(c);
        watch(c, gen);
        if (idle_.size() > total_) {
          closing = idle_.front();
          idle_.erase(idle_.begin());
          closing->idle = false;
        }
        if (idle_timeout_ && !timer_armed_) {
          if (!timer_) timer_.emplace(c->stream->socket().get_executor());
          arm(c->idle_since + *idle_timeout_);
        }
      }
    }
    if (closing) closing->stream->close();
  }

  // Closes every idle connection (a client that goes away).
  void close_all() {
    std::lock_guard lock(m_);
    for (auto& c : idle_) {
      c->idle = false;
      c->stream->close();
    }
    idle_.clear();
    if (timer_) timer_->cancel();
  }

  std::size_t idle_count() const {
    std::lock_guard lock(m_);
    return idle_.size();
  }

  static constexpr std::size_t per_address = 2;

 private:
  // A back-end that closes an idle connection (or talks out of turn)
  // makes it readable; it leaves the pool then. Called with m_ held.
  void watch(const std::shared_ptr<Conn>& c, std::uint64_t gen) {
    c->stream->socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), c, gen](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->on_readable(c, gen, ec);
    });
  }

  void on_readable(const std::shared_ptr<Conn>& c, std::uint64_t gen, error_code ec) {
    std::lock_guard lock(m_);
    // Taken (and maybe returned again) since this watch began: the socket
    // belongs to someone else now.
    if (!c->idle || c->generation != gen) return;
    // The reactor's edge-triggered readiness can report a read event that
    // the last exchange already consumed, once the wait is registered on
    // a busy machine; only a byte or the end of the stream counts.
    if (!ec && !peer_spoke_or_closed(c->stream->socket())) {
      watch(c, gen);
      return;
    }
    std::erase(idle_, c);
    c->idle = false;
    c->stream->close();
  }

  static bool peer_spoke_or_closed(tcp::socket& s) {
    const error_code ec = peek_one(s);
    return ec != asio::error::would_block && ec != asio::error::try_again;
  }

  // Called with m_ held.
  void arm(Clock::time_point at) {
    timer_armed_ = true;
    timer_->expires_at(at);
    timer_->async_wait([self = shared_from_this()](error_code) { self->on_expiry(); });
  }

  void on_expiry() {
    std::lock_guard lock(m_);
    auto now = Clock::now();
    while (!idle_.empty() && idle_.front()->idle_since + *idle_timeout_ <= now) {
      auto c = idle_.front();
      idle_.erase(idle_.begin());
      c->idle = false;
      c->stream->close();
    }
    timer_armed_ = false;
    if (!idle_.empty()) arm(idle_.front()->idle_since + *idle_timeout_);
  }

  mutable std::mutex m_;
  std::vector<std::shared_ptr<Conn>> idle_;  // oldest first
  std::size_t total_;
  std::optional<Clock::duration> idle_timeout_;
  std::optional<asio::steady_timer> timer_;
  bool timer_armed_ = false;
};

error_code backend_error(http::BodyError e) {
  switch (e) {
    case http::BodyError::unexpected_eof: return BackendErrc::unexpected_eof;
    case http::BodyError::trailer_too_long: return BackendErrc::head_too_long;
    case http::BodyError::malformed_trailer: return BackendErrc::malformed_header;
    case http::BodyError::none:
    case http::BodyError::bad_chunk: break;
  }
  return BackendErrc::bad_chunk;
}

// The body of a back-end answer, read through the connection's buffer.
class AnswerBody final : public Body {
 public:
  using Framing = http::BodyDecoder::Framing;

  // cancel: the exchange's cancellation, let go of once the framing ends
  // (null when the connection outlives the body, as a tunnel does).
  AnswerBody(Conn& c, Framing framing, std::uint64_t length, bool gunzip, ExchangeCancel* cancel)
      : c_(c), decoder_(framing, length, http::FieldRules::answer, max_answer_head), gunzip_(gunzip), cancel_(cancel) {
    if (decoder_.at_end()) reach_end();
  }
  ~AnswerBody() override {
    if (z_init_) inflateEnd(&z_);
  }

  awaitable<std::size_t> read_some(asio::mutable_buffer out, error_code& ec) override {
    if (failed_) {
      ec = failed_;
      co_return 0;
    }
    std::size_t n = gunzip_ ? co_await read_gunzip(out, ec) : co_await read_raw(out, ec);
    if (ec && ec != asio::error::eof) failed_ = ec;
    co_return n;
  }
  const http::HeaderMap* trailer() const override { return &decoder_.trailer(); }

  tcp::socket* direct_source(std::uint64_t& left) override {
    if (decoder_.framing() != Framing::length || gunzip_ || decoder_.at_end() || failed_ || !c_.in.empty())
      return nullptr;
    auto* plain = dynamic_cast<net::TcpStream*>(c_.stream.get());
    if (plain == nullptr || !plain->socket().is_open()) return nullptr;
    left = decoder_.data_due();
    return &plain->socket();
  }

  void direct_taken(std::uint64_t n, error_code ec) override {
    decoder_.took(std::min(n, decoder_.data_due()));
    if (ec) {
      failed_ = ec == asio::error::eof ? error_code(BackendErrc::unexpected_eof) : ec;
    } else if (decoder_.at_end()) {
      reach_end();
      // Bytes the back-end sent behind the body stay in the socket here,
      // where a copy would have read them into the buffer: either way the
      // connection has talked out of turn and is not used again.
      past_end_ = byte_waiting(c_.stream->socket());
    }
  }

  // Whether the back-end sent more than the answer (seen by a kernel move).
  bool past_end() const { return past_end_; }

  // The framing reached its end before any cancellation (a close-delimited
  // body never counts).
  bool at_end() const { return decoder_.at_end() && !failed_ && ended_before_cancel_; }

 private:
  awaitable<std::size_t> read_raw(asio::mutable_buffer out, error_code& ec) {
    ec.clear();
    if (decoder_.at_end()) {
      ec = asio::error::eof;
      co_return 0;
    }
    error_code read_ec;
    std::size_t n = co_await http::read_body_some(*c_.stream, c_.in, decoder_, out, read_ec);
    if (decoder_.at_end() && decoder_.framing() != Framing::until_close) reach_end();
    if (n > 0) co_return n;
    if (decoder_.at_end())
      ec = asio::error::eof;
    else if (decoder_.failed())
      ec = backend_error(decoder_.error());
    else
      ec = read_ec;
    co_return 0;
  }

  awaitable<std::size_t> read_gunzip(asio::mutable_buffer out, error_code& ec) {
    if (!z_init_) {
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
        ec = BackendErrc::bad_gzip;
        co_return 0;
      }
      z_init_ = true;
      zin_.reset(new unsigned char[16384]);
    }
    while (true) {
      if (z_.avail_in == 0 && !raw_eof_) {
        std::size_t n = co_await read_raw(asio::buffer(zin_.get(), 16384), ec);
        if (ec == asio::error::eof) {
          raw_eof_ = true;
          ec.clear();
        } else if (ec) {
          co_return 0;
        }
        z_.next_in = zin_.get();
        z_.avail_in = static_cast<uInt>(n);
        if (n > 0) z_any_input_ = true;
      }
      if (z_.avail_in == 0 && raw_eof_) {
        // An empty body, or the end behind a complete member, is clean.
        ec = (!z_any_input_ || z_member_done_) ? error_code(asio::error::eof) : error_code(BackendErrc::unexpected_eof);
        co_return 0;
      }
      if (z_member_done_) {
        // Concatenated members decode as one stream.
        inflateReset(&z_);
        z_member_done_ = false;
      }
      z_.next_out = static_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      int r = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = out.size() - z_.avail_out;
      if (r == Z_STREAM_END) {
        z_member_done_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        ec = BackendErrc::bad_gzip;
        co_return 0;
      }
      if (produced > 0) co_return produced;
    }
  }

  // The whole answer has been read: a cancellation from now on has no
  // effect, and the connection may go back to the pool.
  void reach_end() {
    if (ended_before_cancel_) return;
    if (cancel_ && !cancel_->fired()) {
      cancel_->detach();
      ended_before_cancel_ = true;
    }
  }

  Conn& c_;
  http::BodyDecoder decoder_;
  bool gunzip_;
  ExchangeCancel* cancel_;
  bool ended_before_cancel_ = false;
  bool past_end_ = false;
  error_code failed_;

  z_stream z_{};
  bool z_init_ = false, raw_eof_ = false, z_any_input_ = false, z_member_done_ = false;
  std::unique_ptr<unsigned char[]> zin_;
};

// What the request body task and the answer reader share.
struct BodyWriter {
  explicit BodyWriter(asio::any_io_executor ex) : continue_ev(ex), done_ev(ex) {}
  Event continue_ev;  // "100 Continue" or a final answer arrived
  Event done_ev;
  bool skip_body = false;   // a final answer came before the body went out
  error_code read_error;    // reading the client's body failed
  asio::cancellation_signal stop;
};

bool is_idempotent(const OutgoingRequest& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE") return true;
  return r.header.contains("Idempotency-Key") || r.header.contains("X-Idempotency-Key");
}

std::uint16_t target_port(std::string_view address) {
  auto colon = address.rfind(':');
  unsigned v = 0;
  for (char c : address.substr(colon == std::string_view::npos ? 0 : colon + 1)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return 0;
  }
  return static_cast<std::uint16_t>(v);
}

std::string resolve_path(const std::string& p, const std::string& working_dir) {
  if (p.empty() || p.front() == '/' || (p.size() > 1 && p[1] == ':') || p.front() == '\\') return p;
  if (working_dir.empty()) return p;
  char last = working_dir.back();
  return working_dir + (last == '/' || last == '\\' ? "" : "/") + p;
}

// The outcome of one try on one connection.
struct Attempt {
  std::string error;         // empty: the handler ran
  bool nothing_written = false;
  bool no_answer = false;    // closed or failed before any answer byte
  bool reusable = false;
};

class Client final : public BackendClient {
 public:
  // Plain client.
  explicit Client(Clock::duration idle_timeout) : pool_(std::make_shared<Pool>(100, idle_timeout)) {}

  // TLS client.
  explicit Client(BackendTlsSettings settings)
      : pool_(std::make_shared<Pool>(SIZE_MAX, std::nullopt)), settings_(std::move(settings)), tls_(true) {}

  ~Client() override { pool_->close_all(); }

  std::size_t idle_connections() const override { return pool_->idle_count(); }

  awaitable<std::string> round_trip(OutgoingRequest& req, ExchangeCancel& cancel, AnswerHandler& handler) override {
    std::uint16_t port = target_port(req.target_address);
    // The client sees its answer complete before this frame has put the
    // connection back; the pool must outlive a client dropped meanwhile.
    std::shared_ptr<Pool> pool = pool_;
    const asio::execution_context* home = &(co_await asio::this_coro::executor).context();
    while (true) {
      if (cancel.fired()) co_return make_error_code(BackendErrc::cancelled).message();
      std::shared_ptr<Conn> conn = pool->take(port, home);
      if (!conn) {
        std::string err;
        conn = co_await dial(port, cancel, err);
        if (!conn) {
          cancel.detach();
          co_return err;
        }
      }
      Attempt a = co_await attempt(*conn, req, cancel, handler);
      cancel.detach();
      if (a.error.empty()) {
        if (a.reusable)
          pool->put(std::move(conn));
        else
          conn->stream->close();
        co_return std::string();
      }
      conn->stream->close();
      if (cancel.fired()) co_return make_error_code(BackendErrc::cancelled).message();
      // A kept connection the back-end had already given up on: send a
      // request without body again where that cannot do harm twice.
      bool again = conn->reused && req.body == nullptr &&
                   (a.nothing_written || (is_idempotent(req) && a.no_answer));
      if (!again) co_return a.error;
    }
  }

 private:
  // The TLS context is made for the first dial, so that a daemon that has
  // not yet served a TLS route holds none of its library state.
  void prepare_tls() {
    std::call_once(tls_once_, [this] {
      OSSL_LIB_CTX* lib = client_library_context();
      SSL_CTX* native = lib != nullptr ? SSL_CTX_new_ex(lib, nullptr, TLS_client_method()) : nullptr;
      if (native != nullptr)
        ctx_.emplace(native);
      else
        ctx_.emplace(ssl::context::tls_client);
      SSL_CTX* ctx = ctx_->native_handle();
      apply_client_policy(ctx);
      // Every connection makes a full handshake.
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      ctx_->set_verify_mode(ssl::verify_peer);
      // A certificate of the trust file anchors the chain even when it is
      // not self-signed (the keystore's own certificate, say).
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
      error_code ec;
      ctx_->load_verify_file(settings_.trust_file, ec);
      if (ec) trust_error_ = fmt::format("tls: cannot load trusted certificates from {}: {}", settings_.trust_file, ec.message());
      // OpenSSL decodes a certificate's extensions on first use and keeps
      // them in the certificate; the trusted ones are shared by every
      // handshake of every thread, so that first use happens here, once.
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
    });
  }

  awaitable<std::shared_ptr<Conn>> dial(std::uint16_t port, ExchangeCancel& cancel, std::string& err) {
    auto ex = co_await asio::this_coro::executor;
    if (tls_) prepare_tls();
    if (!trust_error_.empty()) {
      err = trust_error_;
      co_return nullptr;
    }
    auto conn = std::make_shared<Conn>();
    conn->port = port;
    // TLS straight on the socket: no copy through a memory BIO pair and no
    // record buffers beside OpenSSL's own, which the handshake of every new
    // back-end connection would allocate and free again.
    net::TlsStream* tls = nullptr;
    if (tls_) {
      auto s = std::make_unique<net::TlsStream>(tcp::socket(ex), ctx_->native_handle());
      tls = s.get();
      conn->stream = std::move(s);
    } else {
      conn->stream = std::make_unique<net::TcpStream>(tcp::socket(ex));
      conn->plain = true;
    }
    cancel.attach(conn->stream.get());
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    auto& sock = conn->stream->socket();
    error_code ec;
    // No-delay too: a request head and its body go out as separate writes,
    // and Nagle would hold the body back until the back-end's delayed ACK.
    // A local back-end mostly accepts within the connect call itself; only
    // a connection still under way waits in the reactor.
    if (!net::start_connect(sock, ep, std::chrono::seconds(tls ? 15 : 30), ec)) {
      std::optional<asio::steady_timer> limit;
      if (!tls) {
        // The limit cancels the wait. Its handler holds the connection,
        // since it may run after this frame has moved on.
        limit.emplace(ex, std::chrono::seconds(30));
        conn->connecting = true;
        limit->async_wait([conn](error_code e) {
          if (e || !conn->connecting) return;
          conn->connecting = false;
          conn->timed_out = true;
          error_code ignored;
          conn->stream->socket().cancel(ignored);
        });
      }
      while (true) {
        std::tie(ec) = co_await sock.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec || cancel.fired() || net::finish_connect(sock, ep, ec)) break;
      }
      conn->connecting = false;
      if (limit) limit->cancel();
      if (conn->timed_out) ec = asio::error::timed_out;
    }
    if (cancel.fired()) {
      err = make_error_code(BackendErrc::cancelled).message();
      co_return nullptr;
    }
    if (ec) {
      err = fmt::format("dial tcp 127.0.0.1:{}: {}", port, ec.message());
      co_return nullptr;
    }
    if (tls) {
      SSL* ssl = tls->native_handle();
      // The name check only; no server name indication is sent.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      error_code addr_ec;
      asio::ip::make_address(settings_.server_name, addr_ec);
      if (!addr_ec)
        X509_VERIFY_PARAM_set1_ip_asc(param, settings_.server_name.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, settings_.server_name.c_str(), 0);
      error_code hec = co_await tls->connect();
      if (cancel.fired()) {
        err = make_error_code(BackendErrc::cancelled).message();
        co_return nullptr;
      }
      if (hec) {
        long vr = SSL_get_verify_result(ssl);
        if (vr != X509_V_OK)
          err = fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr));
        else
          err = fmt::format("tls: handshake with 127.0.0.1:{} failed: {}", port, hec.message());
        co_return nullptr;
      }
    }
    co_return conn;
  }

  // Reads one answer head into h; no_answer tells whether nothing at all
  // had arrived when reading failed.
  static awaitable<std::string> read_head(Conn& c, http::AnswerHead& h, bool& no_answer) {
    std::size_t searched = 0;
    while (true) {
      auto d = c.in.data();
      if (std::size_t end = http::find_head_end(d, searched)) {
        if (end > max_answer_head) co_return make_error_code(BackendErrc::head_too_long).message();
        auto e = http::parse_answer_head(d.substr(0, end), h);
        c.in.consume(end);
        if (e == http::AnswerHeadError::malformed_status) co_return make_error_code(BackendErrc::malformed_status).message();
        if (e == http::AnswerHeadError::malformed_field) co_return make_error_code(BackendErrc::malformed_header).message();
        co_return std::string();
      }
      if (d.size() > max_answer_head) co_return make_error_code(BackendErrc::head_too_long).message();
      searched = d.size();
      no_answer = d.empty();
      error_code ec;
      co_await c.fill(ec);
      if (ec) {
        if (ec == asio::error::eof && !no_answer) co_return make_error_code(BackendErrc::unexpected_eof).message();
        co_return fmt::format("read from 127.0.0.1:{}: {}", c.port, ec == asio::error::eof ? "EOF" : ec.message());
      }
      no_answer = false;
    }
  }

  awaitable<void> write_body(Conn& c, OutgoingRequest& req, BodyWriter& bw, bool wait_continue) {
    if (wait_continue) {
      co_await bw.continue_ev.wait_for(std::chrono::seconds(1));
      if (bw.skip_body) co_return;
    }
    std::unique_ptr<char[]> buf(new char[copy_buffer_size]);
    bool chunked = !req.content_length.has_value();
    std::uint64_t left = req.content_length.value_or(0);
    while (chunked || left > 0) {
      std::size_t want = chunked ? copy_buffer_size : static_cast<std::size_t>(std::min<std::uint64_t>(copy_buffer_size, left));
      error_code ec;
      std::size_t n = co_await req.body->read_some(asio::buffer(buf.get(), want), ec);
      if (n > 0) {
        error_code wec;
        if (chunked) {
          http::ChunkSizeLine size_line(n);
          std::array<asio::const_buffer, 3> parts{asio::buffer(size_line.text()), asio::buffer(buf.get(), n),
                                                  asio::buffer(http::chunk_end)};
          co_await c.stream->write(parts, wec);
        } else {
          left -= n;
          co_await c.stream->write(asio::buffer(buf.get(), n), wec);
        }
        // The back-end stopped reading; its answer (if any) still counts.
        if (wec) co_return;
      }
      if (ec == asio::error::eof && chunked) break;
      if (ec) {
        // The client's body broke off (or ended short of its length): the
        // back-end must not take the request as complete.
        bw.read_error = ec == asio::error::eof ? error_code(BackendErrc::unexpected_eof) : ec;
        c.stream->close();
        co_return;
      }
    }
    if (chunked) {
      // The values of the names the client announced, where its body
      // brought them.
      std::string tail;
      http::append_last_chunk(tail, [&](auto emit) {
        if (const auto* t = req.body->trailer())
          for (const auto& name : req.trailer_names)
            if (const auto* vals = t->values(name))
              for (const auto& v : *vals) emit(name, v);
      });
      error_code wec;
      co_await c.stream->write(asio::buffer(tail), wec);
    }
  }

  awaitable<Attempt> attempt(Conn& c, OutgoingRequest& req, ExchangeCancel& cancel, AnswerHandler& handler) {
    auto ex = co_await asio::this_coro::executor;
    Attempt a;
    cancel.attach(c.stream.get());
    bool asked_gzip = false;
    format_request_head(req, c.head, asked_gzip);
    bool has_body = req.body != nullptr && !(req.content_length && *req.content_length == 0);

    error_code ec;
    std::size_t written = 0;
    if (c.plain)
      std::tie(ec, written) = co_await asio::async_write(c.stream->socket(), asio::buffer(c.head), use_tuple);
    else
      written = co_await c.stream->write(asio::buffer(c.head), ec);
    if (ec) {
      a.nothing_written = written == 0;
      a.no_answer = true;
      a.error = fmt::format("write to 127.0.0.1:{}: {}", c.port, ec.message());
      co_return a;
    }

    std::optional<BodyWriter> bw;
    if (has_body) {
      bw.emplace(ex);
      bool wait_continue = !tls_ && (req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1)) &&
                           req.header.has_token("Expect", "100-continue");
      asio::co_spawn(ex, write_body(c, req, *bw, wait_continue),
                     asio::bind_cancellation_slot(bw->stop.slot(), [w = &*bw](std::exception_ptr) { w->done_ev.set(); }));
    }
    // Ends the body task before this frame goes away.
    auto stop_writer = [&](bool close) -> awaitable<void> {
      if (!bw || bw->done_ev.is_set()) co_return;
      if (close) c.stream->close();
      bw->skip_body = true;
      bw->continue_ev.set();
      bw->stop.emit(asio::cancellation_type::terminal);
      co_await bw->done_ev.wait();
    };

    http::AnswerHead head;
    std::string err;
    int interim = 0;
    while (true) {
      head = http::AnswerHead();
      err = co_await read_head(c, head, a.no_answer);
      if (!err.empty()) break;
      if (head.status >= 100 && head.status < 200 && head.status != 101) {
        if (++interim >= 6) {
          err = make_error_code(BackendErrc::too_many_interim).message();
          break;
        }
        if (head.status == 100 && bw) bw->continue_ev.set();
        continue;
      }
      break;
    }
    if (err.empty()) a.no_answer = false;
    if (!err.empty()) {
      if (bw && bw->read_error) err = fmt::format("reading the request body: {}", bw->read_error.message());
      co_await stop_writer(true);
      a.error = std::move(err);
      co_return a;
    }
    bool body_skipped = false;
    if (bw && !bw->continue_ev.is_set()) {
      // A final answer before "100 Continue": the body is not sent.
      bw->skip_body = true;
      body_skipped = true;
      bw->continue_ev.set();
    }

    BackendAnswer ans;
    ans.status = head.status;
    ans.proto_major = head.proto_major;
    ans.proto_minor = head.proto_minor;
    ans.reason = std::move(head.reason);
    ans.header = std::move(head.header);
    auto& h = ans.header;

    bool close = h.has_token("Connection", "close") ||
                 (ans.proto_major == 1 && ans.proto_minor == 0 && !h.has_token("Connection", "keep-alive"));

    std::optional<std::uint64_t> declared;
    if (const auto* cl = h.values("Content-Length")) {
      declared = http::parse_content_length(*cl);
      if (!declared) {
        co_await stop_writer(true);
        a.error = make_error_code(BackendErrc::bad_content_length).message();
        co_return a;
      }
    }

    AnswerBody::Framing mode;
    std::uint64_t length = 0;
    bool upgrade = false;
    if (ans.status == 101) {
      mode = AnswerBody::Framing::none;
      upgrade = !h.get("Upgrade").empty() && h.has_token("Connection", "Upgrade");
    } else if (req.method == "HEAD" || ans.status == 204 || ans.status == 304) {
      mode = AnswerBody::Framing::none;
      ans.content_length = req.method == "HEAD" ? declared : std::optional<std::uint64_t>(0);
    } else if (const auto* te = h.values("Transfer-Encoding")) {
      if (!h.has_token("Transfer-Encoding", "chunked")) {
        co_await stop_writer(true);
        a.error = fmt::format("unsupported transfer encoding: {}", te->empty() ? "" : te->front());
        co_return a;
      }
      mode = AnswerBody::Framing::chunked;
      h.erase("Content-Length");
      ans.trailer_names = http::list_names(h.values("Trailer"));
    } else if (declared) {
      mode = AnswerBody::Framing::length;
      length = *declared;
      ans.content_length = declared;
    } else {
      mode = AnswerBody::Framing::until_close;
      close = true;
    }

    bool gunzip = asked_gzip && mode != AnswerBody::Framing::none && !(mode == AnswerBody::Framing::length && length == 0) &&
                  http::iequals(h.get("Content-Encoding"), "gzip");
    if (gunzip) {
      h.erase("Content-Encoding");
      h.erase("Content-Length");
      ans.content_length.reset();
    }

    AnswerBody body(c, mode, length, gunzip, upgrade ? nullptr : &cancel);
    ans.body = &body;
    ans.trailer = body.trailer();
    if (upgrade) {
      ans.upgraded = c.stream.get();
      ans.upgraded_buffered = c.in.data();
      co_await stop_writer(false);
    }

    std::exception_ptr fault;
    try {
      co_await handler.on_answer(ans);
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) {
      // The body task refers to this frame: end it before unwinding.
      co_await stop_writer(true);
      std::rethrow_exception(fault);
    }

    a.reusable = !close && !upgrade && ans.status != 101 && !body_skipped && body.at_end() &&
                 c.in.empty() && !body.past_end();
    if (bw && !bw->done_ev.is_set()) {
      // The answer is complete but the body is still going out: give the
      // last write a moment, then give up the connection.
      co_await bw->done_ev.wait_for(std::chrono::milliseconds(50));
      if (!bw->done_ev.is_set()) a.reusable = false;
      co_await stop_writer(true);
    }
    if (bw && bw->read_error) a.reusable = false;
    co_return a;
  }

  std::shared_ptr<Pool> pool_;
  BackendTlsSettings settings_;
  bool tls_ = false;
  std::once_flag tls_once_;
  std::optional<ssl::context> ctx_;
  std::string trust_error_;
};

std::string env_or(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

BackendTlsSettings backend_tls_settings(std::uint16_t port, const std::string& default_trust_file,
                                        const std::string& working_dir) {
  std::string trust = env_or(fmt::format("DORN_BACKEND_TRUST_FILE_{}", port), env_or("DORN_BACKEND_TRUST_FILE", ""));
  std::string name = env_or(fmt::format("DORN_BACKEND_SERVER_NAME_{}", port), env_or("DORN_BACKEND_SERVER_NAME", ""));
  BackendTlsSettings s;
  s.trust_file = trust.empty() ? default_trust_file : resolve_path(trust, working_dir);
  s.server_name = name.empty() ? std::string("localhost") : name;
  return s;
}

BackendClient& BackendClient::shared_plain() {
  // Never destroyed: exit() must not close pooled sockets under the I/O
  // threads still running.
  static Client* client = new Client(plain_idle_timeout);
  return *client;
}

std::unique_ptr<BackendClient> BackendClient::make_plain(std::chrono::steady_clock::duration idle_timeout) {
  return std::make_unique<Client>(idle_timeout);
}

std::unique_ptr<BackendClient> BackendClient::make_tls(BackendTlsSettings settings) {
  return std::make_unique<Client>(std::move(settings));
}

}  // namespace dorn::reverseProxy
