// One server-side HTTP/2 connection with its I/O, shared by the RPC port and
// the proxy's TLS listeners: the Session, the read loop that feeds it, the
// write loop that sends its output in batches, the client preface and its
// timers, the server's keep-alive, the close after GOAWAY and the refusal
// of a connection before it starts. The protocol on top is a
// ConnectionHandler: the session's events and a few of the connection's.
//
// The loops are templates over the transport (net::TcpStream,
// net::TlsStream), so each read and write is a direct call on the concrete
// stream. A Connection is not thread-safe: it, its stream and the tasks it
// spawns live on one executor (a context run by one thread, or a strand).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/http2/session.h"

namespace dorn::http2 {

// What the loops ask of a transport: reads and writes that report their
// failure in ec, a wait for readability, the end of the sending side, the
// release of buffers it keeps between operations, and the close.
template <class S>
concept ServerStream = requires(S& s, boost::asio::mutable_buffer in, boost::asio::const_buffer out, error_code& ec) {
  { s.read_some(in, ec) } -> std::same_as<boost::asio::awaitable<std::size_t>>;
  { s.write(out, ec) } -> std::same_as<boost::asio::awaitable<std::size_t>>;
  { s.wait_readable(ec) } -> std::same_as<boost::asio::awaitable<void>>;
  { s.shutdown_send() } -> std::same_as<boost::asio::awaitable<void>>;
  s.release_buffers();
  s.close();
};

// What the protocol on top hears of the connection, beside the session's
// events. Every member has an empty default.
class ConnectionHandler : public SessionHandler {
 public:
  // Bytes of the peer went through the session: start what they opened.
  // May throw to fail the connection.
  virtual void on_input() {}

  // Whether the protocol holds streams (open, or still being served).
  // While it holds none, the connection gives back the transport's buffers,
  // and its own read buffer unless ConnectionOptions::keep_read_buffer.
  virtual bool has_streams() const { return false; }

  // The peer's first bytes are not the client magic; `received` holds them
  // as far as they came, at most the magic's 24.
  virtual void on_bad_preface(std::string_view received) {}

  // The magic came, the first SETTINGS frame not within settings_timeout.
  virtual void on_settings_timeout() {}

  // Serving fails: an exception (of the session, a callback or a hook) or
  // a fatal error of the session. The connection closes behind it.
  virtual void on_failure(std::string_view what) {}

  // The connection is closed. The tasks it spawned are awaited next, so
  // whatever they wait for on the connection should end now.
  virtual void on_closed() {}
};

// How the connection ends once there is nothing more to serve.
enum class Closing {
  // Reading stops once the session wants no more input, or the peer's
  // input ends; what is queued goes out, then the connection closes.
  after_output,
  // The end of the peer's input closes the connection at once. Once the
  // session is done (its GOAWAY out), the connection ends its sending side
  // and reads and drops the peer's bytes for the linger before it closes,
  // so that closing does not reset the connection before the GOAWAY has
  // arrived.
  lingering,
};

struct ConnectionOptions {
  std::size_t read_buffer_size = 16384;
  // Hold the read buffer for the connection's life. Without, an idle
  // connection (no streams) waits for readability first and holds none.
  bool keep_read_buffer = false;

  // The 24-octet magic of the client preface must arrive within
  // preface_timeout, and then the client's first SETTINGS frame within
  // settings_timeout (zero: within the preface's time). Past either the
  // connection closes.
  std::chrono::milliseconds preface_timeout{10000};
  std::chrono::milliseconds settings_timeout{0};
  // The loop itself checks the magic and that the first frame is a whole
  // SETTINGS frame before the session sees a byte, so that a peer that
  // fails the handshake is sent nothing but the server's SETTINGS (the
  // session would answer another first frame with GOAWAY). The magic is
  // judged once 24 bytes have come.
  bool check_preface_first = false;

  // Silence after which the server sends a PING with keepalive_ping, and
  // how long it then waits for anything at all before it closes the
  // connection; zero keepalive_time: no keep-alive. It starts once the
  // first SETTINGS frame has come.
  std::chrono::milliseconds keepalive_time{0};
  std::chrono::milliseconds keepalive_timeout{0};
  std::array<std::uint8_t, 8> keepalive_ping{};

