// The HTTP/1 codec that the listeners and the back-end clients share: the
// request-head and answer-head parsers, the body decoder fed in pieces of
// every size, and the field helpers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http/answer_head.h"
#include "platform/http/body_decoder.h"
#include "platform/http/chunked.h"
#include "platform/http/fields.h"
#include "platform/http/request_head.h"

namespace dorn::http {
namespace {

using namespace std::string_literals;
using Values = std::vector<std::string>;
using E = RequestHeadError;

// ---- request heads ----

struct RequestCase {
  const char* name;
  std::string head;
  E error;
  // Checked when error is none.
  std::optional<std::uint64_t> length = 0;
  bool chunked = false;
  bool close = false;
};

TEST(RequestHead, AcceptanceAndFraming) {
  const RequestCase cases[] = {
      {"plain GET", "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", E::none},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", E::none},
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", E::none, 12},
      {"the same length twice", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length:  03 \r\n\r\n",
       E::none, 3},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", E::bad_request},
      {"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n", E::bad_request},
      {"length past 64 bits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n",
       E::bad_request},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n", E::none, std::nullopt, true},
      {"chunked beside a length closes",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", E::none,
       std::nullopt, true, true},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       E::unsupported_transfer_encoding},
      {"two codings", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       E::unsupported_transfer_encoding},
      {"HTTP/1.0 coding dropped, closes", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", E::none, 0, false,
       true},
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", E::missing_host},
      {"no Host on 1.0", "GET / HTTP/1.0\r\n\r\n", E::none, 0, false, true},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", E::bad_request},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::malformed_host},
      {"bad name", "GET / HTTP/1.1\r\nHost: x\r\nA(b: c\r\n\r\n", E::invalid_header_name},
      {"bad value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x01\r\n\r\n", E::invalid_header_value},
      {"framing before the name", "GET / HTTP/1.1\r\nA(b: c\r\nTransfer-Encoding: x\r\n\r\n",
       E::unsupported_transfer_encoding},
      {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", E::bad_request},
      {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nAb\r\n\r\n", E::bad_request},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", E::unsupported_version},
      {"version text", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", E::bad_request},
      {"method not a token", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", E::bad_request},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", E::bad_request},
      {"preface", "PRI * HTTP/2.0\r\n\r\n", E::none, 0, false, true},
      {"close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n", E::none, 0, false, true},
  };
  for (const auto& c : cases) {
    RequestHead head;
    RequestHeadInfo info;
    EXPECT_EQ(parse_request_head(c.head, head, info), c.error) << c.name;
    if (c.error != E::none) continue;
    EXPECT_EQ(head.content_length, c.length) << c.name;
    EXPECT_EQ(info.chunked, c.chunked) << c.name;
    EXPECT_EQ(info.close, c.close) << c.name;
    // One framing only: the fields that framed it are gone or single.
    EXPECT_FALSE(head.header.contains("Transfer-Encoding")) << c.name;
    EXPECT_FALSE(head.header.contains("Host")) << c.name;
    if (const auto* cl = head.header.values("Content-Length")) {
      EXPECT_EQ(cl->size(), 1u) << c.name;
    }
  }
}

TEST(RequestHead, TargetHostAndFlags) {
  RequestHead h;
  RequestHeadInfo info;
  ASSERT_EQ(parse_request_head("GET http://example.com:8/a%2Fb?x=1;y HTTP/1.1\r\nHost: other\r\n"
                               "Expect: 100-continue\r\n\r\n",
                               h, info),
            E::none);
  EXPECT_EQ(h.host, "example.com:8");
  EXPECT_EQ(h.path, "/a/b");
  EXPECT_EQ(h.raw_path, "/a%2Fb");
  EXPECT_EQ(h.raw_query, "x=1;y");
  EXPECT_TRUE(info.expect_continue);

  RequestHead q;
  ASSERT_EQ(parse_request_head("OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", q, info), E::none);
  EXPECT_TRUE(info.options_star);
  EXPECT_TRUE(info.keep_alive_10);
  RequestHead lone;
  ASSERT_EQ(parse_request_head("GET /p? HTTP/1.1\r\nHost: x\r\n\r\n", lone, info), E::none);
  EXPECT_TRUE(lone.force_query);
}

TEST(RequestHead, EndFoundAcrossPieces) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\nNEXT";
  for (std::size_t cut = 0; cut <= head.size(); ++cut) {
    std::size_t found = find_head_end(std::string_view(head).substr(0, cut));
    if (found == 0) found = find_head_end(head, cut);
    EXPECT_EQ(found, head.size() - 4) << cut;
  }
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\nHost: x\n\nrest"), 24u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
}

// ---- answer heads ----

TEST(AnswerHead, StatusLineAndFields) {
  struct Case {
    std::string head;
    AnswerHeadError error;
    int status = 0;
    const char* reason = "";
  };
  const Case cases[] = {
      {"HTTP/1.1 200 All Fine\r\n\r\n", AnswerHeadError::none, 200, "All Fine"},
      {"HTTP/1.0 204\n\n", AnswerHeadError::none, 204, ""},
      {"HTTP/1.1 599 Odd\rReason\r\n\r\n", AnswerHeadError::none, 599, "Odd Reason"},
      {"HTTP/1.1 20 OK\r\n\r\n", AnswerHeadError::malformed_status},
      {"HTTP/1.1 2000 OK\r\n\r\n", AnswerHeadError::malformed_status},
      {"HTTP/1.1 099 Low\r\n\r\n", AnswerHeadError::malformed_status},
      {"HTP/1.1 200 OK\r\n\r\n", AnswerHeadError::malformed_status},
      {"HTTP/1.1 abc OK\r\n\r\n", AnswerHeadError::malformed_status},
      {"HTTP/1.1 200 O\0K\r\n\r\n"s, AnswerHeadError::malformed_status},
      {"garbage", AnswerHeadError::malformed_status},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", AnswerHeadError::malformed_field},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", AnswerHeadError::malformed_field},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", AnswerHeadError::malformed_field},
      {"HTTP/1.1 200 OK\r\n folded first\r\n\r\n", AnswerHeadError::malformed_field},
      {"HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n"s, AnswerHeadError::malformed_field},
      {"HTTP/1.1 200 OK\r\nA: b\r\n c\0d\r\n\r\n"s, AnswerHeadError::malformed_field},
  };
  for (const auto& c : cases) {
    AnswerHead h;
    EXPECT_EQ(parse_answer_head(c.head, h), c.error) << c.head;
    if (c.error != AnswerHeadError::none) continue;
    EXPECT_EQ(h.status, c.status) << c.head;
    EXPECT_EQ(h.reason, c.reason) << c.head;
  }

