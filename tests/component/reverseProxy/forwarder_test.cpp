// The Forwarder and the plain back-end client against a scripted back-end
// that records exactly what it receives.
#include <gtest/gtest.h>
#include <zlib.h>

#include "component/reverseProxy/forward_fixture.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

// The declared length of zero lets the client see where the answer ends without waiting for a
// close, so the connection can be kept for the next request.
constexpr std::string_view ok_empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Packs data in a single deflate call. With Z_FINISH one call completes the stream only if the
// whole output fits, which is why out gets the input size plus 64 spare bytes: a short input can
// grow by the gzip header and trailer. The 100000 equal bytes used below shrink to a small
// fraction of the buffer.
std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(data.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts off the unused end of the buffer. Without this the zero bytes behind the stream would be
  // sent as part of the body and counted in Content-Length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Answers every request on every connection with `answer`, recording each
// request head (and body of a declared length).
ScriptedBackend::Script answer_all(std::string answer) {
  // The answer is captured by value because the script runs on back-end threads after this
  // function has returned. The loop takes heads alone off the connection, so it suits requests
  // without a body: body bytes would stay buffered and turn up in front of the next head. An empty
  // head, from a close or the receive limit, ends the script.
  return [answer](BackendConn& c, int) {
    while (true) {
      auto head = c.read_head();
      if (head.empty()) return;
      // Recorded before the answer goes out, so a head is in seen() by the time its exchange can
      // finish.
      c.record(head);
      c.send(answer);
    }
  };
}

// Members are destroyed in reverse order, so the client and its idle connections go while the
// runtime's threads still run. Whatever a test body declares goes before both. The client's pool
// is shared by all Forwarders a test builds on it, which the idle counts below depend on.
struct ForwardTest : ::testing::Test {
  Runtime rt;
  std::unique_ptr<BackendClient> client = BackendClient::make_plain();
};

// Compares the complete head as the back-end read it, so a case also fails on a field too many or
// on a changed field order.
TEST_F(ForwardTest, BackendSeesTheRewrittenRequest) {
  ScriptedBackend backend(answer_all(std::string(ok_empty)));
  Forwarder fwd({"http", backend.address()}, *client);

  struct Case {
    const char* name;
    std::function<void(Request&)> setup;
    const char* want_head;
  } cases[] = {
      {"path, query, host, no user agent, forwarded-for",
       [](Request& r) {
         r.path = "/a/b";
         r.raw_query = "x=1";
       },
       "GET /a/b?x=1 HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 10.0.0.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"lone question mark and client escaping",
       [](Request& r) {
         r.path = "/a/b";
         // The decoded path and the client's own spelling differ here: "/a%2Fb" decodes to "/a/b".
         // The expected request line carries the raw form, since the decoded one would turn one
         // path segment into two.
         r.raw_path = "/a%2Fb";
         // An empty query with this flag set still yields the "?" at the end of the target.
         r.force_query = true;
       },
       "GET /a%2Fb? HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 10.0.0.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"connection-named and hop-by-hop fields",
       [](Request& r) {
         // X-Trace goes because Connection names it; Keep-Alive and Proxy-Authorization go
         // although nothing names them. The client's "close" concerns its own connection, so the
         // one to the back-end stays open, as the connection count at the end confirms.
         r.header.add("Connection", "close, X-Trace");
         r.header.add("Keep-Alive", "300");
         r.header.add("X-Trace", "t");
         r.header.add("Proxy-Authorization", "Basic eA==");
         r.header.add("User-Agent", "tester/1");
       },
       "GET /p HTTP/1.1\r\nHost: front.test\r\nUser-Agent: tester/1\r\nX-Forwarded-For: 10.0.0.5\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"te trailers kept alone, even when named in connection",
       [](Request& r) {
         // Of the two listed values just "trailers" survives, and it does so even though
         // Connection names the field.
         r.header.add("Te", "trailers, deflate");
         r.header.add("Connection", "te");
       },
       "GET /p HTTP/1.1\r\nHost: front.test\r\nTe: trailers\r\nX-Forwarded-For: 10.0.0.5\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"te without trailers dropped", [](Request& r) { r.header.add("Te", "deflate"); },
       "GET /p HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 10.0.0.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"forwarded-for lines folded, IPv6 client without brackets",
       [](Request& r) {
         r.header.add("X-Forwarded-For", "1.2.3.4");
         r.header.add("X-Forwarded-For", "5.6.7.8");
         // The port and the brackets are both stripped: "[::1]:5555" is appended to the folded
         // list as "::1".
         r.remote_addr = "[::1]:5555";
       },
       "GET /p HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 1.2.3.4, 5.6.7.8, ::1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"forwarded-for named in connection loses its values",
       [](Request& r) {
         r.header.add("X-Forwarded-For", "1.2.3.4");
         r.header.add("Connection", "X-Forwarded-For");
       },
       "GET /p HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 10.0.0.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"upgrade request keeps exactly the two upgrade fields",
       [](Request& r) {
         // Connection is rebuilt as the single word Upgrade, and of the two Upgrade lines the
         // first, websocket, is sent. The back-end answers 200 here, so the exchange ends as an
         // ordinary one.
         r.header.add("Connection", "keep-alive, Upgrade");
         r.header.add("Upgrade", "websocket");
         r.header.add("Upgrade", "h2c");
         r.header.add("Keep-Alive", "1");
       },
       "GET /p HTTP/1.1\r\nHost: front.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "X-Forwarded-For: 10.0.0.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HEAD and Range go without the added Accept-Encoding",
       [](Request& r) {
         r.method = "HEAD";
         r.header.add("Range", "bytes=0-3");
       },
       "HEAD /p HTTP/1.1\r\nHost: front.test\r\nRange: bytes=0-3\r\nX-Forwarded-For: 10.0.0.5\r\n\r\n"},
      {"POST with declared length zero: Content-Length 0, no body",
       [](Request& r) {
         // The GET cases also run with a length of 0 and expect no Content-Length line; for a POST
         // the zero has to be spelled out.
         r.method = "POST";
         r.content_length = 0;
       },
       "POST /p HTTP/1.1\r\nHost: front.test\r\nContent-Length: 0\r\nX-Forwarded-For: 10.0.0.5\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    Exchange ex(rt);
    // Defaults come first and setup second, so a case can override them. Cases that leave the path
    // alone therefore expect "/p".
    ex.get("/p");
    ex.req.content_length = 0;
    c.setup(ex.req);
    ex.run(fwd);
    EXPECT_EQ(ex.writer.status, 200) << c.name;
    ++n;
    // The wait is for exactly n heads in total, one for each request so far, so a request sent
    // twice would fail here. It is an ASSERT because back() on an empty list is undefined.
    ASSERT_TRUE(eventually([&] { return backend.seen().size() == n; })) << c.name;
    EXPECT_EQ(backend.seen().back(), c.want_head) << c.name;
  }
  // Sequential requests share one kept connection.
  EXPECT_EQ(backend.connections(), 1);
}

TEST_F(ForwardTest, ChunkedUploadStreamsChunkedAndAnswerFieldsAreCleaned) {
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.record(c.read_head());
    // The chunked body, up to its last chunk.
    std::string body;
    // Reads a byte at a time to stop right behind the last chunk; asking for more would block
    // until the receive limit, as the forwarder sends nothing further. An empty piece means the
    // peer closed or the limit passed.
    while (body.find("0\r\n\r\n") == std::string::npos) {
      auto piece = c.read_n(1);
      if (piece.empty()) break;
      body += piece;
    }
    c.record(body);
    // Connection names X-Hop, so that field must vanish along with Connection and Keep-Alive,
    // while X-Kept and the length reach the client.
    c.send("HTTP/1.1 201 Created\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: x\r\nX-Kept: k\r\n"
           "Content-Length: 2\r\n\r\nok");
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Exchange ex(rt);
  ex.req.method = "POST";
  ex.req.path = "/up";
  // Eleven bytes in pieces of at most five are read as 5, 5 and 1. Each read becomes one chunk,
  // which gives the sizes 5, 5 and 1 expected below.
  ex.body = StringBody("hello world", 5);
  // With no length set the forwarder cannot send Content-Length and has to use chunked coding.
  ex.req.content_length.reset();
  ex.run(fwd);
  EXPECT_EQ(ex.writer.status, 201);
  EXPECT_EQ(ex.writer.body, "ok");
  EXPECT_FALSE(ex.writer.header().contains("Connection"));
  EXPECT_FALSE(ex.writer.header().contains("X-Hop"));
  EXPECT_FALSE(ex.writer.header().contains("Keep-Alive"));
  EXPECT_EQ(ex.writer.header().get("X-Kept"), "k");
  EXPECT_EQ(ex.writer.header().get("Content-Length"), "2");
  EXPECT_EQ(ex.writer.flushes, 0);  // known length, not event-stream: no flush of its own
  auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(seen[1], "5\r\nhello\r\n5\r\n worl\r\n1\r\nd\r\n0\r\n\r\n");
  EXPECT_EQ(client->idle_connections(), 0u);  // the back-end asked to close
}

TEST_F(ForwardTest, GzipDecodedOnlyWhenAskedOnTheClientsBehalf) {
  std::string plain(100000, 'z');
  std::string packed = gzip(plain);
  // The back-end sends the same packed answer to both requests, so the difference in outcome comes
  // from the client's request fields alone.
  ScriptedBackend backend(answer_all("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                             std::to_string(packed.size()) + "\r\n\r\n" + packed));
  Forwarder fwd({"http", backend.address()}, *client);

  Exchange decoded(rt);
  // This client sends no Accept-Encoding, so the forwarder adds gzip itself and must undo it.
  // Content-Encoding and Content-Length describe the packed bytes and would be wrong for the
  // decoded body.
  decoded.get("/g");
  decoded.req.content_length = 0;
  decoded.run(fwd);
  EXPECT_EQ(decoded.writer.body, plain);
  EXPECT_FALSE(decoded.writer.header().contains("Content-Encoding"));
  EXPECT_FALSE(decoded.writer.header().contains("Content-Length"));
  EXPECT_GT(decoded.writer.flushes, 0);  // length no longer known: streamed

  Exchange passed(rt);
  passed.get("/g");
  passed.req.content_length = 0;
  // The client asked for gzip itself, so the packed bytes and the fields that describe them pass
  // through unchanged.
  passed.req.header.add("Accept-Encoding", "gzip");
  passed.run(fwd);
  EXPECT_EQ(passed.writer.body, packed);
  EXPECT_EQ(passed.writer.header().get("Content-Encoding"), "gzip");
  EXPECT_EQ(passed.writer.header().get("Content-Length"), std::to_string(packed.size()));
}

// In both cases the head is fine and the fault shows up in the body. Status 200 is already set by
// then and cannot turn into a 502, so aborting the answer is how the client learns that it is
// incomplete.
TEST_F(ForwardTest, CorruptGzipAndBackendDyingMidBodyAbortWithOneLine) {
  ScriptedBackend backend([](BackendConn& c, int i) {
    c.read_head();
    // The first connection sends all 20 declared bytes, but they are not a gzip stream, so
    // decoding fails. The second sends 9 of 100 bytes, so the body ends early.
    if (i == 0)
      c.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\nthis is not gzip!!!!");
    else
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    // Ending the connection also forces the second request onto a new one, which is what gives it
    // index 1.
    c.close();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  StderrCapture log;
  for (int i = 0; i < 2; ++i) {
    Exchange ex(rt);
    ex.get("/x");
    ex.req.content_length = 0;
    ex.run(fwd);
    EXPECT_TRUE(ex.writer.aborted);
    EXPECT_EQ(ex.writer.status, 200);
  }
  EXPECT_EQ(log.count("forwarder: read error during body copy: gzip: invalid or corrupt data"), 1) << log.text();
  EXPECT_EQ(log.count("forwarder: read error during body copy: unexpected EOF"), 1) << log.text();
  EXPECT_EQ(log.count("http: proxy error"), 0);
}

TEST_F(ForwardTest, NothingListeningGives502AndOneLinePerRequest) {
  RefusingPort nothing;
  Forwarder fwd({"http", nothing.address()}, *client);
  StderrCapture log;
  for (int i = 0; i < 2; ++i) {
    Exchange ex(rt);
    ex.get("/");
    ex.req.content_length = 0;
    ex.run(fwd);
    EXPECT_EQ(ex.writer.status, 502);
    EXPECT_TRUE(ex.writer.body.empty());
    EXPECT_TRUE(ex.writer.header().empty());
  }
  // The configured address is just ":port", and the message shows it dialed as 127.0.0.1. The line
  // break in the pattern makes sure that nothing follows the reason.
  EXPECT_EQ(log.count("http: proxy error: dial tcp 127.0.0.1:" + std::to_string(nothing.port()) + ": Connection refused\n"), 2)
      << log.text();
}

// A back-end whose accept queue is full: the kernel drops a new SYN, so a
// connect stays under way until the back-end takes a connection and the
// SYN is sent again (after a second).
class FullBacklog {
 public:
  // The order matters: the filler can connect only once the socket listens. On Linux a backlog of
  // 0 still holds one finished connection, and the filler is that one, so the next connect finds
  // no room.
  FullBacklog() {
    fd_ = bind_loopback(port_);
    ::listen(fd_, 0);
    filler_ = connect_loopback(port_);
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string address() const { return ":" + std::to_string(port_); }
  // Takes the filler out of the queue, then accepts and answers one request.
  void serve_one(std::string_view answer) {
    ::close(::accept(fd_, nullptr, nullptr));
    // The first accept took the filler, which was queued first. This one blocks until the
    // forwarder's SYN is sent again and finds room. The connection has no owning back-end, so
    // record() must not be called on it, and its descriptor is closed on return.
    BackendConn c(::accept(fd_, nullptr, nullptr));
    c.read_head();
    c.send(answer);
  }

 private:
  int fd_ = -1, filler_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ForwardTest, ConnectUnderWayIsAnsweredOrCancelled) {
  {
    FullBacklog backend;
    Forwarder fwd({"http", backend.address()}, *client);
    Exchange ex(rt);
    ex.get("/");
    ex.req.content_length = 0;
    auto done = ex.start(fwd);
    // Still unfinished after 200 ms: this shows that the connect really is pending before the test
    // goes on.
    ASSERT_EQ(done.wait_for(200ms), std::future_status::timeout);
    backend.serve_one("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Five seconds leave room for the SYN to be sent again, which takes about one.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ex.writer.status, 200);
    EXPECT_EQ(ex.writer.body, "ok");
  }
  {
    FullBacklog backend;
    Forwarder fwd({"http", backend.address()}, *client);
    StderrCapture log;
    Exchange ex(rt);
    ex.get("/");
    ex.req.content_length = 0;
    auto done = ex.start(fwd);
    ASSERT_EQ(done.wait_for(200ms), std::future_status::timeout);
    ex.client_goes_away();
    // Nothing empties the queue in this block, so the connect cannot succeed and the cancellation
    // alone can end the exchange.
    ASSERT_EQ(done.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(log.count("http: proxy error: context canceled\n"), 1) << log.text();
  }
}

TEST_F(ForwardTest, BadAnswersEndOnlyTheirExchange) {
  struct Case {
    const char* name;
    std::string answer;
    const char* log;
  } cases[] = {
      {"garbage", "SPDY/3 hello\r\n\r\n", "malformed HTTP status line"},
      {"bad field", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed HTTP response header line"},
      {"nothing", "", "EOF"},
      {"too many interim", std::string(6 * 40, ' '), "too many 1xx informational responses"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
       "invalid Content-Length in response"},
  };
  std::string six;
  for (int i = 0; i < 6; ++i) six += "HTTP/1.1 102 Processing\r\n\r\n";
  // The index 3 is the position of the "too many interim" row, so it has to change if the rows are
  // reordered. Six interim answers are one more than the five that the next test shows to be
  // accepted, and the valid final answer behind them must not be reached.
  cases[3].answer = six + std::string(ok_empty);
  for (const auto& c : cases) {
    // Connection 0 gives the bad answer and closes; later ones answer normally. In the "nothing"
    // row the send has no bytes to write, so the forwarder sees just the close.
    ScriptedBackend backend([&](BackendConn& conn, int i) {
      conn.read_head();
      conn.send(i == 0 ? c.answer : std::string(ok_empty));
      if (i == 0) conn.close();
      else conn.read_head();
    });
    Forwarder fwd({"http", backend.address()}, *client);
    StderrCapture log;
    Exchange bad(rt);
    bad.get("/");
    bad.req.content_length = 0;
    bad.run(fwd);
    // A close before any answer on a brand-new connection is not retried: a second try would have
    // reached connection 1 and returned 200.
    EXPECT_EQ(bad.writer.status, 502) << c.name;
    EXPECT_EQ(log.count("http: proxy error: "), 1) << c.name;
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
    Exchange next(rt);
    next.get("/");
    next.req.content_length = 0;
    next.run(fwd);
    EXPECT_EQ(next.writer.status, 200) << c.name;
  }
}

TEST_F(ForwardTest, FiveInterimAnswersPassAndOversizedHeadFails) {
  ScriptedBackend backend([](BackendConn& c, int i) {
    c.read_head();
    if (i == 0) {
      for (int k = 0; k < 5; ++k) c.send("HTTP/1.1 102 Processing\r\n\r\n");
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
      c.read_head();
    } else {
      std::string big = "HTTP/1.1 200 OK\r\n";
      // Each line is 1012 bytes (10 for the name, 1000 of filler, 2 for the line end). Behind the
      // 17-byte status line it takes 10362 of them to pass 10485760, for 10486361 bytes in all.
      std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
      while (big.size() <= 10485760) big += line;
      // The forwarder may give up while this is still being written. send() then returns false,
      // which does not matter here.
      c.send(big + "\r\n");
    }
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Exchange five(rt);
  five.get("/");
  five.req.content_length = 0;
  five.run(fwd);
  EXPECT_EQ(five.writer.status, 200);
  EXPECT_EQ(five.writer.body, "hi");

  // A client of its own, so that the request goes on a new connection.
  auto other = BackendClient::make_plain();
  Forwarder fwd2({"http", backend.address()}, *other);
  StderrCapture log;
  Exchange big(rt);
  big.get("/");
  big.req.content_length = 0;
  big.run(fwd2);
  EXPECT_EQ(big.writer.status, 502);
  EXPECT_EQ(log.count("http: proxy error: server response headers exceeded 10485760 bytes; aborted"), 1)
      << log.text().substr(0, 300);
}

TEST_F(ForwardTest, IdleConnectionClosedByBackendIsRetriedOnlyForRequestsWithoutBody) {
  // Connection 0 answers one request, then closes on the next without
  // answering; later connections answer normally.
  ScriptedBackend backend([&](BackendConn& c, int i) {
    auto head = c.read_head();
    c.record(head);
    c.send(std::string(ok_empty));
    head = c.read_head();
    if (head.empty()) return;
    c.record(head);
    if (i == 0) {
      c.close();
      return;
    }
    c.send(std::string(ok_empty));
    while (!c.read_head().empty()) c.send(std::string(ok_empty));
  });
  Forwarder fwd({"http", backend.address()}, *client);
  auto request = [&](const char* method, std::string body) {
    // Held by pointer because an Exchange cannot be moved: its writer owns a mutex, and req.body
    // points at the body member next to it.
    auto ex = std::make_unique<Exchange>(rt);
    ex->req.method = method;
    ex->req.path = "/r";
    ex->body = StringBody(body);
    ex->req.content_length = body.size();
    ex->run(fwd);
    return ex;
  };
  EXPECT_EQ(request("GET", "")->writer.status, 200);
  // The back-end closes the kept connection as the GET arrives: sent again.
  EXPECT_EQ(request("GET", "")->writer.status, 200);
  // The first GET opens connection 0 and the second reuses it and is dropped; sending it again
  // opens connection 1.
  EXPECT_EQ(backend.connections(), 2);
  EXPECT_EQ(backend.seen().size(), 3u);  // GET, the GET the back-end dropped, the GET sent again

  // Here each connection answers one request and drops the second, and just that second head is
  // recorded.
  ScriptedBackend backend2([&](BackendConn& c, int i) {
    c.read_head();
    c.send(std::string(ok_empty));
    auto head = c.read_head();
    if (head.empty()) return;
    c.record(head);
    c.close();
  });
  Forwarder fwd2({"http", backend2.address()}, *client);
  // Leaves a kept connection in the pool, so the POST below goes out on one that is about to be
  // dropped.
  Exchange first(rt);
  first.get("/");
  first.req.content_length = 0;
  first.run(fwd2);
  StderrCapture log;
  Exchange post(rt);
  post.req.method = "POST";
  post.req.path = "/p";
  post.body = StringBody("data");
  post.req.content_length = 4;
  post.run(fwd2);
  EXPECT_EQ(post.writer.status, 502);
  // Still a single connection: the POST had a body and was not sent again, so the client gets the
  // 502 instead.
  EXPECT_EQ(backend2.connections(), 1);
  EXPECT_EQ(log.count("http: proxy error: "), 1) << log.text();
}

TEST_F(ForwardTest, ThreeConcurrentRequestsLeaveTwoIdle) {
  std::atomic<int> arrived{0};
  ScriptedBackend backend([&](BackendConn& c, int) {
    while (!c.read_head().empty()) {
      ++arrived;
      // No answer goes out until all three requests have arrived. Otherwise an early one could
      // free its connection for a later one, and fewer than three would be opened.
      eventually([&] { return arrived >= 3; });
      c.send(std::string(ok_empty));
    }
  });
  Forwarder fwd({"http", backend.address()}, *client);
  std::vector<std::unique_ptr<Exchange>> exs;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    exs.push_back(std::make_unique<Exchange>(rt));
    exs.back()->get("/c");
    exs.back()->req.content_length = 0;
    done.push_back(exs.back()->start(fwd));
  }
  for (auto& d : done) d.get();
  for (auto& e : exs) EXPECT_EQ(e->writer.status, 200);
  EXPECT_EQ(backend.connections(), 3);
  // All three connections could be reused, but two are kept for one back-end and the third is
  // closed.
  EXPECT_EQ(client->idle_connections(), 2u);
}

TEST_F(ForwardTest, PlainClientKeepsAHundredIdleAndClosesTheOldest) {
  // Two kept connections on each of 51 back-ends: the first back-end's
  // two, idle longest, are closed when the last two come back.
  constexpr int backends = 51;
  std::atomic<int> closed_first{0};
  std::vector<std::unique_ptr<ScriptedBackend>> bes;
  std::vector<std::unique_ptr<std::atomic<int>>> arrived;
  for (int b = 0; b < backends; ++b) {
    arrived.push_back(std::make_unique<std::atomic<int>>(0));
    // The counters are allocated one by one, so this pointer stays valid when the vector grows.
    // The script takes b and count by value because both change with the loop.
    auto* count = arrived.back().get();
    bes.push_back(std::make_unique<ScriptedBackend>([&, b, count](BackendConn& c, int) {
      while (!c.read_head().empty()) {
        // Both requests of a pair are open before either is answered.
        ++*count;
        eventually([&] { return count->load() >= 2; });
        c.send(std::string(ok_empty));
      }
      if (b == 0) ++closed_first;
    }));
  }
  for (int b = 0; b < backends; ++b) {
    Forwarder fwd({"http", bes[b]->address()}, *client);
    Exchange one(rt), two(rt);
    for (auto* ex : {&one, &two}) {
      ex->get("/");
      ex->req.content_length = 0;
    }
    // Both must be started before either is waited for: the script holds back its answers until
    // two requests are in.
    auto f1 = one.start(fwd), f2 = two.start(fwd);
    f1.get();
    f2.get();
    ASSERT_EQ(one.writer.status, 200);
    ASSERT_EQ(two.writer.status, 200);
    ASSERT_EQ(bes[b]->connections(), 2);
    // After the 50th back-end the pool holds exactly 100 and nothing has been closed. The 51st
    // would make it 102, so two have to go.
    if (b == backends - 2) {
      EXPECT_EQ(client->idle_connections(), 100u);
    }
  }
  EXPECT_EQ(client->idle_connections(), 100u);
  EXPECT_TRUE(eventually([&] { return closed_first == 2; }));
}

TEST_F(ForwardTest, IdleConnectionClosedAfterTheIdleExpiry) {
  constexpr auto expiry = 300ms;
  std::atomic<bool> closed{false};
  std::chrono::steady_clock::time_point answered, closed_at;
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.read_head();
    // Taken before the answer is sent, so the measured span covers at least the time the
    // connection was idle.
    answered = std::chrono::steady_clock::now();
    c.send(std::string(ok_empty));
    if (c.read_head().empty()) {
      closed_at = std::chrono::steady_clock::now();
      // Set last: the two time points are plain variables, and the test thread reads them only
      // after it has seen this atomic flag.
      closed = true;
    }
  });
  auto expiring = BackendClient::make_plain(expiry);
  Forwarder fwd({"http", backend.address()}, *expiring);
  auto request = [&] {
    Exchange ex(rt);
    ex.get("/");
    ex.req.content_length = 0;
    ex.run(fwd);
    EXPECT_EQ(ex.writer.status, 200);
  };
  request();
  EXPECT_EQ(expiring->idle_connections(), 1u);
  ASSERT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_GE(closed_at - answered, expiry);
  EXPECT_EQ(expiring->idle_connections(), 0u);
  // The next request opens a new connection.
  request();
  EXPECT_EQ(backend.connections(), 2);
}

TEST_F(ForwardTest, ExpectContinueBodyReleasedAfterOneSecond) {
  std::chrono::steady_clock::duration waited{};
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.record(c.read_head());
    auto t0 = std::chrono::steady_clock::now();
    auto body = c.read_n(5);
    // The back-end never sends a 100 answer, so this is how long the forwarder held the body back
    // by itself.
    waited = std::chrono::steady_clock::now() - t0;
    c.record(body);
    c.send(std::string(ok_empty));
    c.read_head();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Exchange ex(rt);
  ex.req.method = "PUT";
  ex.req.path = "/e";
  ex.req.header.add("Expect", "100-continue");
  ex.body = StringBody("hello");
  ex.req.content_length = 5;
  ex.run(fwd);
  EXPECT_EQ(ex.writer.status, 200);
  auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("Expect: 100-continue\r\n"), std::string::npos);
  EXPECT_EQ(seen[1], "hello");
  // The clock starts when the back-end has read the head, which can be a little after the
  // forwarder began to wait, so slightly less than a second is accepted.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
}

TEST_F(ForwardTest, ExpectContinueFinalAnswerFirstSkipsTheBody) {
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.read_head();
    c.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
    // Keeps the connection open without answering again, until the forwarder closes it or the
    // receive limit passes.
    c.read_all();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Exchange ex(rt);
  ex.req.method = "PUT";
  ex.req.path = "/e";
  ex.req.header.add("Expect", "100-continue");
  ex.body = StringBody("hello");
  ex.req.content_length = 5;
  ex.run(fwd);
  EXPECT_EQ(ex.writer.status, 417);
  EXPECT_EQ(client->idle_connections(), 0u);  // the declared body never went: not reusable
}

// The back-end sends its answer in two pieces and waits until the first
// has been flushed to the client before it sends the second.
TEST_F(ForwardTest, EventStreamAndUnknownLengthArrivePieceByPiece) {
  struct Case {
    const char* head;
    std::string first, second;
    bool streamed;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 20\r\n\r\n", "data: one\n\n",
       "data: 2\n\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nfirst\r\n", "6\r\nsecond\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "first", "second", true},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nContent-Length: 20\r\n\r\n",
       "data: one\n\n", "data: 2\n\n", false},
  };
  for (const auto& c : cases) {
    // The back-end is built before the Exchange, so the script gets at the writer through this
    // pointer, set before the request starts.
    std::atomic<TestWriter*> w{nullptr};
    std::atomic<bool> first_flushed{false};
    ScriptedBackend backend([&](BackendConn& conn, int) {
      conn.read_head();
      conn.send(c.head + c.first);
      // Counts flushed body bytes, since a flush of the head alone would not prove that the first
      // piece got through. The last row has a known length and a content type with a parameter,
      // and expects no flush; it always waits out its limit, hence the shorter 200 ms.
      first_flushed = eventually([&] { return w.load() && w.load()->flushed_bytes > 0; }, c.streamed ? 3000ms : 200ms);
      conn.send(c.second);
      // Only the row with "Connection: close" has a body that ends with the connection; the others
      // mark their own end and stay open.
      if (std::string_view(c.head).find("close") != std::string_view::npos) conn.close();
      else conn.read_head();
    });
    Forwarder fwd({"http", backend.address()}, *client);
    Exchange ex(rt);
    w = &ex.writer;
    ex.get("/s");
    ex.req.content_length = 0;
    ex.run(fwd);
    EXPECT_EQ(first_flushed.load(), c.streamed) << c.head;
    EXPECT_FALSE(ex.writer.aborted) << c.head;
  }
}

TEST_F(ForwardTest, TrailersAnnouncedAndUnannouncedFollowTheBody) {
  ScriptedBackend backend([](BackendConn& c, int) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
           "4\r\nbody\r\n0\r\nX-Checksum: abc\r\nX-Late: 1\r\n\r\n");
    c.read_head();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Exchange ex(rt);
  ex.get("/t");
  ex.req.content_length = 0;
  ex.req.header.add("Te", "trailers");
  ex.run(fwd);
  EXPECT_EQ(ex.writer.body, "body");
  EXPECT_EQ(ex.writer.header().get("Trailer"), "X-Checksum");
  // All four body bytes were flushed to the client.
  EXPECT_EQ(ex.writer.flushed_bytes, 4u);
  // What the client gets behind the body, by the writers' own rule: the
  // announced field's value as well as the unannounced one.
  http::HeaderMap sent = ex.writer.sent_trailer();
  EXPECT_EQ(sent.get("X-Checksum"), "abc");
  EXPECT_EQ(sent.get("X-Late"), "1");
  EXPECT_EQ(sent.size(), 2u);
  // The connection is kept, so the trailer section must have been read to its end; leftover bytes
  // would be taken for the start of the next answer.
  EXPECT_EQ(client->idle_connections(), 1u);
}

TEST_F(ForwardTest, ClientGoneBeforeTheAnswerCancelsTheExchange) {
  std::atomic<bool> closed{false};
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.record(c.read_head());
    // The script sends nothing, so this blocks until the forwarder drops the connection.
    closed = c.peer_closed();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  StderrCapture log;
  Exchange ex(rt);
  ex.get("/slow");
  ex.req.content_length = 0;
  auto done = ex.start(fwd);
  // The request is at the back-end: the exchange waits for the answer.
  ASSERT_TRUE(eventually([&] { return backend.seen().size() == 1; }));
  ex.client_goes_away();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  done.get();
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_EQ(log.count("http: proxy error: context canceled\n"), 1) << log.text();
  EXPECT_EQ(client->idle_connections(), 0u);
}

TEST_F(ForwardTest, ClientGoneAfterTheWholeAnswerWasReadKeepsTheConnection) {
  ScriptedBackend backend(answer_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
  Forwarder fwd({"http", backend.address()}, *client);
  // The answer's last bytes are read; the client leaves while they are
  // written to it.
  Exchange gone(rt);
  gone.get("/");
  gone.req.content_length = 0;
  // Makes the writer's write() mark the client as gone, wait 20 ms and fail. By then both body
  // bytes have been read from the back-end, so nothing is left on that connection.
  gone.writer.gone_on_write = true;
  gone.run(fwd);
  EXPECT_TRUE(gone.writer.aborted);
  EXPECT_EQ(client->idle_connections(), 1u);
  Exchange next(rt);
  next.get("/");
  next.req.content_length = 0;
  next.run(fwd);
  EXPECT_EQ(next.writer.body, "hi");
  EXPECT_EQ(backend.connections(), 1);
}

TEST_F(ForwardTest, ClientGoneDuringTheBodyAbortsWithoutLogLine) {
  std::atomic<bool> closed{false};
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    // 4 of 100 bytes were sent, so the rest of the body is still owed and the forwarder has to
    // close this connection rather than keep it.
    closed = c.peer_closed();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  StderrCapture log;
  Exchange ex(rt);
  ex.get("/b");
  ex.req.content_length = 0;
  auto done = ex.start(fwd);
  // Reads through body_copy(), which takes the writer's lock, because the runtime threads may be
  // appending at the same time.
  ASSERT_TRUE(eventually([&] { return ex.writer.body_copy() == "part"; }));
  ex.client_goes_away();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(ex.writer.aborted);
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  // Unlike a client that leaves before the answer, one that leaves during the body produces no log
  // line at all.
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace dorn::test
