// HTTP/2 connection handling over TLS: curl, nghttp and h2load through to
// a small test handler, and raw frames where clients hide the details.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <vector>

#include "component/reverseProxy/forward_fixture.h"
#include "component/reverseProxy/tls_fixture.h"
#include "platform/memory/session_memory.h"
#include "reverseProxy/backend_client.h"
#include "reverseProxy/forwarder.h"
#include "reverseProxy/http2_security.h"
#include "reverseProxy/proxy_http2_connection.h"

namespace dorn::test {
namespace {

using reverseProxy::AnswerWriter;
using reverseProxy::Request;

// Answers by path; stands in for the Forwarder.
class TestHandler final : public reverseProxy::Handler {
 public:
  // Counts at entry, so requests that later throw or abort are included, while those refused
  // before the handler are not. Atomic because the tests read it from outside the server's
  // handlers.
  std::atomic<int> served{0};
  // What the sessions held each time /held was asked for.
  std::mutex held_mutex;
  // Guarded by held_mutex and kept in the order the notes were taken, which lets a test compare an
  // early note with the last.
  std::vector<std::size_t> held;

  // A path that matches no branch writes nothing and ends as an empty answer, just as /held does
  // after taking its note.
  asio::awaitable<void> serve(Request& req, AnswerWriter& w) override {
    ++served;
    boost::system::error_code ec;
    if (req.path == "/hello") {
      co_await w.write(asio::buffer(std::string_view("<html>hello</html>")));
    } else if (req.path == "/echo") {
      std::string body;
      char buf[8192];
      for (;;) {
        // An error code is the only way out of the loop, so the end of the body and a failed read
        // look alike: the echo holds whatever had arrived by then.
        std::size_t n = co_await req.body->read_some(asio::buffer(buf), ec);
        if (ec) break;
        body.append(buf, n);
      }
      // "none" keeps a body sent without a length apart from one declared as 0, which would give
      // "0".
      w.header().set("X-Request-Length", req.content_length ? std::to_string(*req.content_length) : "none");
      w.header().set("Content-Type", "application/octet-stream");
      co_await w.write(asio::buffer(body));
    } else if (req.path == "/info") {
      // The client's port changes from run to run, so only the address prefix is checked; an
      // unexpected peer is printed in full to make the failure readable.
      std::string text = "method=" + req.method + " host=" + req.host + " query=" + req.raw_query +
                         " proto=" + std::to_string(req.proto_major) + " cookie=" + std::string(req.header.get("Cookie")) +
                         " remote=" + (req.remote_addr.starts_with("127.0.0.1:") ? "ok" : req.remote_addr) +
                         " alpn=" + (req.tls ? req.tls->alpn : "");
      w.header().set("Content-Type", "text/plain");
      w.header().set("Connection", "keep-alive");  // not carried by HTTP/2
      co_await w.write(asio::buffer(text));
    } else if (req.path == "/big") {
      // Past the hold-back: no declared length.
      std::string chunk(16384, 'x');
      // 64 writes of 16384 bytes make 1,048,576 bytes.
      for (int i = 0; i < 64; ++i) co_await w.write(asio::buffer(chunk));
    } else if (req.path == "/trailers") {
      // Has to be set before the flush sends the header. Declaring X-Checksum here is what lets
      // the value set through header() after the flush go out as a trailer; X-Late is not declared
      // and so goes through trailer().
      w.header().set("Trailer", "X-Checksum");
      w.header().set("Content-Type", "text/plain");
      co_await w.write(asio::buffer(std::string_view("abc")));
      co_await w.flush();
      w.header().set("X-Checksum", "900150983cd24fb0");
      w.trailer().set("X-Late", "1");
    } else if (req.path == "/held") {
      // There is no co_await while this lock is held, so the coroutine cannot be suspended with
      // the mutex taken.
      std::lock_guard lock(held_mutex);
      held.push_back(memory::session_memory_held());
    } else if (req.path == "/status") {
      w.write_status(404);
    } else if (req.path == "/panic") {
      throw std::runtime_error("handler fault");
    } else if (req.path == "/abort") {
      // The flush puts part of the answer on its way before the abort, so the client sees a stream
      // that breaks off after it has begun.
      co_await w.write(asio::buffer(std::string_view("partial")));
      co_await w.flush();
      w.abort();
    }
  }
};

// Captures the handler by reference, so the handler must outlive the server that is given the
// returned function.
TlsServe h2_serve(reverseProxy::Handler& h) {
  // Not a coroutine itself: it hands back serve_http2's frame.
  return [&h](reverseProxy::TlsHandshake hs, std::string remote) -> asio::awaitable<void> {
    return reverseProxy::serve_http2(std::move(hs.stream), h, std::move(remote), hs.state);
  };
}

// The certificate and key are made once for the suite, while each test gets its own handler and
// server. Counts and notes in the handler therefore start empty in every test, and no test depends
// on another's connections.
class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Pem pem = make_pem(*dir_, KeyKind::rsa_pkcs8, "rsa");
    write_text(dir_->file("server.crt"), pem.cert);
    write_text(dir_->file("server.key"), pem.key);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    auto policy = reverseProxy::TlsListenerPolicy::load(dir_->file("server.crt"), dir_->file("server.key"));
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // server_.
    ASSERT_TRUE(policy);
    server_ = std::make_unique<TlsTestServer>(std::move(policy), h2_serve(handler_));
  }

