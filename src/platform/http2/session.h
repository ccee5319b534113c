// The server side of one HTTP/2 connection over nghttp2, without I/O.
//
// A Session owns an nghttp2 server session. Bytes read from the peer go in
// through feed(); what nghttp2 wants to send comes out of take_output() as
// one batch per write, gathered into a buffer the session holds only while it
// has bytes to send (spare ones are kept per thread). Events
// reach a SessionHandler through small trampolines. Nothing thrown by the
// handler or a DataSource crosses nghttp2's C frames: the first exception
// is recorded, nghttp2 is told NGHTTP2_ERR_CALLBACK_FAILURE, and feed() or
// take_output() rethrows it once the C code has returned.
//
// A Session is not thread-safe: every call, and every callback it makes,
// happens on the connection's executor (its own context, or a strand).
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

namespace dorn::http2 {

using boost::system::error_code;

// One header field to send. Name and value only need to live for the
// submit call (nghttp2 copies them).
struct Header {
  std::string_view name;
  std::string_view value;
  // Never enter the field into the HPACK dynamic table (secrets, cookies).
  bool sensitive = false;
};

// What one received field adds to its header list, the size that
// SETTINGS_MAX_HEADER_LIST_SIZE limits (RFC 7540 section 6.5.2): name and
// value as decoded, plus 32. nghttp2 decodes a block without such a limit
// (a few bytes of references into its table can stand for megabytes of
// fields), so the layer that stores the fields keeps the running total.
inline std::size_t header_list_size(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

// The error category of nghttp2's library error codes (NGHTTP2_ERR_*,
// negative numbers); message() is nghttp2_strerror.
const boost::system::error_category& library_category();
inline error_code make_library_error(int lib_error) { return {lib_error, library_category()}; }

// What one read of a DataSource produced.
enum class DataState {
  more,               // bytes were produced and more will follow
  deferred,           // nothing now; resume_data() when there is
  end,                // the body is complete; END_STREAM goes on the last DATA frame
  end_with_trailers,  // the body is complete; trailers() follow in a HEADERS frame
};

struct DataChunk {
  std::size_t length = 0;  // bytes written into the buffer
  DataState state = DataState::more;
};

// The body of one response, pulled by the session as flow control allows.
// It must live until the stream closes (SessionHandler::on_stream_close) or
// until it has returned end / end_with_trailers.
class DataSource {
 public:
  virtual ~DataSource() = default;

  // Copies up to buf.size() bytes of the body into buf.
  virtual DataChunk read(std::int32_t stream_id, std::span<std::uint8_t> buf) = 0;

  // The trailer fields after end_with_trailers; they need to stay valid only
  // until this returns.
  virtual std::span<const Header> trailers(std::int32_t stream_id) { return {}; }
};

// Events of a session. Every member has an empty default; override what
// the protocol on top needs. A member may call back into the Session (submit
// a response, reset a stream, send GOAWAY); it may throw to fail the whole
// connection.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;

  // A HEADERS frame opens a header block on stream_id. `trailers` is true
  // for a second header block (the request's trailers).
  virtual void on_begin_headers(std::int32_t stream_id, bool trailers) {}

  // One field of the block, already HPACK-decoded and checked by nghttp2's
  // HTTP messaging rules (pseudo-headers first, lower-case names, ...).
  virtual void on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {}

  // The whole header block has arrived; end_stream when the peer sends no
  // body after it.
  virtual void on_headers_end(std::int32_t stream_id, bool end_stream) {}

  // A piece of a DATA frame's payload (padding removed).
  virtual void on_data(std::int32_t stream_id, std::span<const std::uint8_t> data) {}

  // The peer half-closed the stream (END_STREAM on DATA or on the trailers).
  virtual void on_end_stream(std::int32_t stream_id) {}

  // The stream is gone (both sides done, or reset by either side).
  // error_code is the HTTP/2 error code (NGHTTP2_NO_ERROR on a clean end).
  virtual void on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {}

  // Every complete frame received, after nghttp2 acted on it (SETTINGS
  // applied, PING acknowledged, GOAWAY recorded, ...).
  virtual void on_frame_recv(const nghttp2_frame& frame) {}

  // Every frame that went into an output batch.
  virtual void on_frame_sent(const nghttp2_frame& frame) {}
};

struct SessionOptions {
  // Entries of the SETTINGS frame that opens the connection, sent exactly as
  // given (an empty list sends an empty SETTINGS frame).
  std::vector<nghttp2_settings_entry> settings;

  // When larger than 65535, the connection's receive window is raised to
  // this size by a WINDOW_UPDATE right behind the SETTINGS frame.
  std::int32_t connection_window = 0;

  // Largest output batch; take_output() stops gathering frames once it
  // holds this many bytes.
  std::size_t write_buffer_size = 32768;

  // By default received DATA counts as consumed at once and nghttp2 sends
  // WINDOW_UPDATEs by itself. With manual flow control the windows only
  // reopen through consume(), so a slow consumer holds the peer back.
  bool manual_flow_control = false;

  // Acknowledge PINGs automatically (with the same 8 bytes).
  bool auto_ping_ack = true;

