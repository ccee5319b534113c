// Text forms used in log lines and status messages.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace dorn::log {

// The %q form: the text in double quotes, with backslash escapes for quotes,
// backslashes and characters that cannot be shown (\a \b \f \n \r \t \v,
// \xHH for other control bytes and bytes that are not valid UTF-8,
// \uHHHH / \UHHHHHHHH for unprintable code points).
std::string quote(std::string_view text);

// Text that came from outside (a client, a back-end) as it goes into a log
// line: the escapes of quote for line breaks, the other control bytes,
// bytes that are not valid UTF-8 and unprintable code points, so that it
// can neither end the line nor pass for one of the daemon's own; printable
// text, valid UTF-8, quotes and backslashes included, stays as it is, and
// no quotes are added. Text that needs no escape comes back as it is.
std::string escape(std::string_view text);

// For a log line's format: {} writes escape(text), without a copy when the
// text needs no escape.
struct Escaped {
  std::string_view text;
};
inline Escaped escaped(std::string_view text) { return {text}; }

}  // namespace dorn::log

template <>
struct fmt::formatter<dorn::log::Escaped> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const dorn::log::Escaped& e, fmt::format_context& ctx) const;
};
