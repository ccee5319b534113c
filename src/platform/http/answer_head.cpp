#include "platform/http/answer_head.h"

#include <algorithm>

#include "platform/http/fields.h"
#include "platform/http/validate.h"

namespace dorn::http {
namespace {

// Next line without its CR LF / LF; advances rest.
std::string_view next_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A value as it is kept and relayed: false for a NUL, a bare CR made a blank.
bool clean_value(std::string& v) {
  if (v.find('\0') != std::string::npos) return false;
  std::replace(v.begin(), v.end(), '\r', ' ');
  return true;
}

}  // namespace

bool add_answer_field_line(std::string_view line, HeaderMap& fields, std::string& last_name) {
  // Refused before anything of the line is kept.
  if (line.find('\0') != std::string_view::npos) return false;
  bool bare_cr = line.find('\r') != std::string_view::npos;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation joins the previous value.
    auto* values = last_name.empty() ? nullptr : fields.values(last_name);
    if (values == nullptr || values->empty()) return false;
    auto& value = values->back();
    value.append(" ").append(trim_ows(line));
    if (bare_cr) clean_value(value);
    return true;
  }
  std::string_view name, value;
  if (!split_field_line(line, name, value) || name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  if (bare_cr) {
    std::string cleaned(value);
    clean_value(cleaned);
    fields.add(name, trim_ows(cleaned));
  } else {
    fields.add(name, value);
  }
  last_name.assign(name);
  return true;
}

AnswerHeadError parse_answer_fields(std::string_view rest, HeaderMap& out) {
  // One line a field at most: the map is sized once.
  out.reserve(out.size() + static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  std::string last_name;
  while (!rest.empty()) {
    auto line = next_line(rest);
    if (line.empty()) continue;
    if (!add_answer_field_line(line, out, last_name)) return AnswerHeadError::malformed_field;
  }
  return AnswerHeadError::none;
}

AnswerHeadError parse_answer_head(std::string_view head, AnswerHead& out) {
  std::string_view rest = head;
  auto line = next_line(rest);
  // "HTTP/1.1 200 OK"; the reason may be missing.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[6] != '.' || line[8] != ' ')
    return AnswerHeadError::malformed_status;
  if (line[5] < '0' || line[5] > '9' || line[7] < '0' || line[7] > '9') return AnswerHeadError::malformed_status;
  out.proto_major = line[5] - '0';
  out.proto_minor = line[7] - '0';
  auto code = line.substr(9, 3);
  if (line.size() > 12 && line[12] != ' ') return AnswerHeadError::malformed_status;
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return AnswerHeadError::malformed_status;
    status = status * 10 + (c - '0');
  }
  if (status < 100) return AnswerHeadError::malformed_status;
  out.status = status;
  out.reason.assign(line.size() > 13 ? line.substr(13) : std::string_view());
  // The reason reaches the client on a protocol switch.
  if (!clean_value(out.reason)) return AnswerHeadError::malformed_status;
  return parse_answer_fields(rest, out.header);
}

}  // namespace dorn::http
