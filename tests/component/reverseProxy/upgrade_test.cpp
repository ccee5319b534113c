// Protocol switches through the Forwarder: a WebSocket back-end that
// completes the handshake and echoes frames, the refusals, and tunnels
// ending from either side.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "component/reverseProxy/client_pair.h"
#include "component/reverseProxy/forward_fixture.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

std::string websocket_accept(std::string_view key) {
  std::string s = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A text frame; masked as a client sends it.
std::string frame(std::string_view text, bool masked) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | text.size()));
  const unsigned char mask[4] = {1, 2, 3, 4};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) f.push_back(masked ? static_cast<char>(text[i] ^ mask[i % 4]) : text[i]);
  return f;
}

// Reads one short frame and returns its text (unmasked).
std::string read_frame(BackendConn& c) {
  auto h = c.read_n(2);
  if (h.size() < 2) return {};
  bool masked = (h[1] & 0x80) != 0;
  std::size_t len = h[1] & 0x7f;
  std::string mask = masked ? c.read_n(4) : "";
  std::string data = c.read_n(len);
  if (masked)
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
  return data;
}

// The back-end's part: handshake with this reason text and these extra
// fields, greet, then echo every frame until the peer closes.
void websocket_backend(BackendConn& c) {
  auto head = c.read_head();
  c.record(head);
  auto key_at = head.find("Sec-Websocket-Key: ");
  std::string key = head.substr(key_at + 19, head.find("\r\n", key_at) - key_at - 19);
  c.send("HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\nX-Zed: z\r\nContent-Length: 0\r\n\r\n" +
         frame("hello", false));
  while (true) {
    auto text = read_frame(c);
    if (text.empty()) break;
    c.record("frame:" + text);
    c.send(frame(text, false));
  }
  c.record("backend saw the end");
}

void websocket_request(Request& r) {
  r.method = "GET";
  r.path = "/ws";
  r.content_length = 0;
  r.header.add("Connection", "keep-alive, Upgrade");
  r.header.add("Upgrade", "websocket");
  r.header.add("Keep-Alive", "300");
  r.header.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.header.add("Sec-WebSocket-Version", "13");
}

struct UpgradeTest : ::testing::Test {
  Runtime rt;
  std::unique_ptr<BackendClient> client = BackendClient::make_plain();
};

TEST_F(UpgradeTest, WebSocketEchoThroughTheTunnel) {
  ScriptedBackend backend([](BackendConn& c, int) { websocket_backend(c); });
  Forwarder fwd({"http", backend.address()}, *client);
  Exchange ex(rt);
  websocket_request(ex.req);
  ClientPair pair(ex.strand);
  ex.writer.take_over_stream = std::move(pair.server);
  // A frame the listener had already read behind the request.
  ex.writer.take_over_buffered = frame("early", true);
  auto done = ex.start(fwd);

  auto head = pair.client->read_head();
  EXPECT_EQ(head,
            "HTTP/1.1 101 Web Socket Protocol Handshake\r\nConnection: Upgrade\r\nSec-Websocket-Accept: "
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: WebSocket\r\nX-Zed: z\r\n\r\n");
  EXPECT_EQ(read_frame(*pair.client), "hello");
  EXPECT_EQ(read_frame(*pair.client), "early");
  pair.client->send(frame("ping", true));
  EXPECT_EQ(read_frame(*pair.client), "ping");

  auto seen = backend.seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\r\nConnection: Upgrade\r\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\r\nUpgrade: websocket\r\n"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find("Keep-Alive"), std::string::npos) << seen[0];

  // The client ends its side: the back-end connection closes right after.
  pair.client->close();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return backend.seen().back() == "backend saw the end"; }));
  EXPECT_EQ(ex.writer.status, 0);
  EXPECT_EQ(client->idle_connections(), 0u);
}

TEST_F(UpgradeTest, BackendClosingFirstClosesTheClient) {
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.read_head();
    c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n");
    c.close();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Exchange ex(rt);
  websocket_request(ex.req);
  ClientPair pair(ex.strand);
  ex.writer.take_over_stream = std::move(pair.server);
  auto done = ex.start(fwd);
  EXPECT_NE(pair.client->read_head().find("101 Switching Protocols"), std::string::npos);
  EXPECT_TRUE(pair.client->peer_closed());
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
}

TEST_F(UpgradeTest, BulkBytesBothWaysAtOnceArriveIntact) {
  // Far beyond any socket buffer, both ways at the same time, so that the
  // tunnel waits on reading and on writing both connections.
  constexpr std::size_t size = 8u << 20;
  auto pattern = [](std::size_t n, unsigned salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt) >> 3);
    return s;
  };
  const std::string up = pattern(size, 1), down = pattern(size, 7);
  std::atomic<bool> backend_got_all{false};
  ScriptedBackend backend([&](BackendConn& c, int) {
    c.read_head();
    c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    std::thread sender([&] { c.send(down); });
    backend_got_all = c.read_n(size) == up;
    sender.join();
  });
  Forwarder fwd({"http", backend.address()}, *client);
  Exchange ex(rt);
  websocket_request(ex.req);
  ClientPair pair(ex.strand);
  ex.writer.take_over_stream = std::move(pair.server);
  auto done = ex.start(fwd);
  EXPECT_NE(pair.client->read_head().find("101 Switching Protocols"), std::string::npos);
  std::thread sender([&] { pair.client->send(up); });
  bool client_got_all = pair.client->read_n(size) == down;
  sender.join();
  EXPECT_TRUE(client_got_all);
  EXPECT_TRUE(eventually([&] { return backend_got_all.load(); }));
  pair.client->close();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
}