  // The path is appended as it is. Callers whose path holds characters special to the shell, such
  // as ? or ;, must put quotes around the result.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }
  // Returns the output alone and drops the exit status, so tests judge by the text. The timeout
  // turns a hung connection into a failed expectation, and -k accepts the test's own certificate.
  std::string curl(const std::string& args) const { return run("timeout 20 curl -sk --http2 " + args).output; }
  // The first word of args picks the script's scenario; the tests compare its printed lines
  // exactly, so script and expectations change together.
  std::string raw(const std::string& args) const {
    return run(std::string("timeout 20 /usr/bin/python3 ") + DORN_H2_RAW + " " + args).output;
  }

  static TempDir* dir_;
  // Declared before server_, so it is destroyed after it: the server's function holds a reference
  // to this handler.
  TestHandler handler_;
  std::unique_ptr<TlsTestServer> server_;
};
TempDir* Http2Test::dir_ = nullptr;

TEST_F(Http2Test, AnswersCompletedWithinTheHoldBackGetLengthTypeAndDate) {
  // "-D -" writes the header to the same output as the body, so one string serves both checks. The
  // length is 6 + 5 + 7 = 18, and since the handler sets neither length nor type, both have to
  // come from the serving side.
  auto out = curl("-D - " + url("/hello"));
  EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("content-length: 18\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(date: \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT)"))) << out;
  EXPECT_NE(out.find("<html>hello</html>"), std::string::npos);

  auto status = curl("-D - " + url("/status"));
  EXPECT_NE(status.find("HTTP/2 404"), std::string::npos) << status;
  EXPECT_NE(status.find("content-length: 0"), std::string::npos) << status;
}

