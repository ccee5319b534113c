#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <regex>

#include "component/http1/http1_fixture.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

// Not a coroutine itself: it hands on the awaitable of write(), and the buffer only points at the
// caller's text. A temporary such as "got " + body is fine as long as the call is awaited in the
// same expression, which keeps the temporary alive until the write is done.
awaitable<error_code> write_text(AnswerWriter& w, std::string_view s) { return w.write(asio::buffer(s.data(), s.size())); }

awaitable<std::string> read_body(Request& req) {
  std::string out;
  char buf[1000];
  while (true) {
    error_code ec;
    std::size_t n = co_await req.body->read_some(asio::buffer(buf), ec);
    // Appended before ec is looked at, so bytes that arrive together with the end are kept. The
    // normal end of a body is reported through ec too, so this helper does not tell it from a
    // broken body.
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

TEST_F(Http1Test, ShortAnswerGetsLengthDateAndSniffedType) {
  handler_.fn = [](Request& req, AnswerWriter& w) -> awaitable<void> {
    co_await write_text(w, "<html><body>hi</body></html>");
  };
  std::string a = roundtrip("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
  // The handler never flushes, so the whole text is still held back when it returns and can be
  // counted: 6 + 6 + 2 + 7 + 7 = 28 bytes.
  EXPECT_NE(a.find("\r\nContent-Length: 28\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << a;
  EXPECT_TRUE(std::regex_search(a, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"))) << a;
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  EXPECT_EQ(body_of(a), "<html><body>hi</body></html>");
}


// Starts with the line break that ends the status line and finishes with the empty line, so it
// fits between the two. These answers carry neither Date nor Content-Length, which lets the tests
// compare them whole; the close marks the end of the text.
constexpr std::string_view error_headers = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The same text serves as status line and body: 400, "Bad Request" and "malformed Host header"
// give "HTTP/1.1 400 Bad Request: malformed Host header" and, after the headers, "400 Bad Request:
// malformed Host header".
std::string with_text(int code, std::string_view reason, std::string_view text) {
  std::string line = std::to_string(code) + " " + std::string(reason) + ": " + std::string(text);
  return "HTTP/1.1 " + line + std::string(error_headers) + line;
}

struct RejectCase {
  std::string name;
  std::string request;
  std::string answer;
};

TEST_F(Http1Test, RefusedHeadsGetTheirFixedAnswerAndTheConnectionCloses) {
  const std::string bad = "HTTP/1.1 400 Bad Request" + std::string(error_headers) + "400 Bad Request";
  const std::string te =
      "HTTP/1.1 501 Not Implemented" + std::string(error_headers) + "Unsupported transfer encoding";
  // The neighbouring cases mark the borders. Chunked named twice is refused although a single one
  // is accepted; a well-formed but unsupported version gets 505, while a lower-case "http/1.1" is
  // not taken as a version and gets the plain 400. In the "bad value" case the escape \x01 ends
  // before z because z is no hexadecimal digit.
  const std::vector<RejectCase> cases = {
      {"te gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", te},
      {"te list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", te},
      {"te twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", te},
      {"no host", "GET / HTTP/1.1\r\n\r\n", with_text(400, "Bad Request", "missing required Host header")},
      {"bad host", "GET / HTTP/1.1\r\nHost: exa<mple\r\n\r\n", with_text(400, "Bad Request", "malformed Host header")},
      {"host blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", with_text(400, "Bad Request", "malformed Host header")},
      {"bad name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n", with_text(400, "Bad Request", "invalid header name")},
      {"bad value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", with_text(400, "Bad Request", "invalid header value")},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       with_text(505, "HTTP Version Not Supported", "unsupported protocol version")},
      {"version 0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n",
       with_text(505, "HTTP Version Not Supported", "unsupported protocol version")},
      {"garbage line", "GARBAGE\r\n\r\n", bad},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", bad},
      {"bad method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"relative target", "GET foo HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", bad},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", bad},
      {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.request), c.answer) << c.name;
  }
  // A refusal is decided from the head alone, so the handler must not have been entered for any
  // case.
  EXPECT_EQ(handler_.calls, 0);
}

TEST_F(Http1Test, HeadOverTheLimitGets431AndExactlyTheLimitIsServed) {
  constexpr std::size_t limit = 1052672;
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  // The fill makes up what the rest leaves: start has 33 bytes and the closing line breaks 4, so
  // 1052672 - 37 = 1052635 letters bring the head to exactly the limit.
  std::string fits = start + std::string(limit - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), limit);
  // Cutting the last two bytes leaves X-Fill a finished line; the new field and the empty line add
  // 21, so this head is 19 bytes over.
  std::string ok = roundtrip(fits.substr(0, fits.size() - 2) + "Connection: close\r\n\r\n");
  // The added field pushes this one over; the plain one fits.
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 431 ")) << ok.substr(0, 100);

  // This request does not ask for a close, so the test reads up to the empty line; roundtrip()
  // would wait for an end that does not come.
  RawClient c(port_);
  c.send(fits);
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));

  // There is no line end after the letters, so the head is never finished: the listener has to
  // refuse on the number of bytes and not wait for the empty line.
  std::string over = start + std::string(limit, 'a');
  EXPECT_EQ(roundtrip(over), "HTTP/1.1 431 Request Header Fields Too Large" + std::string(error_headers) +
                                 "431 Request Header Fields Too Large");
  // Only the head of exactly the limit got through. No function is set in this test, so the
  // handler just returns and the listener sends an empty 200.
  EXPECT_EQ(handler_.calls, 1);
}

TEST_F(Http1Test, AcceptedVariantsReachTheHandler) {
  std::vector<std::string> seen;
  std::mutex mu;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    std::string body = co_await read_body(req);
    std::lock_guard lock(mu);
    // Each request becomes one line of text, so a single comparison covers what the listener set,
    // changed or removed. "none" stands for an unset length, which differs from a known length of
    // 0.
    seen.push_back(req.method + " " + req.path + " " + std::to_string(req.proto_major) + "." +
                   std::to_string(req.proto_minor) + " host=" + req.host + " len=" +
                   (req.content_length ? std::to_string(*req.content_length) : "none") + " te=" +
                   std::string(req.header.get("Transfer-Encoding")) + " cl=" +
                   std::string(req.header.get("Content-Length")) + " body=" + body);
  };
  struct Case {
    std::string request, expect;
  };
  // In HTTP/1.0 Transfer-Encoding is dropped and Content-Length counts, and Host may be absent. In
  // 1.1 "Chunked " matches despite its capital and trailing blank, and it overrides the length 9:
  // both fields are gone and the length is unset. The host of an absolute target replaces the Host
  // field. An empty line before the request and bare line feeds are accepted.
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.0\r\n\r\n", "GET /a 1.0 host= len=0 te= cl= body="},
      {"POST /a HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nhi",
       "POST /a 1.0 host= len=2 te= cl=2 body=hi"},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked \r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\n",
       "POST /c 1.1 host=h len=none te= cl= body=hi"},
      {"GET http://abs.example:81/p?q HTTP/1.1\r\nHost: other\r\nConnection: close\r\n\r\n",
       "GET /p 1.1 host=abs.example:81 len=0 te= cl= body="},
      {"\r\nGET /lead HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET /lead 1.1 host=h len=0 te= cl= body="},
      {"GET /lf HTTP/1.1\nHost: h\nConnection: close\n\n", "GET /lf 1.1 host=h len=0 te= cl= body="},
  };
  for (const auto& c : cases) {
    std::string a = roundtrip(c.request);
    EXPECT_TRUE(a.starts_with("HTTP/1.")) << c.request << " -> " << a;
  }
  // Stops the test here if a request never reached the handler, since the loop below indexes seen
  // by case.
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].expect);
}

