#include "platform/http/body_decoder.h"

#include "platform/http/answer_head.h"
#include "platform/http/chunked.h"
#include "platform/http/fields.h"
#include "platform/http/validate.h"

namespace dorn::http {

BodyDecoder::BodyDecoder(Framing framing, std::uint64_t length, FieldRules rules, std::size_t trailer_limit)
    : framing_(framing), rules_(rules), left_(length), trailer_limit_(trailer_limit) {
  switch (framing) {
    case Framing::none: state_ = State::done; break;
    case Framing::length: state_ = length > 0 ? State::data : State::done; break;
    case Framing::chunked: state_ = State::size_line; break;
    case Framing::until_close: state_ = State::until_close; break;
  }
}

BodyDecoder::Next BodyDecoder::advance(std::string_view in, std::size_t& used) {
  while (true) {
    std::string_view rest = in.substr(used);
    switch (state_) {
      case State::data:
      case State::until_close: return Next::data;
      case State::done: return Next::end;
      case State::failed: return Next::failed;

      case State::size_line: {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return rest.size() > max_chunk_line ? fail(BodyError::bad_chunk) : Next::more;
        if (nl > max_chunk_line) return fail(BodyError::bad_chunk);
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto size = parse_chunk_size_line(line);
        if (!size) return fail(BodyError::bad_chunk);
        used += nl + 1;
        if (*size == 0) {
          state_ = State::trailer;
        } else {
          left_ = *size;
          state_ = State::data;
        }
        continue;
      }

      case State::data_end: {
        // CRLF, or a bare LF, and nothing else.
        if (rest.empty()) return Next::more;
        if (rest[0] == '\n') {
          used += 1;
        } else if (rest[0] != '\r') {
          return fail(BodyError::bad_chunk);
        } else if (rest.size() < 2) {
          return Next::more;
        } else if (rest[1] != '\n') {
          return fail(BodyError::bad_chunk);
        } else {
          used += 2;
        }
        state_ = State::size_line;
        continue;
      }

      case State::trailer: {
        auto nl = rest.find('\n');
        std::size_t line_bytes = nl == std::string_view::npos ? rest.size() : nl + 1;
        if (trailer_bytes_ + line_bytes > trailer_limit_) return fail(BodyError::trailer_too_long);
        if (nl == std::string_view::npos) return Next::more;
        trailer_bytes_ += line_bytes;
        used += line_bytes;
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
          state_ = State::done;
          last_name_.clear();
          return Next::end;
        }
        if (!add_trailer_line(line)) return fail(BodyError::malformed_trailer);
        continue;
      }
    }
  }
}

bool BodyDecoder::add_trailer_line(std::string_view line) {
  if (rules_ == FieldRules::answer) return add_answer_field_line(line, trailer_, last_name_);
  std::string_view name, value;
  if (!split_field_line(line, name, value) || !is_token(name)) return false;
  // A value with control bytes is left out rather than refused.
  if (is_valid_field_value(value)) trailer_.add(name, value);
  return true;
}

void BodyDecoder::took(std::uint64_t n) {
  if (state_ != State::data) return;
  left_ -= n;
  if (left_ == 0) state_ = chunked() ? State::data_end : State::done;
}

BodyDecoder::Next BodyDecoder::input_ended() {
  switch (state_) {
    case State::until_close:
    case State::done: state_ = State::done; return Next::end;
    case State::failed: return Next::failed;
    default: return fail(BodyError::unexpected_eof);
  }
}

}  // namespace dorn::http