TEST_F(Http2Test, RequestFieldsAndBodies) {
  // Two Cookie fields must reach the handler as one value joined with "; ". The quotes keep the
  // shell from treating the ? as a pattern.
  auto info = curl("-H 'Cookie: a=1' -H 'Cookie: b=2' '" + url("/info?x=1") + "'");
  EXPECT_EQ(info,
            "method=GET host=127.0.0.1:" + std::to_string(server_->port()) +
                " query=x=1 proto=2 cookie=a=1; b=2 remote=ok alpn=h2")
      << info;
  // The body is discarded, so the search sees header fields only. HTTP/2 field names are lower
  // case, hence "connection:".
  auto head = curl("-D - -o /dev/null " + url("/info"));
  EXPECT_EQ(head.find("connection:"), std::string::npos) << head;

  TempDir tmp;
  // With the handler's 8192-byte buffer this takes at least 37 reads, so the echo also checks that
  // the pieces are joined in order.
  std::string body(300000, 'b');
  write_text(tmp.file("body"), body);
  auto echo = curl("-D " + tmp.file("head") + " --data-binary @" + tmp.file("body") + " " + url("/echo"));
  EXPECT_EQ(echo.size(), body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300,000 bytes;
  // the size check before it reports the lengths.
  EXPECT_TRUE(echo == body);
  EXPECT_NE(read_text(tmp.file("head")).find("x-request-length: 300000"), std::string::npos);
  // Streamed without a declared length.
  auto chunked = curl("-H 'Transfer-Encoding: chunked' --data-binary @" + tmp.file("body") + " -D " +
                      tmp.file("head") + " " + url("/echo"));
  EXPECT_TRUE(chunked == body) << chunked.size();
  // The second curl run overwrote the same header file, so this reads the answer to the request
  // without a length.
  EXPECT_NE(read_text(tmp.file("head")).find("x-request-length: none"), std::string::npos);
}

TEST_F(Http2Test, LongAnswersStreamWithoutLengthAndTrailersFollow) {
  auto big = curl("-D - " + url("/big"));
  EXPECT_EQ(big.find("content-length"), std::string::npos);
  // Looks for one unbroken run of the full length, so a lost chunk or stray bytes between chunks
  // would fail. Only the size is printed on failure.
  EXPECT_TRUE(big.find(std::string(16384 * 64, 'x')) != std::string::npos) << big.size();

  auto out = run("timeout 20 nghttp -v " + url("/trailers")).output;
  // The body, then a HEADERS frame with END_STREAM carrying the declared
  // and the late trailer (nghttp prints a frame's fields before the frame).
  auto data = out.find("recv DATA frame");
  // Fatal because substr would throw if the position were npos.
  ASSERT_NE(data, std::string::npos) << out;
  auto tail = out.substr(data);
  EXPECT_NE(tail.find("x-checksum: 900150983cd24fb0"), std::string::npos) << out;
  EXPECT_NE(tail.find("x-late: 1"), std::string::npos) << out;
  // Flags 0x05 are END_STREAM (0x1) and END_HEADERS (0x4): the trailers fit in one frame, and that
  // frame ends the stream.
  EXPECT_NE(tail.find("recv HEADERS frame <length=32, flags=0x05"), std::string::npos) << out;
  // Searched in the whole output, not in the tail, because the announcement belongs to the header
  // that precedes the body.
  EXPECT_NE(out.find("trailer: X-Checksum"), std::string::npos) << out;
}

TEST_F(Http2Test, FaultsAndAbortsResetOnlyTheirStream) {
  StderrCapture log;
  auto out = run("timeout 20 nghttp -v " + url("/panic") + " " + url("/abort") + " " + url("/hello")).output;
  EXPECT_EQ(out.empty(), false);
  std::regex reset(R"(recv RST_STREAM frame <length=4, flags=0x00, stream_id=\d+>\s+\(error_code=INTERNAL_ERROR)");
  // Counts the matches: exactly two, one for /panic and one for /abort. The stream number is left
  // open, so the check does not depend on how nghttp numbers its requests.
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), reset), std::sregex_iterator()), 2) << out;
  EXPECT_NE(out.find("<html>hello</html>"), std::string::npos) << out;
  EXPECT_TRUE(eventually([&] { return log.text().find("http2: panic serving 127.0.0.1:") != std::string::npos; }));
  auto text = log.text();
  EXPECT_NE(text.find(": handler fault\n"), std::string::npos) << text;
  // A thrown exception is logged with its message, whereas a deliberate abort resets its stream
  // without a log line.
  EXPECT_EQ(text.find("abort"), std::string::npos) << text;
}

TEST_F(Http2Test, OptionsStarAndSemicolonWarning) {
  StderrCapture log;
  // The quotes stop the shell from expanding * to file names.
  auto out = curl("-X OPTIONS --request-target '*' -D - " + url(""));
  EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("content-length: 0"), std::string::npos) << out;
  // Unquoted, the semicolon would end the shell command. The answer is ignored, as only the logged
  // warning matters here.
  curl("'" + url("/info?a=1;b=2") + "'");
  EXPECT_TRUE(eventually([&] { return log.text().find("semicolon") != std::string::npos; }));
  EXPECT_NE(log.text().find("http: URL query contains semicolon, which is no longer a supported separator"),
            std::string::npos);
}