TEST_F(UpgradeTest, RefusalsGive502WithTheirLine) {
  struct Case {
    const char* name;
    const char* client_upgrade;  // null: a plain GET
    const char* answer;
    bool can_take_over;
    bool stream;
    const char* line;
    bool backend_sees_nothing;
  } cases[] = {
      {"tab in the client's protocol", "web\tsocket", nullptr, true, true,
       "http: proxy error: client tried to switch to invalid protocol \"web\\tsocket\"\n", true},
      {"non-ASCII client protocol", "w\xc3\xa9" "bsocket", nullptr, true, true,
       "http: proxy error: client tried to switch to invalid protocol", true},
      {"other protocol answered", "websocket",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", true, true,
       "http: proxy error: backend tried to switch protocol \"h2c\" when \"websocket\" was requested\n", false},
      {"unprintable answered protocol", "websocket",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: web\x01socket\r\nConnection: Upgrade\r\n\r\n", true, true,
       "http: proxy error: backend tried to switch to invalid protocol \"web\\x01socket\"\n", false},
      {"101 without upgrade fields over HTTP/1.1", nullptr, "HTTP/1.1 101 Switching Protocols\r\n\r\n", true, true,
       "http: proxy error: internal error: 101 switching protocols response with non-writable body\n", false},
      {"101 without upgrade fields over HTTP/2", nullptr, "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false,
       "http: proxy error: can't switch protocols: the client's connection (HTTP/2) cannot be taken over\n", false},
      {"take-over fails", "websocket",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", true, false,
       "http: proxy error: Hijack failed on protocol switch: Operation not permitted\n", false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> backend_closed{false};
    ScriptedBackend backend([&](BackendConn& conn, int) {
      conn.read_head();
      conn.send(c.answer ? c.answer : "");
      backend_closed = conn.peer_closed();
    });
    Forwarder fwd({"http", backend.address()}, *client);
    StderrCapture log;
    Exchange ex(rt);
    ex.get("/ws");
    ex.req.content_length = 0;
    if (c.client_upgrade) {
      ex.req.header.add("Connection", "Upgrade");
      ex.req.header.add("Upgrade", c.client_upgrade);
    }
    ex.writer.take_over_allowed = c.can_take_over;
    std::unique_ptr<ClientPair> pair;
    if (c.stream) {
      pair = std::make_unique<ClientPair>(ex.strand);
      ex.writer.take_over_stream = std::move(pair->server);
    }
    ex.run(fwd);
    EXPECT_EQ(ex.writer.status, 502) << c.name;
    EXPECT_EQ(log.count("http: proxy error: "), 1) << c.name;
    EXPECT_NE(log.text().find(c.line), std::string::npos) << c.name << ": " << log.text();
    if (c.backend_sees_nothing) {
      EXPECT_EQ(backend.connections(), 0) << c.name;
    } else {
      // The back-end connection never returns to the pool.
      EXPECT_TRUE(eventually([&] { return backend_closed.load(); })) << c.name;
      EXPECT_EQ(client->idle_connections(), 0u) << c.name;
    }
  }
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(UpgradeTest, ManyTunnelsAtOnceWithoutMoreThreads) {
  // An echo back-end on one thread of its own, so that only the proxy side
  // could add threads. Its acceptor and sockets live in its coroutines, and
  // so go with its context after its thread has stopped, also when an
  // assertion below ends the test early.
  Runtime backend_rt(1);
  asio::ip::tcp::acceptor acceptor(backend_rt.ctx(), {asio::ip::address_v4::loopback(), 0});
  auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      backend_rt.ctx(),
      [&ctx = backend_rt.ctx(), acceptor = std::move(acceptor)]() mutable -> awaitable<void> {
        while (true) {
          auto s = co_await acceptor.async_accept(asio::use_awaitable);
          asio::co_spawn(
              ctx,
              [s = std::move(s)]() mutable -> awaitable<void> {
                char buf[4096];
                std::string got;
                while (got.find("\r\n\r\n") == std::string::npos) {
                  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                  if (ec) co_return;
                  got.append(buf, n);
                }
                std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
                co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
                while (true) {
                  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                  if (ec) co_return;
                  co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
                }
              },
              asio::detached);
        }
      },
      asio::detached);

  Forwarder fwd({"http", ":" + std::to_string(port)}, *client);
  int before = thread_count();
  constexpr int tunnels = 60;
  std::vector<std::unique_ptr<Exchange>> exs;
  std::vector<std::unique_ptr<ClientPair>> pairs;
  std::vector<std::future<void>> done;
  for (int i = 0; i < tunnels; ++i) {
    exs.push_back(std::make_unique<Exchange>(rt));
    auto& ex = *exs.back();
    ex.get("/t");
    ex.req.content_length = 0;
    ex.req.header.add("Connection", "upgrade");
    ex.req.header.add("Upgrade", "echo");
    pairs.push_back(std::make_unique<ClientPair>(ex.strand));
    ex.writer.take_over_stream = std::move(pairs.back()->server);
    done.push_back(ex.start(fwd));
  }
  for (int i = 0; i < tunnels; ++i) {
    ASSERT_NE(pairs[i]->client->read_head().find(" 101 "), std::string::npos);
    std::string msg = "tunnel " + std::to_string(i);
    pairs[i]->client->send(msg);
    EXPECT_EQ(pairs[i]->client->read_n(msg.size()), msg);
  }
  EXPECT_EQ(thread_count(), before);
  for (auto& p : pairs) p->client->close();
  for (auto& d : done) ASSERT_EQ(d.wait_for(3s), std::future_status::ready);
}

}  // namespace
}  // namespace dorn::test
