// What an HTTP/1.x answer has sent and has yet to send, without the I/O:
// the head and its framing, the body bytes held back before the head goes
// out, the chunk framing of the body, and its end. The answer writer
// (http1_answer_writer.h) sends what this prepares.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/chunked.h"
#include "platform/http/header_map.h"
#include "platform/http/request_head.h"

namespace dorn::reverseProxy {

// Answer body bytes held back before the header goes out.
inline constexpr std::size_t hold_back = 2048;

// The text of an answer head (or of a chunked body's end), in a string
// taken from a few kept per thread: it keeps the room a head needed, so
// that an answer costs no allocation for it. A few per thread cover the
// answers in flight on it.
class HeadText {
 public:
  HeadText() = default;
  HeadText(const HeadText&) = delete;
  HeadText& operator=(const HeadText&) = delete;
  ~HeadText();
  std::string& operator*();

 private:
  std::unique_ptr<std::string> s_;
};

class Http1Answer {
 public:
  // How much of the answer the head goes out with.
  enum class Framing {
    none,      // status line, fields and Date only (take-over)
    stream,    // the body goes on after this write
    complete,  // the handler has returned: the held bytes are the whole body
  };

  // The buffers of one write: the head when it has not gone out, then body
  // bytes, chunk-framed on a chunked body. Lives where the write runs (the
  // buffers point into it).
  struct Write {
    std::array<boost::asio::const_buffer, 5> bufs;
    std::size_t count = 0;
    std::optional<http::ChunkSizeLine> chunk_line;
    boost::system::error_code refused;  // bytes past the declared length
    std::span<const boost::asio::const_buffer> buffers() const { return {bufs.data(), count}; }
  };

  Http1Answer(const http::RequestHead& req, const http::RequestHeadInfo& info);

  http::HeaderMap& header() { return header_; }
  http::HeaderMap& trailer() { return trailer_; }
  int status() const { return status_; }
  void set_status(int code) {
    if (status_ == 0) status_ = code;
  }
  bool head_sent() const { return head_sent_; }
  bool body_allowed() const;

  // Holds body bytes back while they fit; false when they do not (write them).
  bool hold(std::string_view bytes);
  bool holding() const { return held_ != 0; }

  // The next write of the held bytes and more, the head first (framed as
  // complete says: the handler has returned) when it has not gone out.
  // Never past a declared length: the rest is refused. The held bytes count
  // as sent from here.
  void prepare(std::string_view more, bool complete, Write& out);
  // The head alone, for a take-over: the status line, the fields and the
  // held bytes behind it.
  void prepare_head_only(Write& out);

  // The end of a chunked body with its trailer, in head text; empty for
  // any other body.
  std::string_view prepare_end();

  // Whether the next count body bytes can go to the client straight from
  // another socket: a head that has gone out with nothing held back, on a
  // body of that declared length or more.
  bool can_send_direct(std::uint64_t count) const;
  void sent_direct(std::uint64_t n) { written_ += n; }

  // The connection must close after this answer.
  void set_close() { close_ = true; }
  bool must_close() const { return close_ || close_delimited_; }

 private:
  void build_head(Framing framing, std::string_view first, std::size_t body_size = 0);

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
  // Held back in the request's frame, not on the heap.
  std::array<char, hold_back> held_bytes_;
  std::size_t held_ = 0;
  HeadText head_;
};

}  // namespace dorn::reverseProxy
