/*
 * Wraps an nghttp2 server session so that the peer's bytes go in through feed and ours come out
 * through take_output, with the handler called on the way. During feed nghttp2 calls the
 * trampolines, which forward to the handler. The submit calls only queue frames; take_output then
 * runs the send and body callbacks, which fill a bounded buffer. An exception from the handler is
 * recorded, nghttp2 is told to fail, and feed or take_output throws it again once the C frames are
 * gone. nghttp2 keeps the session object's address, so the object must stay where it was made.
 */
#include "platform/http2/session.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "platform/memory/session_memory.h"
#include "platform/memory/thread_cache.h"

namespace dorn::http2 {
namespace {

// Write buffers of the sessions that have nothing to send, kept per thread
// for the next batch of any session, so that a write costs no allocation
// and an idle connection holds none. They go once a load has gone.
using SpareWriteBuffers = memory::ThreadCache<std::vector<std::uint8_t>, 4>;

// Sessions may differ in buffer size; a spare too small for this one is dropped on the way, and a
// new buffer is made when none fits.
std::vector<std::uint8_t> take_write_buffer(std::size_t size) {
  while (auto b = SpareWriteBuffers::take())
    if (b->capacity() >= size) return std::move(*b);
  std::vector<std::uint8_t> b;
  b.reserve(size);
  return b;
}

void give_write_buffer(std::vector<std::uint8_t> b) {
  // Clearing drops the bytes but keeps the capacity, which is what makes the spare worth keeping.
  b.clear();
  SpareWriteBuffers::give(std::move(b));
}

class LibraryCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "nghttp2"; }
  std::string message(int ev) const override { return nghttp2_strerror(ev); }
};

// nghttp2 copies the fields during the submit call, so a stack array serves
// every ordinary header block.
class NvArray {
 public:
  // The entries point into the headers' own text, so that must live until the submit call has
  // returned. Sixteen fields fit the stack array; a seventeenth moves all of them to the vector.
  explicit NvArray(std::span<const Header> headers) {
    nghttp2_nv* out = headers.size() <= small_.size() ? small_.data() : (large_.resize(headers.size()), large_.data());
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const Header& h = headers[i];
      // nghttp2_nv has non-const pointers although the text is only read, hence the casts. A
      // sensitive field is marked so that header compression does not index it.
      out[i] = nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(),
                          h.value.size(),
                          static_cast<std::uint8_t>(h.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)};
    }
    data_ = out;
    size_ = headers.size();
  }
  const nghttp2_nv* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::array<nghttp2_nv, 16> small_;
  std::vector<nghttp2_nv> large_;
  // May point into small_, so an NvArray is used in place and never copied.
  const nghttp2_nv* data_ = nullptr;
  std::size_t size_ = 0;
};

// nghttp2 reports failure as a negative number; zero and positive results are success.
error_code result(int rv) { return rv < 0 ? make_library_error(rv) : error_code{}; }

}  // namespace

const boost::system::error_category& library_category() {
  // Error codes refer to their category by address, so there is one object for the whole process.
  static const LibraryCategory category;
  return category;
}