  AnswerHead h;
  ASSERT_EQ(parse_answer_head("HTTP/1.1 200 OK\r\nx-a:  1 \r\nX-A: 2\r\nLong: one\r\n\t two \r\nCr: a\rb\r\n\r\n", h),
            AnswerHeadError::none);
  EXPECT_EQ(*h.header.values("X-A"), (Values{"1", "2"}));
  EXPECT_EQ(h.header.get("Long"), "one two");
  EXPECT_EQ(h.header.get("Cr"), "a b");
}

// ---- bodies ----

struct Decoded {
  std::string data;
  BodyError error = BodyError::none;
  bool ended = false;
  std::string rest;  // bytes left behind the body
  HeaderMap trailer;
};

// Feeds input to the decoder piece bytes at a time, as reads would bring
// it, then the end of the stream.
Decoded decode(BodyDecoder d, std::string_view input, std::size_t piece) {
  Decoded out;
  std::string buffered;
  std::size_t fed = 0;
  auto feed = [&] {
    if (fed == input.size()) return false;
    std::size_t n = std::min(piece, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
    return true;
  };
  while (true) {
    std::size_t used = 0;
    auto next = d.advance(buffered, used);
    buffered.erase(0, used);
    if (next == BodyDecoder::Next::end || next == BodyDecoder::Next::failed) break;
    if (next == BodyDecoder::Next::data && !buffered.empty()) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffered.size(), d.data_due()));
      out.data.append(buffered, 0, n);
      buffered.erase(0, n);
      d.took(n);
      continue;
    }
    if (!feed()) d.input_ended();
  }
  out.ended = d.at_end();
  out.error = d.error();
  out.rest = buffered + std::string(input.substr(fed));
  out.trailer = d.trailer();
  return out;
}

