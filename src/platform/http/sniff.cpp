/*
 * Guesses a content type by trying byte patterns in a fixed order; the first match wins. Markup is
 * looked for behind leading white space, while signatures must stand at their exact offsets. What
 * matches nothing, empty data included, is called text unless a binary control byte turns up. The
 * result views a string literal, so it outlives the data.
 */
#include "platform/http/sniff.h"

#include <array>
#include <cstdint>

namespace dorn::http {
namespace {

bool whitespace_byte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

std::string_view skip_whitespace(std::string_view d) {
  while (!d.empty() && whitespace_byte(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
  return d;
}

// An HTML start pattern: matched without regard to ASCII letter case and
// followed by a tag-terminating byte (blank or ">").
bool html_match(std::string_view d, std::string_view pattern) {
  // One byte more than the pattern is needed, for the terminator. That byte also keeps "<B" from
  // matching "<body>", so the order of the patterns does not matter.
  if (d.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    // Clearing bit 0x20 makes "h" (0x68) into "H" (0x48). Done only at letters, since it would
    // also change "<" and "!"; patterns must therefore be in upper case.
    if (p >= 'A' && p <= 'Z') c &= 0xDF;
    if (c != p) return false;
  }
  char t = d[pattern.size()];
  return t == ' ' || t == '>';
}

bool prefix(std::string_view d, std::string_view pattern) { return d.substr(0, pattern.size()) == pattern; }

// pattern bytes compared under mask; mask 0 bytes are wildcards.
bool masked(std::string_view d, std::string_view pattern, std::string_view mask) {
  // The mask must be at least as long as the pattern, and the pattern must hold 0 wherever the
  // mask does, or nothing could match.
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

std::uint32_t be32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t box = be32(d, 0);
  // The box must fit in the bytes at hand, which keeps the brand reads below in range. A box of 24
  // has its brands looked up at offsets 8, 16 and 20.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Escape (0x1B) and bytes from 0x7F up are left out along with the white space, so UTF-8 text
// without a byte order mark stays text.
bool binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

constexpr std::array<std::string_view, 17> html_patterns = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

struct Exact {
  std::string_view pattern;
  std::string_view type;
};

using namespace std::string_view_literals;

}  // namespace

std::string_view sniff_content_type(std::string_view data) {
  std::string_view d = data.substr(0, sniff_length);

  std::string_view text = skip_whitespace(d);
  for (auto p : html_patterns)
    if (html_match(text, p)) return "text/html; charset=utf-8";
  if (prefix(text, "<?xml")) return "text/xml; charset=utf-8";

  if (prefix(d, "%PDF-")) return "application/pdf";
  if (prefix(d, "%!PS-Adobe-")) return "application/postscript";

  // Byte order marks.
  if (prefix(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  // Must come before the binary test at the end: ASCII letters in UTF-16 carry zero bytes, which
  // count as binary.
  if (prefix(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (prefix(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Four bytes of container name, four that may hold anything, six of form type. Patterns with a
  // four-letter form use the first 12.
  static constexpr std::string_view riff_mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;
  // The sv suffix keeps the zero bytes; without it the icon patterns would be empty and match
  // everything.
  static constexpr Exact images[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"}, {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},                     {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},                 {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"}};
  // The WebP test sits between the first five entries and the rest; a new entry before PNG shifts
  // the bounds of both loops.
  for (std::size_t i = 0; i < 5; ++i)
    if (prefix(d, images[i].pattern)) return images[i].type;
  if (masked(d, "RIFF\x00\x00\x00\x00WEBPVP"sv, riff_mask)) return "image/webp";
  for (std::size_t i = 5; i < std::size(images); ++i)
    if (prefix(d, images[i].pattern)) return images[i].type;

  // The literal is split because "A" is a hex digit and would be read as part of the escape before
  // it.
  if (masked(d, "FORM\x00\x00\x00\x00" "AIFF"sv, riff_mask.substr(0, 12))) return "audio/aiff";
  if (prefix(d, "ID3")) return "audio/mpeg";
  if (prefix(d, "OggS\x00"sv)) return "application/ogg";
  if (prefix(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked(d, "RIFF\x00\x00\x00\x00" "AVI "sv, riff_mask.substr(0, 12))) return "video/avi";
  if (masked(d, "RIFF\x00\x00\x00\x00WAVE"sv, riff_mask.substr(0, 12))) return "audio/wave";
  if (mp4(d)) return "video/mp4";
  if (prefix(d, "\x1A\x45\xDF\xA3")) return "video/webm";

  // Embedded OpenType: "LP" at offset 34, the bytes before it arbitrary.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static constexpr Exact rest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00" "asm"sv, "application/wasm"}};
  for (const auto& e : rest)
    if (prefix(d, e.pattern)) return e.type;

  for (unsigned char c : d)
    if (binary_byte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace dorn::http
