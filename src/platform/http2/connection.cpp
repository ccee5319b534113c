/*
 * Drives a server-side HTTP/2 session over a stream with three coroutines that run together: one
 * reads and feeds the session, one writes what the session has queued, one watches the timers.
 * They share the session, a stopped flag and the timers on one executor, so nothing here is
 * locked. The reader wakes the writer after each input, and the writer takes output until there is
 * none. Whichever coroutine first finds an end calls stop, and the others leave when they see the
 * flag. serve then waits for the spawned tasks, whose completions still reach into this object.
 */
#include "platform/http2/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <memory>
#include <string>

#include "platform/net/stream.h"
#include "platform/net/tls_stream.h"

namespace dorn::http2 {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

// Hands a wait's error back as a value: a cancelled timer is the ordinary way to wake a coroutine
// here and must not throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view client_magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t frame_header_size = 9;
// The largest frame a peer may send before it has our SETTINGS.
constexpr std::uint32_t default_max_frame_size = 16384;

// The text of a failure that is not a std::exception: whatever was thrown,
// serving ends here, so that the spawned tasks are still awaited.
constexpr std::string_view unknown_failure = "unknown exception";

// Marks the session busy (inside feed, take_output or what they call)
// for its scope.
struct Busy {
  // The destructor clears the flag instead of restoring it, so two scopes must not nest; write_now
  // respects this by not resuming the writer while the flag is set.
  explicit Busy(bool& b) : busy(b) { busy = true; }
  ~Busy() { busy = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  bool& busy;
};

// A timer set to this stays parked until it is cancelled or given another expiry.
asio::steady_timer::time_point never() { return asio::steady_timer::time_point::max(); }

// GOAWAY on stream 0 with last stream 0.
std::string goaway_frame(std::uint32_t code, std::string_view debug) {
  // Built by hand because a refused connection never uses its session. With the debug text "busy"
  // the length field is 12 (last stream, code, text) and the whole frame 21 bytes.
  std::string frame;
  const auto len = static_cast<std::uint32_t>(8 + debug.size());
  frame.push_back(static_cast<char>(len >> 16 & 0xFF));
  frame.push_back(static_cast<char>(len >> 8 & 0xFF));
  frame.push_back(static_cast<char>(len & 0xFF));
  frame.push_back(static_cast<char>(NGHTTP2_GOAWAY));
  frame.append(9, '\0');  // flags, stream id 0, last stream id 0
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(code >> shift & 0xFF));
  frame += debug;
  return frame;
}

}  // namespace

PrefaceCheck check_client_preface(std::span<const std::uint8_t> received) {
  // Each stage waits for its bytes: the magic is judged at 24, the frame header at 33, and a
  // SETTINGS frame with 18 bytes of payload is done at 51.
  if (received.size() < client_magic.size()) return PrefaceCheck::partial;
  if (std::memcmp(received.data(), client_magic.data(), client_magic.size()) != 0) return PrefaceCheck::failed;
  if (received.size() < client_magic.size() + frame_header_size) return PrefaceCheck::partial;
  const std::uint8_t* h = received.data() + client_magic.size();
  const std::uint32_t length = (std::uint32_t{h[0]} << 16) | (std::uint32_t{h[1]} << 8) | h[2];
  // An ACK cannot be the first SETTINGS frame, since it would only answer ours.
  if (h[3] != NGHTTP2_SETTINGS || (h[4] & NGHTTP2_FLAG_ACK) != 0 || length > default_max_frame_size)
    return PrefaceCheck::failed;
  if (received.size() < client_magic.size() + frame_header_size + length) return PrefaceCheck::partial;
  return PrefaceCheck::done;
}

Connection::Connection(ConnectionHandler& handler, const SessionOptions& session_options,
                       const ConnectionOptions& options, const asio::any_io_executor& ex)
    : handler_(handler),
      options_(options),
      ex_(ex),
      session_(handler, session_options),
      wake_(ex, never()),
      timer_(ex, never()),
      tasks_done_(ex, never()) {}