TEST_F(Http1Test, EscapedPathKeepsTheClientsFormOnlyWhenItDiffers) {
  std::vector<std::string> seen;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    seen.push_back(req.path + "|" + req.raw_path + "|" + req.raw_query + "|" + (req.force_query ? "?" : ""));
    co_return;
  };
  for (const char* target : {"/a%2Fb", "/plain/path", "/a%20b", "/x?", "/q?a=1&b=%20"}) {
    roundtrip(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
  // raw_path is filled only where escaping the decoded path would not give back what the client
  // sent. "/a%2Fb" decodes to "/a/b" and would go out as "/a/b", so the original is kept; "/a%20b"
  // decodes to "/a b", which escapes to the same text again. force_query remembers a bare "?" that
  // an empty raw_query cannot show.
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b|/a%2Fb||", "/plain/path|||", "/a b|||", "/x|||?", "/q||a=1&b=%20|"}));
}

TEST_F(Http1Test, Http2PrefaceOnPlainPortIsOneRequestThenClose) {
  std::string method;
  int major = 0;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    method = req.method;
    major = req.proto_major;
    w.write_status(502);
    co_return;
  };
  // The bytes up to the first empty line form a complete head with method PRI and version 2.0.
  // Unlike the GET with HTTP/2.0 among the refused heads, it is passed to the handler. The
  // remaining "SM" lines must not be read as a second request, which the close and the single call
  // confirm.
  std::string a = roundtrip("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << a;
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  EXPECT_EQ(method, "PRI");
  EXPECT_EQ(major, 2);
  EXPECT_EQ(handler_.calls, 1);
}

}  // namespace
}  // namespace dorn::test