struct BodyCase {
  const char* name;
  std::string input;
  std::string data;
  BodyError error = BodyError::none;
  std::string rest = "";
};

void check(const BodyCase& c, BodyDecoder::Framing framing, std::uint64_t length, FieldRules rules,
           std::size_t trailer_limit = 1024) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size() + 1}) {
    Decoded d = decode(BodyDecoder(framing, length, rules, trailer_limit), c.input, piece);
    EXPECT_EQ(d.error, c.error) << c.name << " in pieces of " << piece;
    EXPECT_EQ(d.ended, c.error == BodyError::none) << c.name << " in pieces of " << piece;
    if (c.error == BodyError::none) {
      EXPECT_EQ(d.data, c.data) << c.name << " in pieces of " << piece;
      EXPECT_EQ(d.rest, c.rest) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(BodyDecoder, ChunkedSizesExtensionsAndLineEnds) {
  const BodyCase cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"hex sizes, both cases", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n", "01234567890123456789a"},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello"},
      {"extensions", "5;name=value;q=\"a \\\" b\"\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"bare LF everywhere", "5\nhello\n0\n\n", "hello"},
      {"next request behind", "1\r\na\r\n0\r\n\r\nGET /", "a", BodyError::none, "GET /"},
      {"size past 64 bits", "10000000000000000\r\n", "", BodyError::bad_chunk},
      {"no size", "\r\nhello\r\n", "", BodyError::bad_chunk},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", "", BodyError::bad_chunk},
      {"bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", "", BodyError::bad_chunk},
      {"extension without a name", "5;=v\r\nhello\r\n0\r\n\r\n", "", BodyError::bad_chunk},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "", BodyError::bad_chunk},
      {"CR without LF after data", "5\r\nhello\r0\r\n\r\n", "", BodyError::bad_chunk},
      {"size line past the limit", "5;" + std::string(5000, 'x') + "\r\n", "", BodyError::bad_chunk},
      {"ends inside a chunk", "5\r\nhel", "", BodyError::unexpected_eof},
      {"ends before the trailer", "5\r\nhello\r\n0\r\n", "", BodyError::unexpected_eof},
  };
  for (const auto& c : cases) check(c, BodyDecoder::Framing::chunked, 0, FieldRules::request);
}

TEST(BodyDecoder, TrailersUnderEachSidesRules) {
  const std::string folded = "0\r\nA: one\r\n two\r\n\r\n";
  // A request's trailer is read as strictly as its head; an answer's as
  // leniently as an answer head.
  Decoded req = decode(BodyDecoder(BodyDecoder::Framing::chunked, 0, FieldRules::request, 1024), folded, 1);
  EXPECT_EQ(req.error, BodyError::malformed_trailer);
  Decoded ans = decode(BodyDecoder(BodyDecoder::Framing::chunked, 0, FieldRules::answer, 1024), folded, 1);
  ASSERT_TRUE(ans.ended);
  EXPECT_EQ(ans.trailer.get("A"), "one two");

  Decoded kept = decode(BodyDecoder(BodyDecoder::Framing::chunked, 0, FieldRules::request, 1024),
                        "1\r\nx\r\n0\r\nx-sum: 1\r\nBad: a\x01 b\r\nX-Sum: 2\r\n\r\n", 2);
  ASSERT_TRUE(kept.ended);
  EXPECT_EQ(*kept.trailer.values("X-Sum"), (Values{"1", "2"}));
  EXPECT_FALSE(kept.trailer.contains("Bad"));  // a control byte: left out, not refused

  for (auto rules : {FieldRules::request, FieldRules::answer}) {
    Decoded no_colon = decode(BodyDecoder(BodyDecoder::Framing::chunked, 0, rules, 1024), "0\r\nnope\r\n\r\n", 1);
    EXPECT_EQ(no_colon.error, BodyError::malformed_trailer);
    // The limit counts the trailer's bytes with their line ends.
    const std::string trailer = "0\r\nA: 12345\r\n\r\n";  // 12 bytes after the last chunk
    EXPECT_TRUE(decode(BodyDecoder(BodyDecoder::Framing::chunked, 0, rules, 12), trailer, 1).ended);
    EXPECT_EQ(decode(BodyDecoder(BodyDecoder::Framing::chunked, 0, rules, 11), trailer, 1).error,
              BodyError::trailer_too_long);
    EXPECT_EQ(decode(BodyDecoder(BodyDecoder::Framing::chunked, 0, rules, 11), trailer, 100).error,
              BodyError::trailer_too_long);
  }
}