auto Connection::wait_for_work() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        // The slot outlives its last wait only while a cancelled completion is still pending; that
        // one is then reused, so its count goes on and tells old waits from new.
        std::shared_ptr<WriterSlot> slot = writer_slot_.lock();
        if (!slot) {
          slot = std::make_shared<WriterSlot>();
          writer_slot_ = slot;
        }
        slot->waiter.emplace(std::move(handler));
        const std::uint64_t wait = ++slot->wait;
        wake_.expires_at(never());
        // If write_now ends wait 7 and the writer waits again as 8 before the completion of 7
        // runs, the numbers differ and the new waiter is left alone.
        wake_.async_wait([slot = std::move(slot), wait](error_code) {
          // An earlier wait, cancelled after write_now resumed the writer,
          // is not this one.
          if (!slot->waiter || slot->wait != wait) return;
          auto waiter = std::move(*slot->waiter);
          slot->waiter.reset();
          std::move(waiter)();
        });
      },
      asio::use_awaitable);
}

void Connection::write_now() {
  const std::shared_ptr<WriterSlot> slot = writer_slot_.lock();
  // Resuming the writer inside a session callback would call into nghttp2 while it is still
  // running, so there the writer is only woken through the timer.
  if (in_session_ || stopped_ || !slot || !slot->waiter) {
    wake_writer();
    return;
  }
  // The slot is emptied before the waiter runs, because the writer may come back to wait_for_work
  // and fill it again before this call returns.
  auto waiter = std::move(*slot->waiter);
  slot->waiter.reset();
  wake_.cancel();  // its wait finds the slot empty
  std::move(waiter)();
}

void Connection::spawn(awaitable<void> task) {
  ++tasks_;
  // The completion touches this object, which is why serve must not return while tasks_ is above
  // zero. An exception that ends a task goes no further than here.
  asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr) {
    if (--tasks_ == 0) tasks_done_.cancel();
  });
}

template <ServerStream Stream>
awaitable<void> Connection::serve(Stream& stream) {
  timer_.expires_after(options_.preface_timeout);
  std::string failure;
  try {
    // The session's SETTINGS go out before anything the peer sent is looked
    // at (it may have come with the TLS handshake).
    const auto first = session_.take_output();
    error_code ec;
    co_await stream.write(asio::buffer(first.data(), first.size()), ec);
    // All three must end before serving goes on; an exception from one cancels the others and
    // lands in the handlers below.
    if (!ec) co_await (read_loop(stream) && write_loop(stream) && watch(stream));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = unknown_failure;
  }
  if (!failure.empty()) fail(stream, failure);
  // Does nothing if a loop has already stopped the connection.
  stop(stream);
  // Whatever ends serving, the tasks must be gone before this frame.
  handler_.on_closed();
  // No wake-up is lost: the count is checked and the wait started without a suspension in between,
  // so the last task cannot end unnoticed.
  while (tasks_ > 0) {
    tasks_done_.expires_at(never());
    co_await tasks_done_.async_wait(use_tuple);
  }
}

template <ServerStream Stream>
awaitable<void> Connection::refuse(Stream& stream, std::uint32_t code, std::string_view debug) {
  const std::string frame = goaway_frame(code, debug);
  error_code ec;
  co_await stream.write(asio::buffer(frame), ec);
  if (!ec) {
    co_await stream.shutdown_send();
    auto drain = [&stream]() -> awaitable<void> {
      char buf[4096];
      error_code rec;
      while (!rec) co_await stream.read_some(asio::buffer(buf), rec);
    };
    // Whichever ends first, the peer's input or the linger, cancels the other, so a peer that
    // keeps sending cannot hold the connection open.
    asio::steady_timer linger(ex_, options_.linger);
    co_await (drain() || linger.async_wait(use_tuple));
  }
  stop(stream);
}

