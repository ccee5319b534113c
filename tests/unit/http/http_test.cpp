#include <gtest/gtest.h>

#include <string>

#include "platform/http/chunked.h"
#include "platform/http/date.h"
#include "platform/http/header_map.h"
#include "platform/http/path.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"
#include "platform/http/validate.h"

namespace dorn::http {
namespace {

using namespace std::string_literals;

// Letters are raised at the start and after a dash, and lowered elsewhere. In "1st-try" the
// leading digit takes the first place, so "st" stays low.
TEST(CanonicalName, FirstLetterAndLettersAfterDashUpper) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-forwarded-for", "X-Forwarded-For"}, {"CONTENT-LENGTH", "Content-Length"}, {"te", "Te"},
      {"www-authenticate", "Www-Authenticate"}, {"x--y", "X--Y"}, {"1st-try", "1st-Try"},
      {"bad name", "bad name"},  // not a token: unchanged
  };
  for (auto [in, out] : cases) EXPECT_EQ(canonical_name(in), out) << in;
  HeaderMap m;
  m.add("content-type", "a");
  m.add("Content-TYPE", "b");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->name, "Content-Type");
  EXPECT_EQ(*m.values("CONTENT-type"), (std::vector<std::string>{"a", "b"}));
}

// Judges bytes, not structure: empty text and "%65xample" pass. Slash, "@", "?" and "#" fail, as
// they would end or split the host part of a URL.
TEST(HostValidation, OnlyHostAndPortBytes) {
  for (const char* ok : {"", "example.com", "example.com:8080", "[::1]:443", "a_b-c~d", "xn--bcher-kva.example",
                         "%65xample", "!$&'()*+,;="})
    EXPECT_TRUE(is_valid_host(ok)) << ok;
  for (std::string bad : {"a b"s, "a/b"s, "a\tb"s, "a<b"s, "a\"b"s, "h\xC3\xA9"s, "a\\b"s, "a@b"s, "a?b"s, "a#b"s})
    EXPECT_FALSE(is_valid_host(bad)) << bad;
}

TEST(FieldRules, TokensAndValues) {
  EXPECT_TRUE(is_token("X-Custom_1.!#$%&'*+^`|~"));
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token("a b"));
  EXPECT_FALSE(is_token("a:b"));
  EXPECT_FALSE(is_token("a\"b"));
  // Tab and bytes from 0x80 up are allowed in a value; CR, LF, DEL and NUL are not.
  EXPECT_TRUE(is_valid_field_value("text with\ttab and \x80\xFF obs-text"));
  EXPECT_FALSE(is_valid_field_value("a\rb"));
  EXPECT_FALSE(is_valid_field_value("a\nb"));
  EXPECT_FALSE(is_valid_field_value("a\x7F"));
  EXPECT_FALSE(is_valid_field_value("a\0b"s));
}

TEST(ChunkSizeLine, SizeAndWellFormedExtensionsOnly) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"fF", 255},
      {"0000000000000000000a", 10},
      {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt},  // one bit too many
      {"a;x", 10},
      {"a \t;\tx\t=\t\"v \\\" ;\" ; y=z", 10},
      {"a;x=\"\"", 10},
      {"", std::nullopt},
      {";x", std::nullopt},
      {"a;x=\"\\\"", std::nullopt},  // the quote escaped, none to close
      {"a;x=\"\r\"", std::nullopt},
      {"a;x\0"s, std::nullopt},
      {"a;x=y=z", std::nullopt},
      {"a;;x", std::nullopt},
  };
  for (const auto& [line, size] : cases) EXPECT_EQ(parse_chunk_size_line(line), size) << line;
}

// A code without a standard phrase repeats itself as text. Padding to three digits applies to the
// front alone: 42 gives "042 status code 42".
TEST(StatusLine, StandardPhraseOrCodeText) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {431, "431 Request Header Fields Too Large"},
      {505, "505 HTTP Version Not Supported"},
      {599, "599 status code 599"},
      {299, "299 status code 299"},
      {42, "042 status code 42"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(status_line_text(code), text) << code;
  // Answers with 204 or 304 end with their head; a body sent after one would be read as the start
  // of the next answer.
  EXPECT_FALSE(body_allowed_for_status(101));
  EXPECT_FALSE(body_allowed_for_status(204));
  EXPECT_FALSE(body_allowed_for_status(304));
  EXPECT_TRUE(body_allowed_for_status(200));
}

// Takes seconds since 1970 and prints UTC, whatever the local time zone. The third value is a leap
// day in a century year.
TEST(ImfFixdate, Rfc7231Form) {
  EXPECT_EQ(imf_fixdate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(imf_fixdate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(imf_fixdate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Names have three letters and numbers are zero-padded, so the length is the same at any moment.
  EXPECT_EQ(imf_fixdate_now().size(), 29u);
}

// HTML tags match without case, after leading blanks, and need a closing byte behind the name.
// RIFF files are told apart by the four letters after the size field. Empty data counts as text.
TEST(Sniff, Signatures) {
  // Split literals such as "\x00" "asm" must stay split: joined, the hex escape would take the "a"
  // as another digit.
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world", "text/plain; charset=utf-8"},
      {"<html><body>", "text/html; charset=utf-8"},
      {" \t\n<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"\xFF\xFEx", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\nrest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BMxxxx", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF....", "font/woff"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01"s, "application/wasm"},
      {"\x00\x01\x02\x03"s, "application/octet-stream"},
      {"text then \x1B escape is still text", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(sniff_content_type(data), type) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(sniff_content_type(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
}

TEST(PathEscaping, RoundTripAndStandardForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"},
      {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/$&+,:;=@-._~", "/$&+,:;=@-._~"},
      {"/(x)!*'", "/%28x%29%21%2A%27"},
      {"/\xC3\xA9", "/%C3%A9"},
  };
  for (auto [plain, escaped] : cases) {
    EXPECT_EQ(escape_path(plain), escaped) << plain;
    // The fallback makes a failed decode show up as a mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(unescape_path(escaped).value_or("<bad>"), plain) << escaped;
  }
  // Lower-case hex is read too. Decoding loses the difference between "%2f" and a real slash, so
  // escaping the result gives "/a/b".
  EXPECT_EQ(unescape_path("/a%2fb").value_or("<bad>"), "/a/b");
  // Plus stands for a space in form-encoded queries, not in paths.
  EXPECT_EQ(unescape_path("/a+b").value_or("<bad>"), "/a+b");
  for (const char* bad : {"/%", "/%2", "/%zz", "/%2g"}) EXPECT_FALSE(unescape_path(bad)) << bad;
}

}  // namespace
}  // namespace dorn::http
