/*
 * Normalizes listed names, reduces repeated length values to one number, and appends outgoing
 * field lines to the caller's string.
 */
#include "platform/http/fields.h"

#include <charconv>

#include "platform/http/header_map.h"

namespace dorn::http {

std::vector<std::string> list_names(const std::vector<std::string>* values) {
  std::vector<std::string> out;
  for_each_list_element(values, [&](std::string_view name) { out.push_back(canonical_name(name)); });
  return out;
}

std::optional<std::uint64_t> parse_content_length(const std::vector<std::string>& values) {
  // Stays unset when there are no values, so an empty vector gives nullopt too.
  std::optional<std::uint64_t> length;
  for (std::string_view v : values) {
    v = trim_ows(v);
    // A comma inside one value fails here, so "5, 5" is refused although two separate values of 5
    // agree.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t at = out.size();
  out.append(value);
  // Starts behind the name, which is left as given; each CR or LF becomes its own blank.
  for (std::size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out.append("\r\n");
}

}  // namespace dorn::http