template <class Stream>
awaitable<void> Connection::read_loop(Stream& stream) {
  std::unique_ptr<std::uint8_t[]> buf;
  const std::size_t size = options_.read_buffer_size;
  std::size_t held = 0;  // bytes kept back while the preface is checked
  while (!stopped_) {
    if (options_.closing == Closing::after_output && !session_.want_read()) break;
    error_code ec;
    // While part of a preface is held, the buffer must stay, since those bytes exist nowhere else.
    if (!options_.keep_read_buffer && held == 0 && !handler_.has_streams()) {
      // Idle: hold neither our read buffer nor the transport's.
      buf.reset();
      co_await stream.wait_readable(ec);
      if (ec || stopped_) break;
    }
    // Plain new leaves the bytes uninitialised, where make_unique would zero the whole buffer each
    // time an idle connection wakes.
    if (!buf) buf.reset(new std::uint8_t[size]);
    const std::size_t n = co_await stream.read_some(asio::buffer(buf.get() + held, size - held), ec);
    if (ec || stopped_) break;  // the peer went away: nothing to report
    if (options_.keepalive_time.count() > 0) last_receive_ = Clock::now();
    if (!session_.want_read()) continue;  // after GOAWAY, lingering: read and drop
    const std::span<const std::uint8_t> input(buf.get(), held + n);
    // input starts with bytes kept from earlier reads, so only the new part is noted; otherwise
    // the held ones would be copied twice.
    if (!magic_done_) note_magic(input.subspan(held));
    if (options_.check_preface_first && !preface_checked_) {
      const PrefaceCheck check = check_client_preface(input);
      // A buffer that is full and still partial counts as failed, because the next read would have
      // no room.
      if (check == PrefaceCheck::partial && input.size() < size) {
        held = input.size();
        // The magic may be complete while its SETTINGS frame is not, so the frame's own time
        // starts here already.
        after_magic();
        continue;
      }
      if (check != PrefaceCheck::done) {
        // The hook hears only of a wrong magic; a wrong first frame behind a good one closes
        // without it.
        if (magic_size_ == magic_.size() && std::string_view(magic_.data(), magic_size_) != client_magic)
          handler_.on_bad_preface({magic_.data(), magic_size_});
        stop(stream);
        break;
      }
      preface_checked_ = true;
      held = 0;
    }
    try {
      // The scope covers on_input as well, so a write_now called from there only wakes the writer.
      const Busy busy(in_session_);
      const error_code fe = session_.feed(input);
      if (fe == make_library_error(NGHTTP2_ERR_BAD_CLIENT_MAGIC)) {
        handler_.on_bad_preface({magic_.data(), magic_size_});
        stop(stream);
        break;
      }
      if (fe) {
        fail(stream, fe.message());
        break;
      }
      if (!settings_seen_ && session_.settings_received()) {
        settings_seen_ = true;
        // Ends the watcher's handshake wait, so that it moves on to the keep-alive.
        timer_.cancel();
      }
      after_magic();
      handler_.on_input();
    } catch (const std::exception& e) {
      fail(stream, e.what());
      break;
    } catch (...) {
      fail(stream, unknown_failure);
      break;
    }
    wake_writer();
  }
  if (options_.closing == Closing::lingering) {
    stop(stream);
  } else {
    // The writer still sends what is queued and closes once take_output comes back empty.
    input_ended_ = true;
    wake_writer();
  }
}

void Connection::note_magic(std::span<const std::uint8_t> input) {
  // Copies no more than is missing: after a first read of 10 bytes, a second of 100 adds 14.
  const std::size_t n = std::min(input.size(), magic_.size() - magic_size_);
  std::memcpy(magic_.data() + magic_size_, input.data(), n);
  magic_size_ += n;
}

// Once the whole magic has come (and passed), the first SETTINGS frame has
// its own time.
void Connection::after_magic() {
  if (magic_done_ || magic_size_ < magic_.size()) return;
  magic_done_ = true;
  // With a zero settings_timeout the timer is left alone and the preface's time covers both.
  if (!settings_seen_ && options_.settings_timeout.count() > 0) timer_.expires_after(options_.settings_timeout);
}