// Serves through the route's handler and notes, for each request, whether
// its client had gone when serving ended.
class GoneNoting final : public reverseProxy::Handler {
 public:
  explicit GoneNoting(reverseProxy::Handler& inner) : inner_(inner) {}
  asio::awaitable<void> serve(Request& req, AnswerWriter& w) override {
    // If the inner handler throws, the exception passes through and no note is made. The lock is
    // taken only after this await, so it is never held across a suspension.
    co_await inner_.serve(req, w);
    std::lock_guard lock(m_);
    ended_.push_back(req.path + (w.is_client_gone() ? " gone" : " served"));
  }
  // Returns a sorted copy, because streams may finish in any order and callers compare against a
  // fixed list.
  std::vector<std::string> ended() {
    std::lock_guard lock(m_);
    auto out = ended_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  reverseProxy::Handler& inner_;
  std::mutex m_;
  std::vector<std::string> ended_;
};

TEST_F(Http2Test, ClientResetFiresClientGone) {
  // A reset is the client going away from one stream only: the exchange
  // with the back-end for it is cancelled mid-answer (the back-end sees
  // its connection closed), while the connection and the stream the
  // client opens next go on.
  StderrCapture log;
  ScriptedBackend backend([](BackendConn& c, int) {
    std::string head = c.read_head();
    if (head.starts_with("GET /hold ")) {
      // Promises 1,000,000 bytes but sends 16,384, so the exchange cannot complete by itself and
      // is still under way when the client resets the stream.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(16384, 'h'));
      c.record(c.peer_closed() ? "hold: closed by the proxy" : "hold: still open");
    } else if (head.starts_with("GET /fast ")) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfast");
      c.record("fast: answered");
    }
  });
  // The front's context outlives the client, whose pool keeps its timer
  // there.
  std::unique_ptr<TlsTestServer> front;
  auto client = reverseProxy::BackendClient::make_plain();
  reverseProxy::Forwarder forwarder({"http", backend.address()}, *client);
  GoneNoting noting(forwarder);
  auto policy = reverseProxy::TlsListenerPolicy::load(dir_->file("server.crt"), dir_->file("server.key"));
  ASSERT_TRUE(policy);
  // Filled only now because it needs noting, but declared above client, so it is destroyed after
  // client.
  front = std::make_unique<TlsTestServer>(std::move(policy), h2_serve(noting));

  // Client streams have odd numbers, so the request after the reset stream 1 is stream 3. The
  // answered ping shows that the connection itself survived.
  EXPECT_EQ(raw("reset-one " + std::to_string(front->port())), "stream 3 200 fast\nping answered\n");
  EXPECT_TRUE(eventually([&] { return noting.ended().size() == 2; }));
  EXPECT_EQ(noting.ended(), (std::vector<std::string>{"/fast served", "/hold gone"}));
  EXPECT_TRUE(eventually([&] { return backend.seen().size() == 2; }));
  auto seen = backend.seen();
  // The two back-end connections record independently, so their order is not fixed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"fast: answered", "hold: closed by the proxy"}));
}

TEST_F(Http2Test, HundredConcurrentStreamsOnOneConnection) {
  auto out = run("timeout 60 h2load -n 100 -c 1 -m 100 " + url("/hello")).output;
  EXPECT_NE(out.find("requests: 100 total, 100 started, 100 done, 100 succeeded"), std::string::npos) << out;
  // 40 answers of 1 MiB, twenty at a time, make the streams share the connection's flow control,
  // which the short /hello answers hardly touch.
  auto big = run("timeout 60 h2load -n 40 -c 1 -m 20 " + url("/big")).output;
  EXPECT_NE(big.find("40 succeeded"), std::string::npos) << big;
}

