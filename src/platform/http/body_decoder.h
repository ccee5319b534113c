// The framing of one HTTP/1 message body (RFC 9112 sections 6 and 7.1),
// for requests and answers alike, as a state machine over buffered bytes:
// it does no reading of its own (see body_reader.h for the loop that feeds
// it from a stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/http/header_map.h"

namespace dorn::http {

// How the fields of a trailer are judged: as a request's head (a folded
// line, a name that is not a token or a line without ":" is malformed; a
// value with control bytes is left out), or as an answer's head (see
// AnswerFieldParser).
enum class FieldRules { request, answer };

// Why a body's framing failed.
enum class BodyError {
  none,
  // A chunk-size line, or the line end behind a chunk's data, is malformed.
  bad_chunk,
  // The stream ended inside the body (before its length, or its last chunk
  // and trailer).
  unexpected_eof,
  // The trailer is longer than its limit.
  trailer_too_long,
  // A trailer line is malformed under the side's field rules.
  malformed_trailer,
};

class BodyDecoder {
 public:
  enum class Framing {
    none,         // no body at all
    length,       // a declared number of bytes
    chunked,      // chunked transfer coding, trailer included
    until_close,  // everything until the stream ends (answers only)
  };

  // The longest chunk-size line, extensions included.
  static constexpr std::size_t max_chunk_line = 4096;

  // What the caller does next.
  enum class Next {
    data,    // take up to data_due() bytes of body data, then took()
    more,    // the buffered bytes end inside framing: read more
    end,     // the body has ended
    failed,  // the framing is broken (error())
  };

  BodyDecoder() = default;
  // length counts for Framing::length only; trailer_limit bounds the bytes
  // of a chunked body's trailer, line ends included.
  BodyDecoder(Framing framing, std::uint64_t length, FieldRules rules, std::size_t trailer_limit);

  // Consumes framing (chunk-size lines, the line end behind a chunk,
  // trailer lines) from the front of in, adding *used bytes, until body
  // data is due, the body ends or fails, or in runs out.
  Next advance(std::string_view in, std::size_t& used);
  // Body data that may be taken now: the rest of the length or the chunk,
  // or without a limit until the stream ends.
  std::uint64_t data_due() const { return state_ == State::until_close ? std::numeric_limits<std::uint64_t>::max() : left_; }
  // n bytes of body data were taken (from the buffer or read directly).
  void took(std::uint64_t n);
  // The stream ended: the end of a body that runs until then, a failure of
  // any other that has not ended yet.
  Next input_ended();

  Framing framing() const { return framing_; }
  bool at_end() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }
  BodyError error() const { return error_; }
  bool chunked() const { return framing_ == Framing::chunked; }
  // A chunked body's trailer fields, complete once the body has ended.
  const HeaderMap& trailer() const { return trailer_; }

 private:
  enum class State { data, until_close, size_line, data_end, trailer, done, failed };

  Next fail(BodyError e) {
    state_ = State::failed;
    error_ = e;
    return Next::failed;
  }
  bool add_trailer_line(std::string_view line);

  Framing framing_ = Framing::none;
  State state_ = State::done;
  BodyError error_ = BodyError::none;
  FieldRules rules_ = FieldRules::request;
  std::uint64_t left_ = 0;  // of the length, or of the current chunk
  std::size_t trailer_limit_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::string last_name_;  // of the trailer line a folded one continues
  HeaderMap trailer_;
};

}  // namespace dorn::http