template <class Stream>
awaitable<void> Connection::write_loop(Stream& stream) {
  while (!stopped_) {
    std::span<const std::uint8_t> out;
    try {
      // The scope ends before the write. The span stays good during it, as only this loop calls
      // take_output by now.
      const Busy busy(in_session_);
      out = session_.take_output();
    } catch (const std::exception& e) {
      fail(stream, e.what());
      break;
    } catch (...) {
      fail(stream, unknown_failure);
      break;
    }
    if (!out.empty()) {
      error_code ec;
      co_await stream.write(asio::buffer(out.data(), out.size()), ec);
      if (ec) {
        stop(stream);
        break;
      }
      // One batch is bounded by the session's write buffer, so ask again until nothing comes.
      continue;
    }
    if (!session_.want_read() && !session_.want_write()) {
      if (options_.closing == Closing::lingering) {
        // GOAWAY is out: end our side, give the peer a moment to read it.
        co_await stream.shutdown_send();
        // The writer no longer waits for work, so its timer can time the linger; the reader drops
        // input meanwhile, and its stop cuts the wait short.
        wake_.expires_after(options_.linger);
        co_await wake_.async_wait(use_tuple);
      }
      stop(stream);
      break;
    }
    if (input_ended_) {
      stop(stream);
      break;
    }
    // Nothing to send and no stream open: the transport's buffers go back
    // (the reader may be waiting already, which released nothing written
    // after it started).
    if (!handler_.has_streams()) stream.release_buffers();
    // A wake-up that came during a write found no wait to cancel, but is not lost: the loop took
    // output again after that write, and nothing suspends between the empty result and this wait.
    co_await wait_for_work();
  }
}

template <class Stream>
awaitable<void> Connection::watch(Stream& stream) {
  while (!stopped_ && !settings_seen_) {
    co_await timer_.async_wait(use_tuple);
    if (stopped_ || settings_seen_) break;
    if (timer_.expiry() > Clock::now()) continue;  // moved on to the SETTINGS limit
    // If the magic itself was late, the connection closes without a call to the hook.
    if (magic_done_) handler_.on_settings_timeout();
    stop(stream);
    co_return;
  }
  if (options_.keepalive_time.count() == 0) co_return;
  while (!stopped_) {
    // Reads only update last_receive_ and leave the timer alone; when it fires after newer input,
    // the check below sets it again from the later time.
    timer_.expires_at(last_receive_ + options_.keepalive_time);
    auto [ec] = co_await timer_.async_wait(use_tuple);
    if (ec || stopped_) co_return;
    if (Clock::now() < last_receive_ + options_.keepalive_time) continue;
    const auto sent = Clock::now();
    session_.submit_ping(options_.keepalive_ping);
    wake_writer();
    timer_.expires_after(options_.keepalive_timeout);
    auto [ec2] = co_await timer_.async_wait(use_tuple);
    if (ec2 || stopped_) co_return;
    // Any input since the PING counts, not just its ACK. With 10 s and 5 s and silence from 0, the
    // PING goes at 10, and at 15 the connection closes unless something came after 10.
    if (last_receive_ < sent) {
      stop(stream);
      co_return;
    }
  }
}

template <class Stream>
void Connection::stop(Stream& stream) {
  if (stopped_) return;
  // Set before the close and the cancels, so that every coroutine they resume sees it and leaves.
  stopped_ = true;
  stream.close();
  wake_.cancel();
  timer_.cancel();
}

template <class Stream>
void Connection::fail(Stream& stream, std::string_view what) {
  // The handler hears the cause before the stream closes; on_closed follows later from serve.
  handler_.on_failure(what);
  stop(stream);
}

// The template bodies are in this file alone, so another transport needs its own lines here or it
// will not link.
template awaitable<void> Connection::serve(net::TcpStream&);
template awaitable<void> Connection::serve(net::TlsStream&);
template awaitable<void> Connection::refuse(net::TcpStream&, std::uint32_t, std::string_view);
template awaitable<void> Connection::refuse(net::TlsStream&, std::uint32_t, std::string_view);

}  // namespace dorn::http2