TEST_F(Http2Test, ManyStreamsOnOneConnectionLeaveItsSessionAsItWas) {
  // h2load goes through the list in turn on one connection, ten streams at
  // a time: every hundredth request notes what the sessions hold.
  TempDir tmp;
  std::string list;
  for (int i = 0; i < 99; ++i) list += url("/hello") + "\n";
  // The list has 99 + 1 = 100 lines, so 12,000 requests run through it 120 times and leave 120
  // notes.
  list += url("/held") + "\n";
  write_text(tmp.file("uris"), list);
  auto out = run("timeout 60 h2load -n 12000 -c 1 -m 10 -i " + tmp.file("uris")).output;
  ASSERT_NE(out.find("12000 succeeded"), std::string::npos) << out;
  std::lock_guard lock(handler_.held_mutex);
  // Fatal because the lines below index the tenth note and the last one.
  ASSERT_EQ(handler_.held.size(), 120u);
  // From the tenth note on (a thousand streams in), nothing accumulates.
  EXPECT_LT(handler_.held.back(), handler_.held[9] + 64 * 1024)
      << "session bytes " << handler_.held[9] << " -> " << handler_.held.back();
}

// The expected 1048576 is the whole of one answer, the same size as the 64 * 16384 bytes that /big
// writes.
TEST_F(Http2Test, AStreamTheClientReadsGoesOnWhileUnreadOnesHoldTheConnectionsBudget) {
  // 100 answers of 1 MiB that the client lets queue up to their limit hold
  // more than the connection's budget; the one stream it then reads brings
  // its whole answer.
  EXPECT_EQ(raw("read-one-of " + std::to_string(server_->port()) + " 100"), "1048576\n");
}

TEST_F(Http2Test, FirstFramesAreTheSettingsAndTheWindowUpdate) {
  // Each line starts with the frame type, flags and stream: type 4 is SETTINGS and type 8 is
  // WINDOW_UPDATE, both on stream 0. The comparison is exact, so a changed setting, or merely a
  // changed order, has to be updated here.
  auto out = raw("first-frames " + std::to_string(server_->port()));
  EXPECT_EQ(out,
            "4 0 0 0005001000000003000000fa000600100140000400100000\n"
            "8 0 0 000f0001\n");
}

TEST_F(Http2Test, PrefaceAndSettingsTimers) {
  StderrCapture log;
  auto port = std::to_string(server_->port());
  auto out = raw("no-settings " + port);
  // Closed 2 s after the magic (with some slack for a busy machine).
  ASSERT_TRUE(out.starts_with("closed after ")) << out;
  // "closed after " is 13 characters long, so the number starts at index 13; stod ignores whatever
  // follows it.
  double took = std::stod(out.substr(13));
  EXPECT_GE(took, 1.9) << out;
  EXPECT_LE(took, 3.0) << out;
  EXPECT_NE(log.text().find("timeout waiting for SETTINGS frames from 127.0.0.1:"), std::string::npos);

  EXPECT_EQ(raw("bad-preface " + port), "closed\n");
  EXPECT_TRUE(eventually([&] {
    return log.text().find("http2: server: error reading preface from client 127.0.0.1:") != std::string::npos;
  }));
}

TEST_F(Http2Test, SecurityFloorGoaway) {
  auto port = std::to_string(server_->port());
  // SECLEVEL=0 lets the client's OpenSSL negotiate TLS 1.1 at all. The handshake has to succeed,
  // since the refusal comes afterwards as an HTTP/2 GOAWAY with code 12, INADEQUATE_SECURITY.
  EXPECT_EQ(raw("floor " + port + " 1.1 DEFAULT@SECLEVEL=0"), "GOAWAY 12 TLS version too low\n");
  EXPECT_EQ(raw("floor " + port + " 1.2 AES128-SHA"), "GOAWAY 12 Prohibited TLS 1.2 Cipher Suite: 2f\n");
}