  Closing closing = Closing::after_output;
  // Of a lingering close, and of a refusal.
  std::chrono::milliseconds linger{1000};
};

class Connection {
 public:
  // The session is made at once with handler as its SessionHandler, its
  // opening SETTINGS queued; handler must outlive the connection.
  Connection(ConnectionHandler& handler, const SessionOptions& session_options, const ConnectionOptions& options,
             const boost::asio::any_io_executor& ex);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Session& session() { return session_; }
  const Session& session() const { return session_; }

  // The connection is closed (or closing): nothing more is sent or read.
  bool stopped() const { return stopped_; }

  // Something may have been queued on the session: the writer takes it.
  void wake_writer() { wake_.cancel(); }

  // As wake_writer, but a writer waiting for work sends what is queued
  // now, before this returns, instead of after everything else the
  // context holds. The protocol calls it at the end of an answer, outside
  // the session's callbacks: the client has its answer (and can send its
  // next request) while the back-end connection the answer came on is
  // still the newest idle one, not a turn later. Where the session is busy
  // (inside its callbacks) or the writer is not waiting, it is wake_writer.
  void write_now();

  // Runs task on the connection's executor; serve() does not return
  // before every task spawned has ended.
  void spawn(boost::asio::awaitable<void> task);

  // Serves the connection over stream until it is closed: the session's
  // SETTINGS first, then reading and writing until either side ends it or
  // a timer does. Returns once the spawned tasks have ended. Instantiated
  // for net::TcpStream and net::TlsStream.
  template <ServerStream Stream>
  boost::asio::awaitable<void> serve(Stream& stream);

  // Instead of serving: a GOAWAY with the error code, last stream 0 and the
  // debug text is the only frame sent; the connection then ends its
  // sending side, drops what comes for the linger, and closes.
  template <ServerStream Stream>
  boost::asio::awaitable<void> refuse(Stream& stream, std::uint32_t code, std::string_view debug);

 private:
  using Clock = std::chrono::steady_clock;

  template <class Stream>
  boost::asio::awaitable<void> read_loop(Stream& stream);
  template <class Stream>
  boost::asio::awaitable<void> write_loop(Stream& stream);
  template <class Stream>
  boost::asio::awaitable<void> watch(Stream& stream);
  template <class Stream>
  void stop(Stream& stream);
  template <class Stream>
  void fail(Stream& stream, std::string_view what);

  // The writer's wait for work: resumed by wake_writer through the timer,
  // or by write_now at once.
  auto wait_for_work();

  void note_magic(std::span<const std::uint8_t> input);
  void after_magic();

  ConnectionHandler& handler_;
  const ConnectionOptions options_;
  boost::asio::any_io_executor ex_;
  Session session_;
  boost::asio::steady_timer wake_;        // wakes the writer; times a lingering close
  boost::asio::steady_timer timer_;       // the preface, then the keep-alive
  boost::asio::steady_timer tasks_done_;  // the last spawned task ended
  std::size_t tasks_ = 0;

  // Where the waiting writer's coroutine is kept. The timer's pending waits
  // own it (the connection only looks at it), so that a context destroyed
  // with the writer waiting takes the coroutine along, and a wait
  // completing after write_now resumed the writer finds it empty.
  struct WriterSlot {
    std::optional<boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type> waiter;
    std::uint64_t wait = 0;  // counts the waits
  };
  std::weak_ptr<WriterSlot> writer_slot_;
  bool in_session_ = false;  // inside feed or take_output: no writing now

  std::array<char, 24> magic_{};  // the first bytes, for on_bad_preface
  std::size_t magic_size_ = 0;
  bool magic_done_ = false;
  bool preface_checked_ = false;
  bool settings_seen_ = false;
  bool input_ended_ = false;
  bool stopped_ = false;
  Clock::time_point last_receive_{};
};

// What check_preface_first makes of the bytes received so far.
enum class PrefaceCheck {
  partial,  // not yet judged: more bytes are needed
  done,     // the magic and a whole first SETTINGS frame
  failed,   // another magic, another first frame, or one over 16384 bytes
};
PrefaceCheck check_client_preface(std::span<const std::uint8_t> received);

}  // namespace dorn::http2
