// Long answer bodies of declared length between a plain client connection
// and a plain back-end connection move from socket to socket in the
// kernel. Seen through the real HTTP/1.x listener, the Forwarder and the
// plain back-end client: the client must receive exactly what the copy
// through the answer buffer gives, byte for byte, and failures must end
// the same way.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>

#include "component/reverseProxy/forward_fixture.h"
#include "component/reverseProxy/http1_fixture.h"
#include "reverseProxy/listener.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

// Hands the forwarder the listener's writer, counting the bodies it moves
// in the kernel; with direct off it refuses them, which leaves the copy
// through the answer buffer.
class Watching final : public reverseProxy::Handler {
 public:
  explicit Watching(Forwarder& f) : f_(f) {}

  std::atomic<bool> direct{true};
  std::atomic<int> moves{0};
  std::atomic<std::uint64_t> moved{0};

  awaitable<void> serve(Request& req, AnswerWriter& w) override {
    Writer watched(w, *this, direct);
    co_await f_.serve(req, watched);
  }

 private:
  class Writer final : public AnswerWriter {
   public:
    Writer(AnswerWriter& w, Watching& owner, bool direct) : w_(w), owner_(owner), direct_(direct) {}
    http::HeaderMap& header() override { return w_.header(); }
    http::HeaderMap& trailer() override { return w_.trailer(); }
    void write_status(int code) override { w_.write_status(code); }
    awaitable<error_code> write(asio::const_buffer data) override { co_return co_await w_.write(data); }
    awaitable<error_code> flush() override { co_return co_await w_.flush(); }
    bool can_send_direct(std::uint64_t count) const override { return direct_ && w_.can_send_direct(count); }
    awaitable<net::SpliceResult> send_direct(asio::ip::tcp::socket& from, std::uint64_t count) override {
      // Counted before the bytes go: the client may see them all before
      // this frame runs again.
      ++owner_.moves;
      auto r = co_await w_.send_direct(from, count);
      owner_.moved += r.moved;
      co_return r;
    }
    awaitable<void> client_gone() override { co_await w_.client_gone(); }
    bool is_client_gone() const override { return w_.is_client_gone(); }
    bool on_client_gone(reverseProxy::GoneCallback* fn) override { return w_.on_client_gone(fn); }
    void abort() override { w_.abort(); }
    bool can_take_over() const override { return w_.can_take_over(); }
    awaitable<TakenOver> take_over() override { co_return co_await w_.take_over(); }

   private:
    AnswerWriter& w_;
    Watching& owner_;
    bool direct_;
  };

  Forwarder& f_;
};

// Body bytes that show a shifted or repeated piece.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// The Date field varies between two answers; everything else must not.
std::string without_date(std::string answer) {
  auto at = answer.find("\r\nDate: ");
  if (at != std::string::npos) answer.erase(at + 2, answer.find("\r\n", at + 2) - at);
  return answer;
}