// Trampolines: cast user_data, forward to the handler, keep exceptions on
// this side of the C frames.
struct Session::Callbacks {
  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  template <class F>
  static int guarded(void* user_data, F&& f) {
    Session& s = self(user_data);
    try {
      f(s);
      return 0;
    } catch (...) {
      // An exception must not unwind through nghttp2's C code. The failure code makes the running
      // nghttp2 call give up, and rethrow_recorded brings the exception back afterwards.
      s.record(std::current_exception());
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user_data) {
    Session& s = self(user_data);
    // Take what fits; nghttp2 offers the rest again with the next batch.
    if (s.out_.size() >= s.out_limit_) return NGHTTP2_ERR_WOULDBLOCK;
    // Taken only when there is a byte to store; its reserved capacity equals at least the limit,
    // so the insert below does not reallocate.
    if (s.out_.capacity() == 0) s.out_ = take_write_buffer(s.out_limit_);
    const std::size_t n = std::min(length, s.out_limit_ - s.out_.size());
    s.out_.insert(s.out_.end(), data, data + n);
    return static_cast<ssize_t>(n);
  }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    return guarded(user_data, [&](Session& s) {
      // Only a request's first header block opens a stream; a later block, such as trailers,
      // reaches the handler with the flag set and leaves the count alone.
      const bool request = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
      if (request) ++s.open_streams_;
      s.handler_.on_begin_headers(frame->hd.stream_id, !request);
    });
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    return guarded(user_data, [&](Session& s) {
      s.handler_.on_header(frame->hd.stream_id, {reinterpret_cast<const char*>(name), namelen},
                           {reinterpret_cast<const char*>(value), valuelen});
    });
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded(user_data, [&](Session& s) {
      const std::int32_t id = frame->hd.stream_id;
      const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (frame->hd.type == NGHTTP2_HEADERS) {
        // For a request without a body the order is headers end, stream end, then the general
        // frame hook.
        s.handler_.on_headers_end(id, end_stream);
        if (end_stream) s.handler_.on_end_stream(id);
      } else if (frame->hd.type == NGHTTP2_DATA && end_stream) {
        // The end may come on an empty DATA frame, so it is reported from here and not from
        // data_chunk.
        s.handler_.on_end_stream(id);
      } else if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        s.settings_received_ = true;
      }
      s.handler_.on_frame_recv(*frame);
    });
  }

  static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                        std::size_t len, void* user_data) {
    return guarded(user_data, [&](Session& s) { s.handler_.on_data(stream_id, {data, len}); });
  }

  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    return guarded(user_data, [&](Session& s) {
      // The check keeps the count from falling below zero for a stream that begin_headers did not
      // count.
      if (s.open_streams_ > 0) --s.open_streams_;
      s.handler_.on_stream_close(stream_id, error_code);
    });
  }

  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded(user_data, [&](Session& s) {
      // nghttp2 calls this once the send callback has taken the whole frame, so the GOAWAY is
      // already in the output when want_read and want_write turn false.
      if (frame->hd.type == NGHTTP2_GOAWAY && s.close_on_goaway_) s.closed_ = true;
      s.handler_.on_frame_sent(*frame);
    });
  }

  static ssize_t read_data(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    Session& s = self(user_data);
    try {
      auto* body = static_cast<DataSource*>(source->ptr);
      const DataChunk chunk = body->read(stream_id, {buf, length});
      switch (chunk.state) {
        case DataState::more:
          break;
        case DataState::deferred:
          // With no bytes the stream pauses until resume_data; with some, they go out first and
          // the next read can defer.
          if (chunk.length == 0) return NGHTTP2_ERR_DEFERRED;
          break;
        case DataState::end:
          *data_flags |= NGHTTP2_DATA_FLAG_EOF;
          break;
        case DataState::end_with_trailers: {
          *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
          NvArray nv(body->trailers(stream_id));
          const int rv = nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
          // Caught just below, so a refused trailer fails the session the same way as an exception
          // from the body.
          if (rv < 0) throw boost::system::system_error(make_library_error(rv), "submit trailers");
          break;
        }
      }
      return static_cast<ssize_t>(chunk.length);
    } catch (...) {
      s.record(std::current_exception());
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static const nghttp2_session_callbacks* table() {
    // Built once and shared by all sessions: it holds only function pointers, and each call finds
    // its session through user_data.
    static nghttp2_session_callbacks* cbs = [] {
      nghttp2_session_callbacks* c = nullptr;
      if (nghttp2_session_callbacks_new(&c) != 0) throw std::bad_alloc();
      nghttp2_session_callbacks_set_send_callback(c, send);
      nghttp2_session_callbacks_set_on_begin_headers_callback(c, begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(c, header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(c, frame_recv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, data_chunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(c, stream_close);
      nghttp2_session_callbacks_set_on_frame_send_callback(c, frame_send);
      return c;
    }();
    return cbs;
  }
};

Session::Session(SessionHandler& handler, const SessionOptions& options)
    : handler_(handler), out_limit_(options.write_buffer_size) {
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) throw std::bad_alloc();
  // nghttp2 then returns no flow-control credit by itself; the peer stalls unless the consume
  // calls report what has been used.
  if (options.manual_flow_control) nghttp2_option_set_no_auto_window_update(opt, 1);
  if (!options.auto_ping_ack) nghttp2_option_set_no_auto_ping_ack(opt, 1);
  if (!options.keep_closed_streams) nghttp2_option_set_no_closed_streams(opt, 1);
  const int rv = nghttp2_session_server_new3(&session_, Callbacks::table(), this, opt, memory::session_memory());
  // Freed before the result is checked, so that neither outcome leaks it; the session does not
  // need it afterwards.
  nghttp2_option_del(opt);
  if (rv != 0) throw boost::system::system_error(make_library_error(rv), "nghttp2 session");

  // Only queued here; the first take_output sends it.
  int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, options.settings.data(), options.settings.size());
  // SETTINGS cannot change the connection's window, which starts at 65535, so it is raised by
  // WINDOW_UPDATE: a window of 1048576 takes an increment of 983041.
  if (r == 0 && options.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    r = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, options.connection_window);
  if (r != 0) {
    // The destructor does not run when a constructor throws, so the session is deleted by hand.
    nghttp2_session_del(session_);
    throw boost::system::system_error(make_library_error(r), "nghttp2 settings");
  }
}

Session::~Session() { nghttp2_session_del(session_); }

void Session::record(std::exception_ptr e) {
  // The first exception is the cause; one that follows from it does not replace it.
  if (!failure_) failure_ = std::move(e);
}

void Session::rethrow_recorded() {
  if (failure_) {
    // Emptied before the throw, so the same failure is not reported again by the next call.
    auto e = std::exchange(failure_, nullptr);
    std::rethrow_exception(e);
  }
}

error_code Session::feed(std::span<const std::uint8_t> bytes) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  // Comes before the result is looked at: nghttp2 would only say that a callback failed, while the
  // recorded exception says why.
  rethrow_recorded();
  return rv < 0 ? make_library_error(static_cast<int>(rv)) : error_code{};
}

std::span<const std::uint8_t> Session::take_output() {
  // Ends the life of the span returned last time, so the caller must have written it out. With a
  // limit of 16384, 40000 queued bytes come as 16384, 16384 and 7232, then an empty span.
  out_.clear();
  const int rv = nghttp2_session_send(session_);
  // Nothing more to send: an idle connection holds no write buffer.
  if (out_.empty() && out_.capacity() > 0) give_write_buffer(std::exchange(out_, {}));
  // Thrown after the empty buffer has gone back, so a failure does not keep it from the next
  // session.
  rethrow_recorded();
  if (rv < 0) throw boost::system::system_error(make_library_error(rv), "nghttp2 send");
  return out_;
}

bool Session::want_read() const { return !closed_ && nghttp2_session_want_read(session_) != 0; }
bool Session::want_write() const { return !closed_ && nghttp2_session_want_write(session_) != 0; }

error_code Session::submit_response(std::int32_t stream_id, std::span<const Header> headers, DataSource* body) {
  NvArray nv(headers);
  // Without a body the header block itself ends the stream.
  if (body == nullptr) return result(nghttp2_submit_response(session_, stream_id, nv.data(), nv.size(), nullptr));
  nghttp2_data_provider provider;
  // nghttp2 copies the provider but not what it points to: body must live until the stream no
  // longer reads from it.
  provider.source.ptr = body;
  provider.read_callback = Callbacks::read_data;
  return result(nghttp2_submit_response(session_, stream_id, nv.data(), nv.size(), &provider));
}

error_code Session::submit_headers(std::int32_t stream_id, std::span<const Header> headers, bool end_stream) {
  NvArray nv(headers);
  // No data source is attached, so without end_stream the stream stays open for a later submit.
  return result(nghttp2_submit_headers(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream_id,
                                       nullptr, nv.data(), nv.size(), nullptr));
}

error_code Session::submit_trailers(std::int32_t stream_id, std::span<const Header> headers) {
  NvArray nv(headers);
  return result(nghttp2_submit_trailer(session_, stream_id, nv.data(), nv.size()));
}

// The counterpart of a deferred read: nghttp2 asks the data source again when output is next
// taken.
error_code Session::resume_data(std::int32_t stream_id) { return result(nghttp2_session_resume_data(session_, stream_id)); }

error_code Session::reset_stream(std::int32_t stream_id, std::uint32_t error_code) {
  return result(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code));
}

