// The JSON encoder of the interface listing: any bytes in the names and
// addresses must come out as one valid JSON text of plain ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <cctype>

#include "network/json.h"

using namespace dorn::network;

namespace {

// A strict check of the encoder's output: the array of objects it promises,
// strings with only the escapes JSON knows, no raw control bytes.
struct Checker {
  std::string_view s;
  std::size_t i = 0;
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool string() {
    if (!eat('"')) return false;
    while (i < s.size()) {
      unsigned char c = s[i++];
      if (c == '"') return true;
      if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;  // the encoder escapes these
      if (c >= 0x80 && !utf8(c)) return false;
      if (c != '\\') continue;
      if (i >= s.size()) return false;
      char e = s[i++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i)
          if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  // The rest of a multi-byte sequence: valid UTF-8 only, U+2028/9 escaped.
  bool utf8(unsigned char c) {
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (n < 0 || c > 0xF4 || i + n > s.size()) return false;
    std::uint32_t cp = c & (0x3F >> n);
    for (int k = 0; k < n; ++k) {
      unsigned char b = s[i++];
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    return !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0x2028 && cp != 0x2029;
  }
  bool member(std::string_view name) {
    return eat('"') && s.substr(i, name.size()) == name && (i += name.size(), eat('"')) && eat(':') && string();
  }
  bool listing() {
    if (s == "null") return true;
    if (!eat('[')) return false;
    if (eat(']')) return i == s.size();
    do {
      if (!eat('{') || !member("name") || !eat(',') || !member("ipAddress") || !eat(',') || !member("macAddress") ||
          !eat('}'))
        return false;
    } while (eat(','));
    return eat(']') && i == s.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Cut the input into the three texts of up to a few records.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size() && parts.size() < 9; ++i) {
    if (i == in.size() || in[i] == '\x1f') {
      parts.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  Interfaces list;
  if (!parts.empty() && parts[0] != "null") {
    list.emplace();
    for (std::size_t k = 0; k < parts.size(); k += 3) {
      INTERFACE rec;
      rec.Name = parts[k];
      if (k + 1 < parts.size()) rec.IpAddress = parts[k + 1];
      if (k + 2 < parts.size()) rec.MacAddress = parts[k + 2];
      list->push_back(std::move(rec));
    }
  }
  std::string text = encode_json(list);
  Checker check{text};
  if (!check.listing()) __builtin_trap();
  return 0;
}
