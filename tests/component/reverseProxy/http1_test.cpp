/*
 * Sends exact request bytes to a listener on loopback and checks the bytes that come back, with a
 * coroutine of the test's own as the handler. A test sets handler_.fn, sends through roundtrip or
 * a RawClient, and the fixture's two I/O threads run the handler while the test thread blocks in
 * recv. roundtrip reads until the server closes, so its requests ask for the close, use HTTP/1.0
 * or provoke one; otherwise the read would last until the client's time limit. Handlers mostly
 * capture test locals by reference, so a test takes the answer, or waits on a promise, before it
 * looks at what a handler recorded. Tests of reuse, pipelining and idle connections keep one
 * RawClient open over several requests.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/resource.h>

#include <future>
#include <mutex>
#include <random>
#include <regex>

#include "component/reverseProxy/http1_fixture.h"
#include "platform/net/runtime.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

// Not a coroutine itself: it passes on the awaitable of write, and the view's bytes must stay
// alive until that is awaited. A temporary such as a substr in the same co_await expression lives
// long enough. Many handlers drop the returned error; where a refused write is the point, it is
// checked.
awaitable<error_code> write_text(AnswerWriter& w, std::string_view s) { return w.write(asio::buffer(s.data(), s.size())); }

// Collects the body until read_some sets ec. The regular end arrives as an error too, so a caller
// cannot tell a complete body from a broken one by the result; a test that needs the difference
// reads by itself and keeps ec.
awaitable<std::string> read_body(Request& req) {
  std::string out;
  char buf[1000];
  while (true) {
    error_code ec;
    std::size_t n = co_await req.body->read_some(asio::buffer(buf), ec);
    // Appended before ec is looked at, so bytes that arrive together with the end or an error are
    // kept.
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// The handler sets neither status nor fields, so everything in the head is the listener's doing.
// The 28 in the length is the markup itself: 6 + 6 + 2 + 7 + 7 bytes.
TEST_F(Http1Test, ShortAnswerGetsLengthDateAndSniffedType) {
  handler_.fn = [](Request& req, AnswerWriter& w) -> awaitable<void> {
    co_await write_text(w, "<html><body>hi</body></html>");
  };
  std::string a = roundtrip("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
  EXPECT_NE(a.find("\r\nContent-Length: 28\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << a;
  EXPECT_TRUE(std::regex_search(a, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"))) << a;
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  EXPECT_EQ(body_of(a), "<html><body>hi</body></html>");
}


// Starts with the line break that ends the status line and closes with the empty line, so a status
// goes directly before it and a body directly after. It has no Date and no length: the body ends
// where the connection does.
constexpr std::string_view error_headers = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The same text is used twice, as the rest of the status line and as the body: 400, "Bad Request"
// and "malformed Host header" give "HTTP/1.1 400 Bad Request: malformed Host header", the fields,
// then "400 Bad Request: malformed Host header".
std::string with_text(int code, std::string_view reason, std::string_view text) {
  std::string line = std::to_string(code) + " " + std::string(reason) + ": " + std::string(text);
  return "HTTP/1.1 " + line + std::string(error_headers) + line;
}

struct RejectCase {
  std::string name;
  std::string request;
  std::string answer;
};

// Answers are compared whole, so an added field such as Date or a changed body text fails the
// case. None of the requests asks for a close, apart from what the refusal itself brings about.
TEST_F(Http1Test, RefusedHeadsGetTheirFixedAnswerAndTheConnectionCloses) {
  const std::string bad = "HTTP/1.1 400 Bad Request" + std::string(error_headers) + "400 Bad Request";
  // Here the body differs from the status line, so with_text cannot build it.
  const std::string te =
      "HTTP/1.1 501 Not Implemented" + std::string(error_headers) + "Unsupported transfer encoding";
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
  // Checked once after the loop: the counter runs over all cases, so a single refused head that
  // reached the handler would show.
  EXPECT_EQ(handler_.calls, 0);
}

// The limit counts the whole head, from the request line through the empty line. No handler
// function is set, so a served request gets an empty 200 and still raises the call counter.
TEST_F(Http1Test, HeadOverTheLimitGets431AndExactlyTheLimitIsServed) {
  constexpr std::size_t limit = 1052672;
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  // The 4 is the closing "\r\n\r\n". With a start of 33 bytes the filler is 1052672 - 33 - 4 =
  // 1052635 bytes.
  std::string fits = start + std::string(limit - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), limit);
  // Cuts the final empty line (2 bytes) and adds a field with a new end (21 bytes), which makes
  // the head 19 bytes too long.
  std::string ok = roundtrip(fits.substr(0, fits.size() - 2) + "Connection: close\r\n\r\n");
  // The added field pushes this one over; the plain one fits.
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 431 ")) << ok.substr(0, 100);

  // The head that fits has no room for "Connection: close", so the connection stays open and the
  // test reads only up to the end of the answer's head.
  RawClient c(port_);
  c.send(fits);
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));

  // This head has no end at all: the refusal must come from the bytes counted so far, not from a
  // finished parse.
  std::string over = start + std::string(limit, 'a');
  EXPECT_EQ(roundtrip(over), "HTTP/1.1 431 Request Header Fields Too Large" + std::string(error_headers) +
                                 "431 Request Header Fields Too Large");
  // Of the three requests only the one of exactly the limit was served.
  EXPECT_EQ(handler_.calls, 1);
}

// Each request is unusual but valid, and the handler writes down what the parser made of it. With
// both framings, HTTP/1.0 goes by the length (2) and HTTP/1.1 by the chunks, where the length of 9
// is dropped. An absolute target's host wins over the Host field, and a leading empty line and
// bare line feeds are accepted.
TEST_F(Http1Test, AcceptedVariantsReachTheHandler) {
  std::vector<std::string> seen;
  std::mutex mu;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    std::string body = co_await read_body(req);
    // Taken after the last co_await, so the lock is not held while the coroutine is suspended; it
    // could resume on the other I/O thread, and a mutex must be released by the thread that took
    // it.
    std::lock_guard lock(mu);
    // Empty te= and cl= show that a field that does not count was removed from the header, not
    // just ignored. len=none means chunked, while a request without a body has len=0.
    seen.push_back(req.method + " " + req.path + " " + std::to_string(req.proto_major) + "." +
                   std::to_string(req.proto_minor) + " host=" + req.host + " len=" +
                   (req.content_length ? std::to_string(*req.content_length) : "none") + " te=" +
                   std::string(req.header.get("Transfer-Encoding")) + " cl=" +
                   std::string(req.header.get("Content-Length")) + " body=" + body);
  };
  struct Case {
    std::string request, expect;
  };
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
    // Only the common start is compared, because the answer's version follows the request's.
    EXPECT_TRUE(a.starts_with("HTTP/1.")) << c.request << " -> " << a;
  }
  // Stops here if a request was refused or served twice; the loop below would otherwise compare
  // the wrong pairs or index past the end.
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].expect);
}

// raw_path is filled only when encoding the decoded path again would not give the client's form.
// "/a%2Fb" decodes to "/a/b", which would go out with a plain slash, so the original is kept;
// "/a%20b" decodes to "/a b", which encodes back to the same text, so raw_path stays empty.
TEST_F(Http1Test, EscapedPathKeepsTheClientsFormOnlyWhenItDiffers) {
  std::vector<std::string> seen;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    // The four parts are path, raw_path, raw_query and a "?" for a query that is present but
    // empty, as in "/x?".
    seen.push_back(req.path + "|" + req.raw_path + "|" + req.raw_query + "|" + (req.force_query ? "?" : ""));
    co_return;
  };
  for (const char* target : {"/a%2Fb", "/plain/path", "/a%20b", "/x?", "/q?a=1&b=%20"}) {
    roundtrip(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b|/a%2Fb||", "/plain/path|||", "/a b|||", "/x|||?", "/q||a=1&b=%20|"}));
}

// Version 2.0 is otherwise refused with 505; this one request line is let through to the handler.
// The "SM" behind the head must not be parsed as a second request, which the call count of 1
// confirms.
TEST_F(Http1Test, Http2PrefaceOnPlainPortIsOneRequestThenClose) {
  std::string method;
  int major = 0;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    method = req.method;
    major = req.proto_major;
    w.write_status(502);
    co_return;
  };
  std::string a = roundtrip("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << a;
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  EXPECT_EQ(method, "PRI");
  EXPECT_EQ(major, 2);
  EXPECT_EQ(handler_.calls, 1);
}


// The client holds its body back until the interim answer arrives, so the order is the test: the
// 100 has to be caused by the handler's first read, before a body byte was sent.
TEST_F(Http1Test, ContinueIsSentWhenTheHandlerFirstReadsTheBody) {
  handler_.fn = [](Request& req, AnswerWriter& w) -> awaitable<void> {
    std::string body = co_await read_body(req);
    co_await write_text(w, "got " + body);
  };
  RawClient c(port_);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // Compared whole: the interim answer is a bare status line with no fields. Without it the read
  // would run into the time limit and return nothing.
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // Exactly 9 bytes, the length of "got hello", because the connection stays open and a read to
  // the end would wait.
  EXPECT_EQ(c.read_n(9), "got hello");
}

// The handler leaves the body unread. Since the received bytes must start with the 403, an interim
// 100 before it would fail the test.
TEST_F(Http1Test, NoContinueWhenTheHandlerAnswersWithoutReading) {
  handler_.fn = [](Request& req, AnswerWriter& w) -> awaitable<void> {
    w.write_status(403);
    co_return;
  };
  RawClient c(port_);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string a = c.read_all();
  EXPECT_TRUE(a.starts_with("HTTP/1.1 403 Forbidden\r\n")) << a;
  // The unread body may never come, so the connection closes.
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
}

// The listener answers by itself, with an empty body. "abc" was already sent behind the head, and
// the close keeps it from being taken for the start of another request.
TEST_F(Http1Test, OtherExpectationGets417AndNeverReachesTheHandler) {
  std::string a = roundtrip("POST / HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 417 Expectation Failed\r\n")) << a;
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nContent-Length: 0\r\n"), std::string::npos) << a;
  EXPECT_TRUE(a.ends_with("\r\n\r\n")) << a;
  EXPECT_EQ(handler_.calls, 0);
}

// Both requests use one socket. The counter goes from 0 to 1 only with the second, which shows
// that the first was answered without the handler and that the connection was still usable.
TEST_F(Http1Test, OptionsStarIsAnsweredByTheListenerAndTheConnectionStays) {
  RawClient c(port_);
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
  EXPECT_EQ(handler_.calls, 0);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(handler_.calls, 1);
}

// Two requests that differ only in the separator: the query reaches the handler unchanged in both,
// and only the one with a semicolon causes a log line. The log is read without waiting, so the
// line must be written by the time the second round trip ends.
TEST_F(Http1Test, SemicolonInQueryIsLoggedAfterTheHandlerReturns) {
  StderrCapture log;
  std::vector<std::string> queries;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    queries.push_back(req.raw_query);
    co_return;
  };
  roundtrip("GET /p?a=1;b=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  roundtrip("GET /p?a=1&b=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string text = log.text();
  log.restore();
  EXPECT_EQ(queries, (std::vector<std::string>{"a=1;b=2", "a=1&b=2"}));
  const std::string line =
      "http: URL query contains semicolon, which is no longer a supported separator; parts of the query may be "
      "stripped when parsed; see ";
  auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged once: " << text;
}

// One answer and its framing. present and absent are searched for in the head alone; body is
// compared exactly, chunk sizes included.
struct FramingCase {
  std::string name;
  std::string request;
  std::function<awaitable<void>(AnswerWriter&)> answer;
  std::vector<std::string> present;  // substrings of the head
  std::vector<std::string> absent;
  std::string body;                  // bytes after the head, as they travel
};

// Up to 2048 bytes are held back until the handler returns, so a short answer gets a length. One
// byte more, or a flush, sends the head before the length is known: HTTP/1.1 then uses chunks and
// HTTP/1.0 ends the body with the close. A length set by the handler is kept and rules out chunks.
// HEAD gets the length of the body it does not receive.
TEST_F(Http1Test, HoldBackFlushAndLengthDecideTheFraming) {
  const std::string get11 = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Needs no Connection field: without keep-alive an HTTP/1.0 connection closes after the answer.
  const std::string get10 = "GET / HTTP/1.0\r\n\r\n";
  const std::string a2048(2048, 'a');
  const std::vector<FramingCase> cases = {
      {"held whole", get11,
       [&](AnswerWriter& w) -> awaitable<void> {
         // 1000 and 1048 bytes: exactly the amount that is held back, over two writes.
         co_await write_text(w, a2048.substr(0, 1000));
         co_await write_text(w, a2048.substr(1000));
       },
       {"\r\nContent-Length: 2048\r\n"}, {"Transfer-Encoding"}, a2048},
      {"one byte over", get11,
       [&](AnswerWriter& w) -> awaitable<void> {
         co_await write_text(w, a2048);
         // The byte that goes over the limit. It leaves in the same chunk as the held bytes, hence
         // the size line "801", which is 2049 in hex.
         co_await write_text(w, "b");
       },
       {"\r\nTransfer-Encoding: chunked\r\n"}, {"Content-Length"}, "801\r\n" + a2048 + "b\r\n0\r\n\r\n"},
      {"flushed", get11,
       [&](AnswerWriter& w) -> awaitable<void> {
         co_await write_text(w, "abc");
         // Ends the first chunk: "abc" goes out as a chunk of 3 and "de" later as one of 2.
         // Without the flush the answer would be 5 bytes with a length.
         co_await w.flush();
         co_await write_text(w, "de");
       },
       {"\r\nTransfer-Encoding: chunked\r\n"}, {"Content-Length"}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"own length", get11,
       [&](AnswerWriter& w) -> awaitable<void> {
         w.header().set("Content-Length", "5");
         w.header().set("Content-Type", "x/y");
         // Sends the head before a body byte exists; the length set above keeps it from turning
         // into a chunked answer.
         co_await w.flush();
         co_await write_text(w, "hello");
       },
       {"\r\nContent-Length: 5\r\n", "\r\nContent-Type: x/y\r\n"}, {"Transfer-Encoding", "text/plain"}, "hello"},
      {"http/1.0 flushed is close-delimited", get10,
       [&](AnswerWriter& w) -> awaitable<void> {
         co_await w.flush();
         co_await write_text(w, "raw");
       },
       {"HTTP/1.0 200 OK\r\n"}, {"Content-Length", "Transfer-Encoding", "Connection"}, "raw"},
      {"http/1.0 short", get10, [&](AnswerWriter& w) -> awaitable<void> { co_await write_text(w, "hi"); },
       {"HTTP/1.0 200 OK\r\n", "\r\nContent-Length: 2\r\n"}, {"Transfer-Encoding"}, "hi"},
      {"no phrase", get11, [&](AnswerWriter& w) -> awaitable<void> { w.write_status(599); co_return; },
       {"HTTP/1.1 599 status code 599\r\n", "\r\nContent-Length: 0\r\n"}, {"Content-Type"}, ""},
      {"no content", get11, [&](AnswerWriter& w) -> awaitable<void> {
         w.write_status(204);
         auto ec = co_await write_text(w, "x");
         // A 204 has no body, so the write must report an error to the handler instead of dropping
         // the byte silently.
         EXPECT_TRUE(ec);
       },
       {"HTTP/1.1 204 No Content\r\n"}, {"Content-Length", "Transfer-Encoding", "Content-Type"}, ""},
      {"head", "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [&](AnswerWriter& w) -> awaitable<void> { co_await write_text(w, "12345"); },
       {"\r\nContent-Length: 5\r\n"}, {"Transfer-Encoding"}, ""},
      {"own date and encoding", get11,
       [&](AnswerWriter& w) -> awaitable<void> {
         w.header().set("Date", "yesterday");
         // An encoded body cannot be sniffed for its type, so no Content-Type is added. The
         // handler's own Date replaces the generated one, which is why "GMT" must be absent.
         w.header().set("Content-Encoding", "gzip");
         co_await write_text(w, "zz");
       },
       {"\r\nDate: yesterday\r\n"}, {"Content-Type", "GMT"}, "zz"},
      {"field value line break", get11,
       [&](AnswerWriter& w) -> awaitable<void> {
         // Carriage return and line feed each become a blank, so the value arrives as "a
         // Injected: 1" with two blanks, still on one line.
         w.header().set("X-Split", "a\r\nInjected: 1");
         co_return;
       },
       {"\r\nX-Split: a  Injected: 1\r\n"}, {"\r\nInjected"}, ""},
  };
  for (const auto& c : cases) {
    // A coroutine lambda's captures live in the closure, not in the coroutine frame. c.answer
    // stays in cases for the whole test, and the handler holds the function it serves with until
    // it is done.
    handler_.fn = [&](Request&, AnswerWriter& w) -> awaitable<void> { co_await c.answer(w); };
    std::string a = roundtrip(c.request);
    std::string head = head_of(a);
    for (const auto& p : c.present) EXPECT_NE(head.find(p), std::string::npos) << c.name << ": " << head;
    for (const auto& p : c.absent) EXPECT_EQ(head.find(p), std::string::npos) << c.name << ": " << head;
    EXPECT_EQ(body_of(a), c.body) << c.name;
  }
}

// Trailer fields come from two places: header fields whose names were declared in Trailer, and the
// writer's trailer map. Either one makes the answer chunked.
TEST_F(Http1Test, ChunkedAnswerCarriesDeclaredAndLateTrailers) {
  handler_.fn = [](Request&, AnswerWriter& w) -> awaitable<void> {
    // Names match without regard to case: "x-sum" covers the X-Sum set below. X-Other never gets a
    // value and so has no line in the trailer.
    w.header().set("Trailer", "x-sum, X-Other");
    co_await write_text(w, "data");
    co_await w.flush();
    // The head is already gone after the flush, so this value can travel only as a trailer field,
    // and only because its name was declared.
    w.header().set("X-Sum", "42");
    w.trailer().set("X-Late", "yes");
  };
  std::string a = roundtrip("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head_of(a).find("\r\nTrailer: x-sum, X-Other\r\n"), std::string::npos) << a;
  EXPECT_NE(head_of(a).find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << a;
  // Declared fields come first, then those from the trailer map.
  EXPECT_EQ(body_of(a), "4\r\ndata\r\n0\r\nX-Sum: 42\r\nX-Late: yes\r\n\r\n");

  // Declared trailers force chunking even when the handler never flushes.
  handler_.fn = [](Request&, AnswerWriter& w) -> awaitable<void> {
    w.header().set("Trailer", "X-Sum");
    co_await write_text(w, "ab");
    w.header().set("X-Sum", "7");
  };
  a = roundtrip("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(a), "2\r\nab\r\n0\r\nX-Sum: 7\r\n\r\n") << a;

  // A declared name's value put in the trailer map goes out too, once.
  handler_.fn = [](Request&, AnswerWriter& w) -> awaitable<void> {
    w.header().set("Trailer", "X-Sum");
    co_await write_text(w, "ab");
    co_await w.flush();
    // The value is found in the trailer map although the name was declared for the header; the
    // exact comparison below would fail if it went out twice.
    w.trailer().set("X-Sum", "8");
  };
  a = roundtrip("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(a), "2\r\nab\r\n0\r\nX-Sum: 8\r\n\r\n") << a;

  // So do trailer fields the handler set before it returned.
  handler_.fn = [](Request&, AnswerWriter& w) -> awaitable<void> {
    co_await write_text(w, "ab");
    // Set while "ab" is still held back, so the listener can still choose chunks; a body with a
    // length would have no place for the field.
    w.trailer().set("X-Undeclared", "1");
  };
  a = roundtrip("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(a), "2\r\nab\r\n0\r\nX-Undeclared: 1\r\n\r\n") << a;
}

// The first request's chunks arrive in two sends and carry an extension, which the handler does
// not see. The blank in front of "world" belongs to the second chunk and makes its size 6.
TEST_F(Http1Test, ChunkedRequestBodyStreamsWithItsTrailer) {
  std::string got, trailer;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    got = co_await read_body(req);
    // Asked for only after the body was read to its end, since the trailer travels behind the last
    // chunk. The pointer may be null.
    if (auto* t = req.body->trailer()) trailer = std::string(t->get("x-check"));
    co_return;
  };
  RawClient c(port_);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n");
  c.send("6\r\n world\r\n0\r\nX-Check: ok\r\n\r\n");
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(trailer, "ok");

  // A malformed chunk ends the body with an error and the connection closes.
  std::string err;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    char buf[64];
    error_code ec;
    while (!ec) co_await req.body->read_some(asio::buffer(buf), ec);
    // The message tells a malformed body from its regular end, which also stops the loop.
    err = ec.message();
  };
  // "zz" is not a hex size. The request does not ask for a close, so the one in the answer follows
  // from the bad chunk: after it the start of a next request cannot be found.
  std::string a = roundtrip("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n");
  EXPECT_EQ(err, "malformed chunked encoding");
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
}

// While a handler runs, the listener watches the socket for the client's close. Bytes that arrive
// meanwhile are not a close and must not be lost either.
TEST_F(Http1Test, ClientGoneFiresWhenTheClientClosesButNotOnPipelinedBytes) {
  std::promise<bool> gone;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    if (req.path == "/wait") {
      // Suspends until the client has left. If the close went unnoticed the promise would stay
      // unset, and the limited wait below would fail the test instead of hanging it.
      co_await w.client_gone();
      gone.set_value(w.is_client_gone());
    }
    co_return;
  };
  {
    RawClient c(port_);
    c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    c.close();
  }
  auto f = gone.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());

  // A next request sent while the handler runs stays buffered for it.
  std::promise<void> slow_started;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    if (req.path == "/slow") {
      // Tells the test thread that the handler is running, so that "/next" is sent during this
      // request and not before it.
      slow_started.set_value();
      // A timer instead of a sleep keeps the I/O thread free to notice the new bytes; the 100 ms
      // give them time to arrive before the check.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_FALSE(w.is_client_gone());
    }
    co_await write_text(w, req.path);
  };
  RawClient c(port_);
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  // The path is the end of the first answer, so the next read starts exactly at the second one's
  // status line.
  std::string first = c.read_until("/slow");
  std::string second = c.read_until("/next");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
}

// Between requests a plain connection runs no coroutine, only a wait on
// its socket: the wait starts serving again for the next request, for one
// that arrives in pieces, for pipelined ones, and ends the connection when
// the client closes or half-closes while it is idle.
TEST_F(Http1Test, IdleConnectionsWakeForEachRequestAndEndWhenTheClientGoes) {
  // Connections of earlier tests may still be counted, so the end of the test compares with this
  // value and not with zero.
  std::size_t before = net::ServedConnection::count();
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> { co_await write_text(w, req.path); };
  // The complete expected answer without Date: "/r0c1" gives a length of 5. There is no Connection
  // field, as staying open is the default in HTTP/1.1.
  auto answer = [](std::string_view path) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(path.size()) + "\r\n\r\n" + std::string(path);
  };
  auto strip_date = [](std::string a) { return std::regex_replace(a, std::regex("Date: [^\r]*\r\n"), ""); };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(port_));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // Each path is unique to its round and client, so an answer sent to the wrong connection
      // would not match.
      std::string path = "/r" + std::to_string(round) + "c" + std::to_string(i);
      clients[i]->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(strip_date(clients[i]->read_until(path)), answer(path));
    }
  }
  auto& c = *clients[0];
  // The first bytes wake the connection; the rest of the head follows.
  c.send("GET /pie");
  // Makes it likely that the first piece arrives alone and that the connection wakes with an
  // incomplete head.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.send("ces HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(strip_date(c.read_until("/pieces")), answer("/pieces"));
  // Both heads may be read at once. Nothing new would then arrive on the socket for the second, so
  // it has to be served from the buffer and not from another wait.
  c.send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(strip_date(c.read_until("/p1")), answer("/p1"));
  EXPECT_EQ(strip_date(c.read_until("/p2")), answer("/p2"));

  // Only the sending side ends here; the client can still read, and so it sees the server's close
  // as the end of the stream.
  clients[1]->shutdown_send();
  EXPECT_TRUE(clients[1]->closed_by_server());
  clients[0]->close();
  clients[2]->close();
  // Every connection is gone, with everything it held.
  for (int i = 0; i < 500 && net::ServedConnection::count() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above allows the server up to 500 waits of 10 ms, because connections end on the I/O
  // threads some time after the client's close.
  EXPECT_EQ(net::ServedConnection::count(), before);
  // Three rounds of three clients make 9, the split request 1 and the pipelined pair 2. A wake-up
  // without a request must not count.
  EXPECT_EQ(handler_.calls.load(), 12);
}

// After take_over the handler owns the stream and writes its own answer on it; the writer no
// longer works. "EARLY" is sent right behind the head, so the listener may already have read it
// and has to hand it over with the stream.
TEST_F(Http1Test, TakeOverHandsOutBufferedBytesOnce) {
  StderrCapture log;
  std::string buffered;
  bool second_failed = false;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    auto t = co_await w.take_over();
    // EXPECT and a manual exit, because an ASSERT macro contains a plain return, which a coroutine
    // does not allow.
    EXPECT_FALSE(t.ec);
    if (!t.stream) co_return;
    buffered = t.buffered;
    auto again = co_await w.take_over();
    // The second call must fail and also give no stream, or two owners would share one connection.
    second_failed = again.ec && !again.stream;
    w.write_status(502);
    // The write has to fail; "ignored" would otherwise show up in front of the handler's own
    // reply, which the client compares whole.
    EXPECT_TRUE(co_await write_text(w, "ignored"));
    // A named local, because the write refers to its bytes until it is done.
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\necho:" + t.buffered;
    error_code ec;
    co_await t.stream.visit([&](auto& s) { return s.write(asio::buffer(reply), ec); });
    // The handler must close the stream itself; the client's read_all waits for that.
    t.stream.close();
  };
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nEARLY");
  std::string a = c.read_all();
  std::string text = log.text();
  log.restore();
  EXPECT_EQ(a, "HTTP/1.1 101 Switching Protocols\r\n\r\necho:EARLY");
  EXPECT_EQ(buffered, "EARLY");
  EXPECT_TRUE(second_failed);
  EXPECT_NE(text.find("http: status 502 written on a taken-over connection from 127.0.0.1:"), std::string::npos)
      << text;
}

// An exception leaves the handler for "/boom" before anything was written. The listener logs it
// and closes that connection without sending a byte, while a second connection, opened before, is
// served as usual afterwards.
TEST_F(Http1Test, HandlerFaultClosesOnlyItsConnection) {
  StderrCapture log;
  handler_.fn = [](Request& req, AnswerWriter& w) -> awaitable<void> {
    if (req.path == "/boom") throw std::runtime_error("boom");
    co_await write_text(w, "fine");
  };
  RawClient other(port_);
  other.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.read_until("fine").ends_with("fine"));

  EXPECT_EQ(roundtrip("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"), "");

  other.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.read_until("fine").ends_with("fine"));
  std::string text = log.text();
  log.restore();
  // The client's port differs from run to run, so the line is matched by a pattern.
  EXPECT_TRUE(std::regex_search(text, std::regex("http: panic serving 127\\.0\\.0\\.1:\\d+: boom\n"))) << text;
}

// The head promises 100 bytes and only 4 follow, so the client can tell from the length that the
// answer is incomplete. Unlike an exception such as the one in the test above, an abort leaves no
// log line.
TEST_F(Http1Test, AbortClosesWithoutCompletingTheAnswer) {
  StderrCapture log;
  handler_.fn = [](Request&, AnswerWriter& w) -> awaitable<void> {
    w.header().set("Content-Length", "100");
    co_await write_text(w, "part");
    co_await w.flush();
    w.abort();
  };
  std::string a = roundtrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
  EXPECT_EQ(body_of(a), "part");
  std::string text = log.text();
  log.restore();
  EXPECT_EQ(text, "");
}


TEST_F(Http1Test, CurlReusesTheConnectionAndSpeaksHttp10) {
  std::vector<std::string> remotes;
  std::mutex mu;
  handler_.fn = [&](Request& req, AnswerWriter& w) -> awaitable<void> {
    {
      std::lock_guard lock(mu);
      remotes.push_back(req.remote_addr);
    }
    co_await write_text(w, req.path + "\n");
  };
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // Two addresses in one curl run: curl keeps the connection and uses it for the second request if
  // the server leaves it open.
  std::string out = run("curl -s --max-time 10 " + base + "/one " + base + "/two").output;
  EXPECT_EQ(out, "/one\n/two\n");
  // The only tie to the I/O threads is curl, another process: take the
  // record under its lock.
  auto seen = [&] {
    std::lock_guard lock(mu);
    return remotes;
  };
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[0], seen()[1]) << "the second request came on a new connection";

  out = run("curl -s -i --http1.0 --max-time 10 " + base + "/old").output;
  EXPECT_TRUE(out.starts_with("HTTP/1.0 200 OK\r\n")) << out;
  EXPECT_NE(out.find("\r\nContent-Length: 5\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n/old\n")) << out;
  // Read last under the lock too, or the record would go away unordered
  // with the handler's last write.
  EXPECT_EQ(seen().size(), 3u);
}


// Failing accepts are provoked for real, by leaving the process without free descriptors. The
// limit applies to the whole process, so it and the descriptors are restored before the results
// are checked.
TEST_F(Http1Test, TemporaryAcceptFailuresAreRetriedWithGrowingWaits) {
  StderrCapture log;
  // Use up the descriptors, keep one for the client, so that accepting
  // its connection fails with "too many open files" until some are freed.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Lowers only the soft limit: filling it takes few calls, and an unchanged hard limit allows
  // raising it again without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  while (true) {
    // Copies of standard input are the cheapest filler; dup fails once the limit is reached.
    int fd = dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  // The closed number must leave the list: the client socket below takes it over, and the closing
  // loop would otherwise close the client.
  filler.pop_back();
  // A plain socket needs just the one free descriptor; a RawClient brings an io_context with
  // descriptors of its own.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although accept fails, because the kernel completes the handshake and queues the
  // connection for the listener.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Descriptors come back once the fourth wait has been announced (the log
  // capture reads through the descriptor it already has).
  const std::string retry = "http: Accept error: Too many open files; retrying in ";
  // The result is only kept here and checked at the end, so that a failure does not leave the
  // process at its limit. The 40ms line is due after waits of 5 + 10 + 20 = 35 ms.
  bool waited = eventually([&] { return log.text().find(retry + "40ms\n") != std::string::npos; });
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);

  // Accepting works again: the connection is served.
  const char req[] = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
  // "HTTP/1.1 200 OK" is 15 bytes; the sixteenth stays zero and ends the string.
  char buf[16] = {};
  EXPECT_EQ(::recv(client, buf, 15, MSG_WAITALL), 15);
  EXPECT_EQ(std::string(buf), "HTTP/1.1 200 OK");
  ::close(client);

  std::string text = log.text();
  log.restore();
  EXPECT_TRUE(waited) << text;
  // Each wait is twice the one before.
  for (const char* wait : {"5ms", "10ms", "20ms", "40ms"})
    EXPECT_NE(text.find(retry + wait + "\n"), std::string::npos) << text;
}


TEST_F(Http1Test, GarbageNeverHurtsTheListener) {
  handler_.fn = [](Request& req, AnswerWriter& w) -> awaitable<void> {
    co_await read_body(req);
    co_await write_text(w, "ok");
  };
  // Mutations of a valid request with a chunked body: every byte may be
  // replaced, so any part of the parser can see anything.
  const std::string valid =
      "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n";
  // A fixed seed gives the same 300 requests in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string r = valid;
    int edits = 1 + static_cast<int>(rng() % 4);
    // Edits may hit the same place twice or write the byte that was there, so some of the requests
    // can still be valid.
    for (int e = 0; e < edits; ++e) r[rng() % r.size()] = static_cast<char>(rng() % 256);
    RawClient c(port_);
    c.send(r);
    // A changed size can make the server wait for bytes that were never sent. The end of the
    // stream settles that; without it such a round would last until the client's time limit.
    c.shutdown_send();
    c.read_all();  // an answer or a close, within the time limit
  }
  // An ordinary request on a new connection shows that the listener survived. Its missing body
  // ends at once in read_body.
  RawClient c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.read_all().ends_with("\r\n\r\nok"));
}


// HTTP/1.0 closes by default, and without chunks the length is the only way to mark the end of an
// answer on an open connection. Both the client's request for keep-alive and a known length are
// therefore needed.
TEST_F(Http1Test, Http10KeepAliveOnlyWhenAskedAndTheLengthIsKnown) {
  handler_.fn = [](Request& req, AnswerWriter& w) -> awaitable<void> {
    co_await write_text(w, "abc");
    // Sends the head while the handler is still running, before the total length is known. On the
    // other path "abc" is held back and gets a length of 3.
    if (req.path == "/flush") co_await w.flush();
  };
  RawClient c(port_);
  // The second pass on the same socket is the proof that the connection was kept.
  for (int i = 0; i < 2; ++i) {
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string head = c.read_until("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
    EXPECT_EQ(c.read_n(3), "abc");
  }
  // A flushed answer has no length: its end is the close.
  c.send("GET /flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string rest = c.read_all();
  // The client asked for keep-alive again, but the answer must not promise it when its end is the
  // close.
  EXPECT_EQ(rest.find("keep-alive"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nabc")) << rest;
}

}  // namespace
}  // namespace dorn::test