  // nghttp2 keeps closed streams in its priority tree, so that a later
  // stream may still name one as its parent (RFC 7540 section 5.3.4), as
  // many as the announced SETTINGS_MAX_CONCURRENT_STREAMS. Without that
  // setting the count has no bound and a long-lived connection grows with
  // every stream it served: a session that announces no limit and needs no
  // priorities drops its streams when they close.
  bool keep_closed_streams = true;
};

class Session {
 public:
  // Queues the opening SETTINGS frame (and the optional WINDOW_UPDATE);
  // they leave with the first take_output(). The handler must outlive the
  // session.
  Session(SessionHandler& handler, const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Hands bytes received from the peer to nghttp2; everything is consumed.
  // Returns a library error for a fatal protocol failure (bad client
  // preface: NGHTTP2_ERR_BAD_CLIENT_MAGIC, flooding: NGHTTP2_ERR_FLOODED,
  // ...), after which the connection should be closed; for most protocol
  // errors nghttp2 instead queues a GOAWAY and stops wanting to read.
  // Rethrows an exception a callback recorded.
  error_code feed(std::span<const std::uint8_t> bytes);

  // Gathers the frames nghttp2 has ready into the session's write buffer,
  // up to SessionOptions::write_buffer_size bytes (a frame may be split
  // across two batches). Empty when nothing is ready. The span stays valid until the
  // next take_output(); call it again after writing until it is empty.
  // Rethrows an exception a callback recorded.
  std::span<const std::uint8_t> take_output();

  // nghttp2's view of the connection: neither is true once GOAWAY has been
  // exchanged and every stream is done, or after a fatal error.
  bool want_read() const;
  bool want_write() const;

  // A response: header fields (":status" first), then the body pulled from
  // `body`, or END_STREAM on the headers when body is null.
  error_code submit_response(std::int32_t stream_id, std::span<const Header> headers, DataSource* body);

  // A bare HEADERS frame (an interim 1xx answer, or a header-only answer
  // that carries its status, with end_stream).
  error_code submit_headers(std::int32_t stream_id, std::span<const Header> headers, bool end_stream);

  // Trailers on a stream whose body was submitted without its end.
  error_code submit_trailers(std::int32_t stream_id, std::span<const Header> headers);

  // A deferred DataSource has bytes (or its end) again.
  error_code resume_data(std::int32_t stream_id);

  // RST_STREAM with an HTTP/2 error code (NGHTTP2_PROTOCOL_ERROR, ...).
  error_code reset_stream(std::int32_t stream_id, std::uint32_t error_code);

  // GOAWAY with the error code and debug data; last_stream_id < 0 names the
  // highest stream the session has processed. With then_close, once the
  // GOAWAY has gone out with an output batch the session wants neither to
  // read nor to write, so the connection closes behind it; without, the
  // open streams finish first.
  error_code submit_goaway(std::uint32_t error_code, std::string_view debug_data, std::int32_t last_stream_id = -1,
                           bool then_close = true);

  // A PING with the given 8 bytes (the answer comes as on_frame_recv with
  // the ACK flag), or its acknowledgement when auto_ping_ack is off.
  error_code submit_ping(std::span<const std::uint8_t, 8> opaque, bool ack = false);

  // A later SETTINGS frame (for instance a larger INITIAL_WINDOW_SIZE).
  error_code submit_settings(std::span<const nghttp2_settings_entry> entries);

  // Sets the receive window of a stream (or of the connection with stream
  // id 0) to `size`, sending the WINDOW_UPDATE that it takes.
  error_code set_local_window_size(std::int32_t stream_id, std::int32_t size);

  // With manual flow control: `n` bytes of the stream's DATA were used up
  // and may be announced again to the peer.
  error_code consume(std::int32_t stream_id, std::size_t n);
  // The same for one of the two windows only.
  error_code consume_stream(std::int32_t stream_id, std::size_t n);
  error_code consume_connection(std::size_t n);

  // DATA the peer may still send on the connection before it needs more
  // credit from us.
  std::int32_t peer_connection_window() const;

  // Per-stream pointer of the user (nullptr when unset or the stream is
  // unknown); cleared by nghttp2 when the stream closes.
  void set_stream_data(std::int32_t stream_id, void* data);
  void* stream_data(std::int32_t stream_id) const;

  // Highest peer-opened stream id nghttp2 has handed to the handler.
  std::int32_t last_peer_stream_id() const;

  // Streams currently open (not yet closed) on the session.
  std::size_t open_streams() const;

  // The peer's first SETTINGS frame (not an acknowledgement) has come.
  bool settings_received() const { return settings_received_; }

  // The underlying session for what this wrapper does not cover.
  nghttp2_session* native() const { return session_; }

 private:
  struct Callbacks;
  friend struct Callbacks;

  void record(std::exception_ptr e);
  void rethrow_recorded();

  SessionHandler& handler_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::uint8_t> out_;
  std::size_t out_limit_;
  std::exception_ptr failure_;
  std::size_t open_streams_ = 0;
  bool close_on_goaway_ = false;
  bool closed_ = false;
  bool settings_received_ = false;
};

}  // namespace dorn::http2