void no_delay(BackendConn& c) {
  int on = 1;
  setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// How the back-end hands out one answer: the head and the first `with_head`
// body bytes in one write, then the rest in pieces of the sizes in
// `pieces`, taken in turn.
struct Delivery {
  std::size_t with_head = 0;
  std::vector<std::size_t> pieces{1 << 20};
};

struct DirectBody : ::testing::Test {
  Runtime rt;
  std::unique_ptr<BackendClient> client = BackendClient::make_plain();

  // Answers every request on its connection with the body of the size
  // named in the path ("/<size>"), delivered as `delivery` says, under
  // `head` (the status line and fields before Content-Length).
  static ScriptedBackend::Script answering(std::string head, Delivery delivery) {
    return [head, delivery](BackendConn& c, int) {
      no_delay(c);
      while (true) {
        auto req = c.read_head();
        if (req.empty()) return;
        std::size_t size = std::stoul(req.substr(req.find('/') + 1));
        std::string body = pattern(size);
        std::string first = head + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
        std::size_t at = std::min(delivery.with_head, size);
        first.append(body, 0, at);
        if (!c.send(first)) return;
        for (std::size_t i = 0; at < size; ++i) {
          std::size_t n = std::min(delivery.pieces[i % delivery.pieces.size()], size - at);
          if (!c.send(std::string_view(body).substr(at, n))) return;
          at += n;
        }
      }
    };
  }
};

std::string get(std::size_t size) {
  return "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: front.test\r\n\r\n";
}

TEST_F(DirectBody, LongBodiesMoveInTheKernelByteForByteAsCopiedAndTheConnectionIsKept) {
  struct Case {
    const char* name;
    std::string head;
    Delivery delivery;
  };
  const std::vector<Case> cases = {
      // No Content-Type: the head's sniffed type comes from the first bytes.
      {"head alone, one piece", "HTTP/1.1 200 OK\r\n", {0, {1 << 20}}},
      {"head with the first bytes", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n", {3000, {1 << 20}}},
      {"odd pieces", "HTTP/1.1 200 OK\r\nX-Order: b\r\nX-Order: a\r\n", {1, {1, 7, 509, 4093, 32769, 65537}}},
  };
  const std::vector<std::size_t> sizes = {65535, 65536, 65537, 98303, 98304, 98305, 131072, (1 << 20) + 7};
  for (const auto& k : cases) {
    // Each case with a runtime, back-end and pool of its own.
    Runtime rt;
    ScriptedBackend backend(answering(k.head, k.delivery));
    auto client = BackendClient::make_plain();
    Forwarder fwd({"http", backend.address()}, *client);
    Watching watching(fwd);
    std::uint16_t port = reverseProxy::serve_on_ephemeral_port(rt.ctx(), watching);
    ASSERT_NE(port, 0);
    // One client connection for every request: the answer after a body
    // moved in the kernel must still be framed right.
    RawClient c(port);
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(size) + " bytes");
      std::string answers[2];
      for (bool direct : {true, false}) {
        watching.direct = direct;
        int moves = watching.moves;
        c.send(get(size));
        std::string head = c.read_until("\r\n\r\n");
        ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        answers[direct] = without_date(head) + c.read_n(size);
        EXPECT_EQ(watching.moves - moves, direct && size >= 65536 ? 1 : 0);
      }
      EXPECT_EQ(answers[1], answers[0]);
      EXPECT_EQ(body_of(answers[1]), pattern(size));
    }
    EXPECT_GT(watching.moved, 0u);
    // Every body went to its end: the back-end connection was kept for
    // the next request each time.
    EXPECT_EQ(backend.connections(), 1);
    EXPECT_TRUE(eventually([&] { return client->idle_connections() == 1; }));
  }
}

