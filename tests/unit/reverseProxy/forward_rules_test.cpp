/*
 * Checks the rules that turn a client's request into the one sent to the back-end. The first tests
 * take the rules singly: joining paths and queries, dropping connection-bound fields, detecting
 * upgrades, extending X-Forwarded-For and escaping paths. The RequestHead tests then fill an
 * OutgoingRequest from base(), change what the case is about and compare the text that
 * format_request_head writes. Those comparisons are mostly of the complete head, so a change in
 * field order or spacing fails them as well.
 */
#include <gtest/gtest.h>

#include "platform/http/path.h"
#include "reverseProxy/backend_request.h"
#include "reverseProxy/forward_rules.h"

namespace dorn::reverseProxy {
namespace {

// Adds the pairs one by one, so a name listed twice becomes two values of one field, as with
// Connection below.
http::HeaderMap fields(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::HeaderMap h;
  for (auto& [n, v] : list) h.add(n, v);
  return h;
}

TEST(ForwardRules, PathAndQueryJoin) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"", "/a/b", "/a/b"}, {"", "a", "/a"},        {"", "", "/"},          {"/base/", "/x", "/base/x"},
      {"/base", "x", "/base/x"}, {"/base", "/x", "/base/x"}, {"/base/", "x", "/base/x"},
  };
  // Exactly one slash ends up at the joint, whether both sides, one or neither brings it: "/base/"
  // and "/x" give "/base/x", and so do "/base" and "x". Two empty parts still give "/".
  for (const auto& c : cases) EXPECT_EQ(join_path(c.a, c.b), c.want) << c.a << " + " << c.b;

  EXPECT_EQ(join_query("", "x=1"), "x=1");
  EXPECT_EQ(join_query("a=1", ""), "a=1");
  EXPECT_EQ(join_query("a=1", "x=1"), "a=1&x=1");
  EXPECT_EQ(join_query("", ""), "");
}

TEST(ForwardRules, ConnectionNamedAndHopByHopFieldsGo) {
  // X-Trace is an ordinary field and goes just because the first Connection value names it. The
  // second value has a tab and empty list elements, which must not upset the parsing. Of all the
  // fields, X-Keep alone may remain.
  auto h = fields({{"Connection", "close, X-Trace"},
                   {"Connection", " keep-alive\t,, "},
                   {"Keep-Alive", "timeout=5"},
                   {"X-Trace", "1"},
                   {"Proxy-Authorization", "Basic x"},
                   {"Te", "trailers"},
                   {"Trailer", "X-Sum"},
                   {"Transfer-Encoding", "chunked"},
                   {"Upgrade", "websocket"},
                   {"Proxy-Connection", "keep-alive"},
                   {"Proxy-Authenticate", "x"},
                   {"X-Keep", "yes"}});
  remove_hop_by_hop(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.get("X-Keep"), "yes");

  // A field named in Connection with CR/LF around it still goes.
  auto g = fields({{"Connection", "\r\nX-A\r\n"}, {"X-A", "1"}, {"X-B", "2"}});
  remove_hop_by_hop(g);
  EXPECT_FALSE(g.contains("X-A"));
  EXPECT_TRUE(g.contains("X-B"));
}

TEST(ForwardRules, UpgradeProtocolAndTokenTest) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> f;
    const char* want;
  } cases[] = {
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}, "websocket"},
      {{{"Connection", "UPGRADE"}, {"Upgrade", "WebSocket, h2c"}, {"Upgrade", "x"}}, "WebSocket, h2c"},
      {{{"Connection", "keep-alive"}, {"Connection", " upgrade\t"}, {"Upgrade", "h2c"}}, "h2c"},
      {{{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, ""},
      {{{"Upgrade", "websocket"}}, ""},
      {{{"Connection", "upgrade"}}, ""},
  };
  // The upgrade token is matched whole and in any letter case, in any of the Connection values, so
  // "upgraded" does not count. The result is the first Upgrade value as it stands: "WebSocket,
  // h2c" is neither split nor lower-cased, and the second value "x" is left out.
  for (const auto& c : cases) {
    http::HeaderMap h;
    for (auto& [n, v] : c.f) h.add(n, v);
    EXPECT_EQ(upgrade_protocol(h), c.want);
  }
  // Printable means the bytes from space to "~" (0x20 to 0x7e); DEL, tab and the bytes of a
  // non-ASCII letter are refused, while an empty text passes.
  EXPECT_TRUE(printable(""));
  EXPECT_TRUE(printable("web socket~"));
  EXPECT_FALSE(printable("web\tsocket"));
  EXPECT_FALSE(printable("w\xc3\xa9"));
  EXPECT_FALSE(printable("a\x7f"));
}