TEST(BodyDecoder, LengthUntilCloseAndNone) {
  check({"whole length", "hello, next", "hello", BodyError::none, ", next"}, BodyDecoder::Framing::length, 5,
        FieldRules::request);
  check({"short", "hel", "", BodyError::unexpected_eof}, BodyDecoder::Framing::length, 5, FieldRules::request);
  check({"until close", "everything\r\n0\r\n", "everything\r\n0\r\n"}, BodyDecoder::Framing::until_close, 0,
        FieldRules::answer);
  check({"none", "GET / HTTP/1.1", "", BodyError::none, "GET / HTTP/1.1"}, BodyDecoder::Framing::none, 0,
        FieldRules::request);
  // A declared length of zero has no body to wait for.
  EXPECT_TRUE(BodyDecoder(BodyDecoder::Framing::length, 0, FieldRules::request, 0).at_end());
}

// ---- fields ----

TEST(Fields, ListsLengthsAndLines) {
  const Values connection{"keep-alive, ,X-Trace", "\tupgrade "};
  std::vector<std::string> seen;
  for_each_list_element(&connection, [&](std::string_view e) { seen.emplace_back(e); });
  EXPECT_EQ(seen, (Values{"keep-alive", "X-Trace", "upgrade"}));
  const Values trailer{"x-b, X-A", "x-b"};
  EXPECT_EQ(list_names(&trailer), (Values{"X-B", "X-A", "X-B"}));
  EXPECT_TRUE(list_names(nullptr).empty());

  const std::pair<Values, std::optional<std::uint64_t>> lengths[] = {
      {{"0"}, 0},
      {{" 42 "}, 42},
      {{"5", "05"}, 5},
      {{"18446744073709551615"}, UINT64_MAX},
      {{"18446744073709551616"}, std::nullopt},
      {{"5", "6"}, std::nullopt},
      {{"5, 5"}, std::nullopt},
      {{""}, std::nullopt},
      {{"-1"}, std::nullopt},
      {{"0x10"}, std::nullopt},
  };
  for (const auto& [values, n] : lengths) EXPECT_EQ(parse_content_length(values), n) << values.front();

  std::string out;
  append_field_line(out, "X-A", "one\r\ntwo");
  EXPECT_EQ(out, "X-A: one  two\r\n");
  EXPECT_EQ(ChunkSizeLine(0).text(), "0\r\n");
  EXPECT_EQ(ChunkSizeLine(0x1a2b).text(), "1a2b\r\n");
  EXPECT_EQ(ChunkSizeLine(UINT64_MAX).text(), "ffffffffffffffff\r\n");
  std::string last;
  append_last_chunk(last, [](auto emit) { emit("X-Sum", "1"); });
  EXPECT_EQ(last, "0\r\nX-Sum: 1\r\n\r\n");
}

}  // namespace
}  // namespace dorn::http
