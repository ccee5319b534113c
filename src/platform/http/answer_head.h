// The head of an HTTP/1 answer as a client reads it (RFC 9112 sections 4
// and 5): the status line and the field lines, with the obsolete forms an
// answer may still carry.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/header_map.h"

namespace dorn::http {

struct AnswerHead {
  int proto_major = 1;
  int proto_minor = 1;
  int status = 0;
  std::string reason;
  HeaderMap header;
};

enum class AnswerHeadError {
  none,
  // The status line is not "HTTP/x.y NNN reason" (the reason may be
  // missing), or its reason holds a NUL.
  malformed_status,
  // A field line is not "name: value" with a token name, or holds a NUL.
  malformed_field,
};

// Adds one field line of an answer's head or trailer to fields. A folded
// continuation line (leading blank or tab) joins the value before it, so
// last_name names the field the previous line added. A bare CR inside a
// value, which a client that writes the fields out as lines again could
// take for a line end, becomes a blank (RFC 9110 section 5.5); a NUL has
// no safe form and makes the line malformed (false).
bool add_answer_field_line(std::string_view line, HeaderMap& fields, std::string& last_name);

// Parses the field lines (line ends CRLF or LF; empty lines skipped) into out.
AnswerHeadError parse_answer_fields(std::string_view lines, HeaderMap& out);

// Parses a complete answer head: the status line and the field lines, up
// to its empty line (which may be included).
AnswerHeadError parse_answer_head(std::string_view head, AnswerHead& out);

}  // namespace dorn::http