TEST(ForwardRules, ForwardedForFolding) {
  struct Case {
    std::vector<const char*> prior;
    const char* remote;
    const char* want;  // null: field untouched/absent
  } cases[] = {
      {{}, "10.0.0.5:1234", "10.0.0.5"},
      {{"1.2.3.4"}, "10.0.0.5:1234", "1.2.3.4, 10.0.0.5"},
      {{"1.2.3.4", "5.6.7.8"}, "10.0.0.5:1", "1.2.3.4, 5.6.7.8, 10.0.0.5"},
      {{}, "[::1]:443", "::1"},
      {{}, "[fe80::1%eth0]:80", "fe80::1%eth0"},
      {{}, "no-port", nullptr},
      {{"1.2.3.4"}, "::1", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    for (auto v : c.prior) h.add("x-forwarded-for", v);
    add_forwarded_for(h, c.remote);
    if (c.want) {
      ASSERT_NE(h.values("X-Forwarded-For"), nullptr) << c.remote;
      // Earlier values are folded into one: two prior values and the new address leave a single
      // comma-separated value, in order of arrival.
      EXPECT_EQ(h.values("X-Forwarded-For")->size(), 1u);
      EXPECT_EQ(h.get("X-Forwarded-For"), c.want);
    } else {
      EXPECT_FALSE(h.contains("X-Forwarded-For")) << c.remote;
    }
  }
}

TEST(ForwardRules, PathEscaping) {
  // The two UTF-8 bytes of "ü" are escaped separately. A "%" in the input is escaped too, so text
  // that is already escaped must not be passed in, or "%20" would become "%2520".
  EXPECT_EQ(http::escape_path("/a b/ü"), "/a%20b/%C3%BC");
  EXPECT_EQ(http::escape_path("/a?b#c%"), "/a%3Fb%23c%25");
  EXPECT_EQ(http::escape_path("/-_.~$&+,/:;=@"), "/-_.~$&+,/:;=@");
}

// The host and the target address differ on purpose, so the Host line shows which of the two was
// used.
OutgoingRequest base(const char* method) {
  OutgoingRequest r;
  r.method = method;
  r.path = "/a/b";
  r.host = "example.test:3000";
  r.target_address = ":33332";
  return r;
}

// Stands for a body that is present but ends at the first read. It holds no state, so the tests
// can share one object through a plain pointer.
struct NoBody final : Body {
  awaitable<std::size_t> read_some(boost::asio::mutable_buffer, error_code& ec) override {
    ec = boost::asio::error::eof;
    co_return 0;
  }
} no_body;

// Fields are added out of order to show that Host and User-Agent come first and the others follow
// by name. CR and LF in a value each become a space, hence the two spaces in "two  lines"; left
// in, they would start a new header line. The client's Trailer field is not copied.
TEST(RequestHead, WritingOrder) {
  auto r = base("GET");
  r.raw_query = "x=1";
  r.header.add("Zeta", "z");
  r.header.add("User-Agent", "ua/1");
  r.header.add("accept", "*/*");
  r.header.add("X-Multi", "1");
  r.header.add("X-Multi", "two\r\nlines");
  r.header.add("Trailer", "X-Never");
  std::string out;
  bool gz = false;
  format_request_head(r, out, gz);
  // The flag says that the head asks for gzip by itself, not because the client did.
  EXPECT_TRUE(gz);
  EXPECT_EQ(out,
            "GET /a/b?x=1 HTTP/1.1\r\n"
            "Host: example.test:3000\r\n"
            "User-Agent: ua/1\r\n"
            "Accept: */*\r\n"
            "X-Multi: 1\r\n"
            "X-Multi: two  lines\r\n"
            "Zeta: z\r\n"
            "Accept-Encoding: gzip\r\n\r\n");
}

TEST(RequestHead, TargetFramingAndCompression) {
  struct Case {
    const char* method;
    const char* raw_path;
    bool force_query;
    bool body;
    std::optional<std::uint64_t> length;
    std::vector<std::pair<const char*, const char*>> extra;
    bool http10_no_host;
    const char* want;
  } cases[] = {
      // escaped path kept, lone "?" kept, empty User-Agent writes no line
      {"GET", "/a%2Fb", true, false, {}, {{"User-Agent", ""}}, false,
       "GET /a%2Fb? HTTP/1.1\r\nHost: example.test:3000\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"POST", "", false, false, {}, {}, false,
       "POST /a/b HTTP/1.1\r\nHost: example.test:3000\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"PUT", "", false, true, 5, {}, false,
       "PUT /a/b HTTP/1.1\r\nHost: example.test:3000\r\nContent-Length: 5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"POST", "", false, true, std::nullopt, {}, false,
       "POST /a/b HTTP/1.1\r\nHost: example.test:3000\r\nTransfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n"},
      // Range, HEAD and a client's own Accept-Encoding: nothing added
      {"GET", "", false, false, {}, {{"Range", "bytes=0-1"}}, false,
       "GET /a/b HTTP/1.1\r\nHost: example.test:3000\r\nRange: bytes=0-1\r\n\r\n"},
      {"HEAD", "", false, false, {}, {}, false, "HEAD /a/b HTTP/1.1\r\nHost: example.test:3000\r\n\r\n"},
      {"GET", "", false, false, {}, {{"Accept-Encoding", "br"}}, false,
       "GET /a/b HTTP/1.1\r\nHost: example.test:3000\r\nAccept-Encoding: br\r\n\r\n"},
      // HTTP/1.0 without Host: the back-end's address
      {"GET", "", false, false, {}, {{"Accept-Encoding", "identity"}}, true,
       "GET /a/b HTTP/1.1\r\nHost: :33332\r\nAccept-Encoding: identity\r\n\r\n"},
  };
  // An empty raw_path falls back to the path from base(). The presence of a body and its length
  // choose the framing: a length of 5 gives Content-Length, no length gives chunked, and a POST
  // without a body still announces length 0, which GET and HEAD do not.
  for (const auto& c : cases) {
    auto r = base(c.method);
    r.raw_path = c.raw_path;
    r.force_query = c.force_query;
    if (c.body) {
      // The pointer alone marks a body as present; the length is set with it, and nullopt stands
      // for unknown.
      r.body = &no_body;
      r.content_length = c.length;
    }
    for (auto& [n, v] : c.extra) r.header.add(n, v);
    if (c.http10_no_host) r.host.clear();
    std::string out;
    bool gz;
    format_request_head(r, out, gz);
    EXPECT_EQ(out, c.want);
  }
}

// A body without a set length is sent chunked, which is the framing that can carry trailers. The
// names are given unsorted to show the sorting, and the client's own Accept-Encoding keeps the
// gzip flag false.
TEST(RequestHead, ChunkedBodyAnnouncesClientTrailersSorted) {
  auto r = base("POST");
  r.body = &no_body;
  r.trailer_names = {"X-Zed", "X-Alpha"};
  r.header.add("Accept-Encoding", "gzip");
  std::string out;
  bool gz;
  format_request_head(r, out, gz);
  EXPECT_FALSE(gz);
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\nTrailer: X-Alpha,X-Zed\r\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace dorn::reverseProxy