TEST_F(DirectBody, NotAByteBeyondTheDeclaredLengthIsMoved) {
  constexpr std::size_t size = 200000;
  ScriptedBackend backend([&](BackendConn& c, int index) {
    no_delay(c);
    while (!c.read_head().empty()) {
      // The first connection talks out of turn right behind the body.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + pattern(size);
      if (index == 0) answer += "HTTP/1.1 500 Out Of Turn\r\nContent-Length: 4\r\n\r\njunk";
      if (!c.send(answer)) return;
    }
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Watching watching(fwd);
  std::uint16_t port = reverseProxy::serve_on_ephemeral_port(rt.ctx(), watching);
  ASSERT_NE(port, 0);
  RawClient c(port);
  for (int i = 0; i < 2; ++i) {
    c.send(get(size));
    std::string head = c.read_until("\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(c.read_n(size), pattern(size));
  }
  EXPECT_EQ(watching.moves, 2);
  // The connection that spoke out of turn was not used again.
  EXPECT_EQ(backend.connections(), 2);
}

TEST_F(DirectBody, BytesMovedSoFarReachTheClientWhileTheBackEndPauses) {
  constexpr std::size_t size = 400000, before_pause = 3 * 65536;
  std::atomic<bool> resume{false};
  ScriptedBackend backend([&](BackendConn& c, int) {
    no_delay(c);
    if (c.read_head().empty()) return;
    std::string body = pattern(size);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body.substr(0, before_pause));
    // The rest only once the client has everything sent so far.
    eventually([&] { return resume.load(); });
    c.send(std::string_view(body).substr(before_pause));
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Watching watching(fwd);
  std::uint16_t port = reverseProxy::serve_on_ephemeral_port(rt.ctx(), watching);
  ASSERT_NE(port, 0);
  RawClient c(port);
  c.send(get(size));
  c.read_until("\r\n\r\n");
  std::string body = pattern(size);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.read_n(before_pause), body.substr(0, before_pause));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  resume = true;
  EXPECT_EQ(c.read_n(size - before_pause), body.substr(before_pause));
  EXPECT_EQ(watching.moves, 1);
}

TEST_F(DirectBody, ABackEndThatClosesInsideTheBodyEndsTheAnswerAsACopyDoes) {
  constexpr std::size_t declared = 1 << 20, sent = 200000;
  ScriptedBackend backend([&](BackendConn& c, int) {
    no_delay(c);
    if (c.read_head().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(declared) + "\r\n\r\n");
    c.send(pattern(sent));
    c.close();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Watching watching(fwd);
  std::uint16_t port = reverseProxy::serve_on_ephemeral_port(rt.ctx(), watching);
  ASSERT_NE(port, 0);
  std::string answers[2], logs[2];
  for (bool direct : {true, false}) {
    watching.direct = direct;
    StderrCapture log;
    RawClient c(port);
    c.send(get(declared));
    // The client gets what the back-end sent, then the connection closes.
    answers[direct] = without_date(c.read_all());
    EXPECT_TRUE(eventually([&] { return log.count("forwarder:") == 1; })) << log.text();
    logs[direct] = log.text();
  }
  EXPECT_EQ(watching.moves, 1);
  EXPECT_EQ(body_of(answers[1]), pattern(sent));
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_NE(logs[1].find("forwarder: read error during body copy: "), std::string::npos) << logs[1];
  EXPECT_EQ(client->idle_connections(), 0u);
}

TEST_F(DirectBody, AClientThatGoesAwayInsideTheBodyLeavesNoPipeAndNoPooledConnection) {
  constexpr std::size_t declared = 64 << 20, piece = 1 << 16, read = 300000;
  std::atomic<int> ended{0};
  ScriptedBackend backend([&](BackendConn& c, int) {
    no_delay(c);
    if (c.read_head().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
    // Sends until the daemon lets go of the connection.
    std::string bytes = pattern(piece);
    for (std::size_t at = 0; at < declared && c.send(bytes); at += bytes.size()) {
    }
    ++ended;
  });
  std::string expected;
  while (expected.size() < read) expected += pattern(piece);
  expected.resize(read);
  Forwarder fwd({"http", backend.address()}, *client);
  Watching watching(fwd);
  std::uint16_t port = reverseProxy::serve_on_ephemeral_port(rt.ctx(), watching);
  ASSERT_NE(port, 0);
  StderrCapture log;
  // The scripted back-end keeps the descriptor of every connection it
  // accepted until it goes; those do not count.
  auto ours = [&] { return open_descriptors() - static_cast<std::size_t>(backend.connections()); };
  std::size_t after_first = 0;
  for (int i = 0; i < 4; ++i) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "moved in the kernel" : "copied");
      watching.direct = direct;
      int before = ended;
      {
        RawClient c(port);
        c.send(get(declared));
        c.read_until("\r\n\r\n");
        EXPECT_EQ(c.read_n(read), expected);
      }  // closed with bytes unread: a reset
      // The daemon closes its back-end connection, and the back-end's
      // sends fail.
      EXPECT_TRUE(eventually([&] { return ended == before + 1; }));
      EXPECT_EQ(client->idle_connections(), 0u);
    }
    if (i == 0) after_first = ours();
  }
  EXPECT_EQ(watching.moves, 4);
  // A pipe that may hold bytes is closed; an empty one is kept per thread
  // (two threads here), never one per exchange.
  EXPECT_TRUE(eventually([&] { return ours() <= after_first + 2; }))
      << ours() << " open, " << after_first << " after the first round";
  EXPECT_EQ(log.count("forwarder:"), 0) << log.text();
  EXPECT_EQ(log.count("http: proxy error"), 0) << log.text();
}

}  // namespace
}  // namespace dorn::test
