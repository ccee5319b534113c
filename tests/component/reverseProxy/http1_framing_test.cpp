// Where a request or an answer ends, seen from both sides of the proxy:
// raw client sockets through the real HTTP/1.x listener, the Forwarder and
// the plain back-end client, to a scripted back-end that records exactly
// what reaches it. Bytes that one side could read as a second message must
// never become one, and bytes a parser would stop at must not be relayed.
#include <gtest/gtest.h>

#include <charconv>
#include <optional>

#include "component/reverseProxy/forward_fixture.h"
#include "component/reverseProxy/http1_fixture.h"
#include "component/reverseProxy/tls_fixture.h"
#include "reverseProxy/listener.h"

namespace dorn::test {
namespace {

using namespace std::string_literals;
using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

// The data of a chunked body (extensions and trailer fields skipped), or
// nullopt when it does not end with its last chunk and the empty line.
std::optional<std::string> dechunk(std::string_view s) {
  std::string out;
  while (true) {
    auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    auto line = s.substr(0, eol);
    auto [p, e] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (e != std::errc() || p == line.data()) return std::nullopt;
    s.remove_prefix(eol + 2);
    if (size == 0) break;
    if (s.size() < size + 2 || s.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(s.substr(0, size));
    s.remove_prefix(size + 2);
  }
  // Trailer lines up to the empty one.
  while (true) {
    auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    if (eol == 0) return out;
    s.remove_prefix(eol + 2);
  }
}

// Reads the chunked body the proxy sends through its last chunk; nullopt
// when the proxy closed first.
std::optional<std::string> read_chunked_body(BackendConn& c) {
  std::string raw;
  while (true) {
    if (auto body = dechunk(raw)) return body;
    std::string byte = c.read_n(1);
    if (byte.empty()) return std::nullopt;
    raw += byte;
  }
}

// Records every request head with its body ("<cut>" when the proxy closed
// inside it) and answers each with "ok".
void record_and_answer(BackendConn& c, int) {
  while (true) {
    std::string head = c.read_head();
    if (head.empty()) return;
    std::string body;
    if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      auto b = read_chunked_body(c);
      if (!b) {
        c.record(head + c.buffered() + "<cut>");
        return;
      }
      body = *b;
    } else if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      body = c.read_n(std::stoul(head.substr(at + 18)));
    }
    c.record(head + body);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
}

int count(std::string_view s, std::string_view needle) {
  int n = 0;
  for (auto at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

struct Http1Framing : ::testing::Test {
  Runtime rt;
  std::unique_ptr<BackendClient> client = BackendClient::make_plain();

  std::uint16_t listen(Forwarder& fwd) { return reverseProxy::serve_on_ephemeral_port(rt.ctx(), fwd); }
};

// Sends one request and reads until the proxy closes.
std::string roundtrip_on(std::uint16_t port, std::string_view request) {
  RawClient c(port);
  c.send(request);
  return c.read_all();
}

TEST_F(Http1Framing, ChunkedRequestThatAlsoHasALengthIsAnsweredThenTheConnectionCloses) {
  ScriptedBackend backend(record_and_answer);
  Forwarder fwd({"http", backend.address()}, *client);
  std::uint16_t port = listen(fwd);
  ASSERT_NE(port, 0);

  // The length covers the last chunk and the request behind it: a peer
  // that goes by the length sees one request, one that goes by the chunks
  // sees two.
  const std::string body = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string post = "POST /up HTTP/1.1\r\nHost: localhost\r\n";
  struct Seen {
    std::string request_line, framing;  // framing: the one framing line the back-end gets, if any
  };
  struct Case {
    std::string name, request;
    std::vector<Seen> seen;  // the requests the back-end gets
    bool close_field;        // the answer says "Connection: close"
  };
  const Seen post_chunked{"POST /up HTTP/1.1\r\n", "\r\nTransfer-Encoding: chunked\r\n"};
  const std::vector<Case> cases = {
      {"length first", post + length + "Transfer-Encoding: chunked\r\n\r\n" + body, {post_chunked}, true},
      {"length last", post + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + body, {post_chunked}, true},
      {"blank before", post + length + "Transfer-Encoding:  chunked\r\n\r\n" + body, {post_chunked}, true},
      {"tab before", post + length + "Transfer-Encoding:\tchunked\r\n\r\n" + body, {post_chunked}, true},
      {"upper case", post + length + "Transfer-Encoding: CHUNKED\r\n\r\n" + body, {post_chunked}, true},
      // HTTP/1.0 goes by the length, and the connection it asked to keep
      // closes all the same.
      {"http/1.0 keep-alive",
       "POST /up HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "helloGET /smuggled HTTP/1.0\r\n\r\n",
       {{"POST /up HTTP/1.1\r\n", "\r\nContent-Length: 5\r\n"}}, false},
      // Chunked alone keeps the connection for the request behind it.
      {"chunked alone",
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           "GET /next HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       {post_chunked, {"GET /next HTTP/1.1\r\n", ""}}, true},
  };
  for (const auto& c : cases) {
    std::size_t before = backend.seen().size();
    RawClient client(port);
    client.send(c.request);
    std::string got = client.read_all();
    EXPECT_TRUE(client.closed_by_server()) << c.name << ": " << got;
    EXPECT_EQ(count(got, " 200 OK\r\n"), static_cast<int>(c.seen.size())) << c.name << ": " << got;
    EXPECT_EQ(got.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("\r\nConnection: close\r\n") != std::string::npos, c.close_field) << c.name << ": " << got;

    auto seen = backend.seen();
    ASSERT_EQ(seen.size() - before, c.seen.size()) << c.name;
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      const std::string& req = seen[before + i];
      EXPECT_TRUE(req.starts_with(c.seen[i].request_line)) << c.name << ": " << req;
      int framing = count(req, "\r\nTransfer-Encoding:") + count(req, "\r\nContent-Length:");
      EXPECT_EQ(framing, c.seen[i].framing.empty() ? 0 : 1) << c.name << ": " << req;
      if (!c.seen[i].framing.empty()) {
        EXPECT_NE(req.find(c.seen[i].framing), std::string::npos) << c.name << ": " << req;
      }
      EXPECT_EQ(req.find("smuggled"), std::string::npos) << c.name << ": " << req;
    }
  }
}

// Chunk-size lines with and without valid extensions: name, optional
// value as token or quoted string, blanks around ";" and "=".
const std::vector<std::string> good_chunk_lines = {
    "5",           "5;a",         "5;a=b",           "5 ;a",          "5; a",          "5;a =b",
    "5;a= b",      "5 \t; a = b", "5;a=\"q \\\" ;\"", "5;a;b=c",       "5;a=b;c=\"\"",  "000005",
    "5 ",          "5;a=\"\x80\"", "5;!#$%&'*+-.^_`|~=x",
};
const std::vector<std::string> bad_chunk_lines = {
    "5;a\rb",       "5;a\0b"s,       "5;",         "5;=b",          "5;a=",        "5;a=b c",
    "5;a=\"open",   "5;a=\"x\"y",    "5;a b",      "5;a=\"\x01\"",  "5 x",         "5;a,b",
    "5;a=b\x7f",    " 5",            "zz",         "0x5",           "-5",          "5;a=\"\\\x01\"",
    "10000000000000000",
};

// Chunks of "hello" with the bad line as the first chunk's size line, and
// where the line is one of size 5, as the last chunk's (with size 0).
std::vector<std::string> with_bad_line(const std::string& line) {
  std::vector<std::string> out{line + "\r\nhello\r\n0\r\n\r\n"};
  if (line.starts_with('5')) out.push_back("5\r\nhello\r\n0" + line.substr(1) + "\r\n\r\n");
  return out;
}

TEST_F(Http1Framing, ChunkExtensionsOfARequestBodyAreCheckedBeforeTheBodyGoesOn) {
  StderrCapture log;
  ScriptedBackend backend(record_and_answer);
  Forwarder fwd({"http", backend.address()}, *client);
  std::uint16_t port = listen(fwd);
  ASSERT_NE(port, 0);
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

  for (const auto& line : good_chunk_lines) {
    std::size_t before = backend.seen().size();
    std::string got = roundtrip_on(port, head + line + "\r\nhello\r\n0;last=1\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << line << ": " << got;
    auto seen = backend.seen();
    ASSERT_EQ(seen.size(), before + 1) << line;
    EXPECT_TRUE(seen.back().ends_with("\r\n\r\nhello")) << line << ": " << seen.back();
  }
  EXPECT_EQ(log.count("http: proxy error"), 0) << log.text();

  // A bad line in the first chunk or in the last one: the back-end never
  // sees a complete body, the client gets the error answer, and the
  // connection closes.
  for (const auto& line : bad_chunk_lines) {
    for (const std::string& chunks : with_bad_line(line)) {
      std::size_t before = backend.seen().size();
      int lines_before = log.count("http: proxy error: reading the request body: malformed chunked encoding\n");
      std::string got = roundtrip_on(port, head + chunks);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << line << ": " << got;
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << line << ": " << got;
      ASSERT_TRUE(eventually([&] { return backend.seen().size() == before + 1; })) << line;
      EXPECT_TRUE(backend.seen().back().ends_with("<cut>")) << line << ": " << backend.seen().back();
      EXPECT_TRUE(eventually([&] {
        return log.count("http: proxy error: reading the request body: malformed chunked encoding\n") ==
               lines_before + 1;
      })) << line << ": " << log.text();
    }
  }
}

TEST_F(Http1Framing, ChunkExtensionsOfAnAnswerBodyAreCheckedBeforeTheBodyGoesOn) {
  std::mutex m;
  std::string chunks;  // what the back-end sends behind its head
  ScriptedBackend backend([&](BackendConn& c, int) {
    while (!c.read_head().empty()) {
      std::lock_guard lock(m);
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    }
  });
  Forwarder fwd({"http", backend.address()}, *client);
  std::uint16_t port = listen(fwd);
  ASSERT_NE(port, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto answer_with = [&](std::string c) {
    {
      std::lock_guard lock(m);
      chunks = std::move(c);
    }
    return roundtrip_on(port, get);
  };

  StderrCapture log;
  for (const auto& line : good_chunk_lines) {
    std::string got = answer_with(line + "\r\nhello\r\n0;last=1\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << line << ": " << got;
    EXPECT_EQ(dechunk(body_of(got)), "hello") << line << ": " << got;
  }
  EXPECT_EQ(log.count("read error"), 0) << log.text();

  // The answer breaks off where the bad line stands: the client's
  // connection closes without the last chunk.
  int lines = 0;
  for (const auto& line : bad_chunk_lines) {
    for (const std::string& c : with_bad_line(line)) {
      std::string got = answer_with(c);
      ++lines;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << line << ": " << got;
      EXPECT_EQ(dechunk(body_of(got)), std::nullopt) << line << ": " << got;
      EXPECT_TRUE(eventually([&] {
        return log.count("forwarder: read error during body copy: malformed chunked encoding\n") == lines;
      })) << line << ": " << log.text();
    }
  }
}

TEST_F(Http1Framing, BackendFieldValuesWithNulAreRefusedAndBareCarriageReturnsBecomeBlanks) {
  std::mutex m;
  std::string answer;
  ScriptedBackend backend([&](BackendConn& c, int) {
    if (c.read_head().empty()) return;
    std::lock_guard lock(m);
    c.send(answer);
  });
  Forwarder fwd({"http", backend.address()}, *client);
  std::uint16_t port = listen(fwd);
  ASSERT_NE(port, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n\r\n";
  const std::string ok = "\r\nContent-Length: 2\r\n\r\nok";
  const std::string refused = "HTTP/1.1 502 Bad Gateway\r\n";

  struct Case {
    std::string name, request, answer;
    std::string start;                         // how the client's answer starts
    std::vector<std::string> present, absent;  // in the client's answer
    std::string log;                           // the one log line it causes
  };
  const std::vector<Case> cases = {
      {"nul in a value", get, "HTTP/1.1 200 OK\r\nX-A: a\0X-Evil: 1"s + ok, refused, {}, {"X-A", "X-Evil"},
       "http: proxy error: malformed HTTP response header line\n"},
      {"nul at a value's end", get, "HTTP/1.1 200 OK\r\nX-A: a\0"s + ok, refused, {}, {"X-A"},
       "http: proxy error: malformed HTTP response header line\n"},
      {"nul in a folded line", get, "HTTP/1.1 200 OK\r\nX-A: a\r\n b\0c"s + ok, refused, {}, {"X-A"},
       "http: proxy error: malformed HTTP response header line\n"},
      {"nul in the reason", get, "HTTP/1.1 200 O\0K"s + ok, refused, {}, {},
       "http: proxy error: malformed HTTP status line\n"},
      {"nul in a trailer", get,
       "HTTP/1.1 200 OK\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: a\0b\r\n\r\n"s,
       "HTTP/1.1 200 OK\r\n", {}, {"a\0b"s, "\r\n0\r\n"},
       "forwarder: read error during body copy: malformed HTTP response header line\n"},
      {"bare carriage return", get, "HTTP/1.1 200 OK\r\nX-A: a\rX-Evil: 1" + ok, "HTTP/1.1 200 OK\r\n",
       {"\r\nX-A: a X-Evil: 1\r\n"}, {"\rX-Evil"}, ""},
      {"folded line", get, "HTTP/1.1 200 OK\r\nX-A: a\r\n X-Evil: 1" + ok, "HTTP/1.1 200 OK\r\n",
       {"\r\nX-A: a X-Evil: 1\r\n"}, {"\r\nX-Evil", "\r\n X-Evil"}, ""},
      {"tab and obs-text", get, "HTTP/1.1 200 OK\r\nX-A: a\tb\xff" + ok, "HTTP/1.1 200 OK\r\n",
       {"\r\nX-A: a\tb\xff\r\n"}, {}, ""},
      // The one place where the back-end's reason reaches the client.
      {"bare carriage return in a switch's reason", upgrade,
       "HTTP/1.1 101 Switching\rX-Evil: 1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 101 Switching X-Evil: 1\r\n", {"\r\nUpgrade: websocket\r\n"}, {"\rX-Evil"}, ""},
      {"nul in a switch's reason", upgrade,
       "HTTP/1.1 101 Switching\0X-Evil: 1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"s, refused, {},
       {"X-Evil"}, "http: proxy error: malformed HTTP status line\n"},
  };
  StderrCapture log;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(m);
      answer = c.answer;
    }
    int before = c.log.empty() ? 0 : log.count(c.log);
    std::string got = roundtrip_on(port, c.request);
    EXPECT_TRUE(got.starts_with(c.start)) << c.name << ": " << got;
    for (const auto& p : c.present) EXPECT_NE(got.find(p), std::string::npos) << c.name << ": " << got;
    for (const auto& p : c.absent) EXPECT_EQ(got.find(p), std::string::npos) << c.name << ": " << got;
    if (!c.log.empty()) {
      EXPECT_TRUE(eventually([&] { return log.count(c.log) == before + 1; })) << c.name << ": " << log.text();
    }
  }
}

// An HTTP/2 client gets the back-end's fields through the same parse: a
// bare carriage return arrives as a blank, not as a byte that a client
// which turns the fields into lines again would split at.
TEST(Http2Relay, BareCarriageReturnFromTheBackEndArrivesAsABlank) {
  TempDir dir;
  Pem pem = make_pem(dir, KeyKind::ec_sec1, "front");
  write_text(dir.file("server.crt"), pem.cert);
  write_text(dir.file("server.key"), pem.key);
  std::shared_ptr<reverseProxy::TlsListenerPolicy> policy =
      reverseProxy::TlsListenerPolicy::load(dir.file("server.crt"), dir.file("server.key"));
  ASSERT_TRUE(policy);
  ScriptedBackend backend([](BackendConn& c, int) {
    while (!c.read_head().empty()) c.send("HTTP/1.1 200 OK\r\nX-A: a\rX-Evil: 1\r\nContent-Length: 2\r\n\r\nok");
  });
  Runtime rt;
  auto client = BackendClient::make_plain();
  Forwarder fwd({"http", backend.address()}, *client);
  std::uint16_t port = reverseProxy::serve_on_ephemeral_port(rt.ctx(), fwd, policy);
  ASSERT_NE(port, 0);
  auto got = run("timeout 20 curl -sSk --http2 -D - https://127.0.0.1:" + std::to_string(port) + "/").output;
  EXPECT_NE(got.find("HTTP/2 200"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nx-a: a X-Evil: 1\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\rX-Evil"), std::string::npos) << got;
}

}  // namespace
}  // namespace dorn::test