error_code Session::submit_goaway(std::uint32_t error_code, std::string_view debug_data, std::int32_t last_stream_id,
                                  bool then_close) {
  // A negative id stands for the last stream nghttp2 has processed, which tells the peer that
  // later ones may be retried.
  if (last_stream_id < 0) last_stream_id = nghttp2_session_get_last_proc_stream_id(session_);
  // Takes effect in frame_send, when the GOAWAY has gone into the output, and not at this call.
  if (then_close) close_on_goaway_ = true;
  return result(nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_stream_id, error_code,
                                      reinterpret_cast<const std::uint8_t*>(debug_data.data()), debug_data.size()));
}

error_code Session::submit_ping(std::span<const std::uint8_t, 8> opaque, bool ack) {
  return result(nghttp2_submit_ping(session_, ack ? NGHTTP2_FLAG_ACK : NGHTTP2_FLAG_NONE, opaque.data()));
}

error_code Session::submit_settings(std::span<const nghttp2_settings_entry> entries) {
  return result(nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()));
}

error_code Session::set_local_window_size(std::int32_t stream_id, std::int32_t size) {
  // Stream 0 means the connection's own window.
  return result(nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream_id, size));
}

error_code Session::consume(std::int32_t stream_id, std::size_t n) {
  // Credits both the stream's window and the connection's; the two calls below credit one of them
  // each, for a caller that holds one back. nghttp2 refuses all three without manual flow control.
  return result(nghttp2_session_consume(session_, stream_id, n));
}

error_code Session::consume_stream(std::int32_t stream_id, std::size_t n) {
  return result(nghttp2_session_consume_stream(session_, stream_id, n));
}

error_code Session::consume_connection(std::size_t n) { return result(nghttp2_session_consume_connection(session_, n)); }

// nghttp2's local window is the one we grant: how much the peer may still send before it needs
// more credit.
std::int32_t Session::peer_connection_window() const { return nghttp2_session_get_local_window_size(session_); }

void Session::set_stream_data(std::int32_t stream_id, void* data) {
  // The pointer is kept, not owned, and the result is dropped: for a stream nghttp2 does not know,
  // nothing is stored and stream_data gives null.
  nghttp2_session_set_stream_user_data(session_, stream_id, data);
}

void* Session::stream_data(std::int32_t stream_id) const {
  return nghttp2_session_get_stream_user_data(session_, stream_id);
}

std::int32_t Session::last_peer_stream_id() const { return nghttp2_session_get_last_proc_stream_id(session_); }

std::size_t Session::open_streams() const { return open_streams_; }

}  // namespace dorn::http2