TEST_F(Http2Test, ConnectionErrorsEndOnlyTheirConnection) {
  StderrCapture log;
  auto port = std::to_string(server_->port());
  // Each frame starts with a 9-byte header: 3 bytes of length, 1 of type, 1 of flags and 4 of
  // stream number. The oversized case sends the header alone with length 0x100001, or 1,048,577,
  // so it must be refused without waiting for a payload.
  struct Case {
    const char* name;
    const char* frames;  // hex
    const char* answer;
  } cases[] = {
      {"WINDOW_UPDATE of 0 on the connection", "000004080000000000" "00000000", "GOAWAY 1\nclosed\n"},
      {"DATA on stream 0", "000001000000000000" "00", "GOAWAY 1\nclosed\n"},
      {"frame over the announced size", "100001000000000001", "GOAWAY 6\nclosed\n"},
      {"undecodable header block", "000004010500000001" "ffffffff", "GOAWAY 9\nclosed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw("frames " + port + " " + c.frames), c.answer) << c.name;
  auto text = log.text();
  // Three codes cover four cases, because the first two both end in PROTOCOL_ERROR. They
  // correspond to GOAWAY 1, 6 and 9 in the table.
  for (const char* code : {"PROTOCOL_ERROR", "FRAME_SIZE_ERROR", "COMPRESSION_ERROR"})
    EXPECT_TRUE(std::regex_search(
        text, std::regex(std::string(R"(http2: server connection error from 127\.0\.0\.1:\d+: .*)") + code)))
        << code << "\n" << text;
  // A malformed request resets only its stream.
  EXPECT_EQ(raw("bad-header " + port), "RST_STREAM 1 1\nHEADERS 3\n");
  // A new connection after all those failures shows that the server is still serving.
  EXPECT_NE(curl(url("/hello")).find("hello"), std::string::npos);
}

TEST_F(Http2Test, HeaderListsPastTheAnnouncedSizeAreNeverServed) {
  // The announced SETTINGS_MAX_HEADER_LIST_SIZE is 1,048,896. Streams 3 and
  // 5 (the latter a few hundred bytes of references into the HPACK table)
  // are answered 431 without reaching the handler; trailers past the size
  // reset their stream; the connection goes on.
  auto out = raw("header-lists " + std::to_string(server_->port()) + " 1048896");
  EXPECT_EQ(out, "1 200\n3 431\n5 431\n7 RST_STREAM 2\n9 200\n");
  // The three are streams 1, 7 and 9. Stream 7 counts because its own header list was acceptable
  // and only its trailers were too large.
  EXPECT_EQ(handler_.served.load(), 3);
}

// Needs no server, as the check works from the TLS state alone.
TEST(Http2Security, BlockList) {
  struct Case {
    int version;
    std::uint16_t suite;
    // Null means the combination is allowed. The last two rows show that the version is judged
    // first: 0xC02F passes under TLS 1.2, yet under 1.1 the answer names the version and not the
    // suite.
    const char* failure;
  } cases[] = {
      {TLS1_3_VERSION, 0x1301, nullptr},
      {TLS1_2_VERSION, 0xC02F, nullptr},
      {TLS1_2_VERSION, 0xCCA9, nullptr},
      {TLS1_2_VERSION, 0x009E, nullptr},
      {TLS1_2_VERSION, 0x002F, "Prohibited TLS 1.2 Cipher Suite: 2f"},
      {TLS1_2_VERSION, 0x009C, "Prohibited TLS 1.2 Cipher Suite: 9c"},
      {TLS1_2_VERSION, 0xC013, "Prohibited TLS 1.2 Cipher Suite: c013"},
      {TLS1_2_VERSION, 0x000A, "Prohibited TLS 1.2 Cipher Suite: a"},
      {TLS1_1_VERSION, 0xC02F, "TLS version too low"},
      {TLS1_VERSION, 0xC013, "TLS version too low"},
  };
  for (const auto& c : cases) {
    reverseProxy::TlsState s;
    s.version = c.version;
    s.cipher_suite = c.suite;
    auto got = reverseProxy::http2_security_failure(s);
    // Both sides turn "no failure" into "none", so a null pointer is never compared as text. The
    // suite is printed in decimal: a failing 0x002F row shows 47.
    EXPECT_EQ(got.value_or("none"), c.failure ? c.failure : "none") << c.suite;
  }
}

}  // namespace
}  // namespace dorn::test
