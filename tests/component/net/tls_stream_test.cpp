// TlsStream between a listener and a client of its own: waiting for
// readability must see bytes that OpenSSL already holds (read ahead, or
// the rest of a record), and a connection that gave its record buffers back
// while idle carries on as before.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/ssl.h>

#include <future>

#include "component/reverseProxy/tls_fixture.h"
#include "platform/net/tls_stream.h"

namespace dorn::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// True when the stream turns readable before `limit`.
asio::awaitable<bool> readable_within(net::TlsStream& s, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  boost::system::error_code ec;
  auto r = co_await (s.wait_readable(ec) || t.async_wait(use_tuple));
  co_return r.index() == 0 && !ec;
}

asio::awaitable<std::string> read_exactly(net::TlsStream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    boost::system::error_code ec;
    have += co_await s.read_some(asio::buffer(out.data() + have, n - have), ec);
    if (ec) break;
  }
  out.resize(have);
  co_return out;
}

TEST(TlsStream, WaitReadableSeesBufferedBytesAndIdleConnectionsCarryOn) {
  TempDir dir;
  Pem pem = make_pem(dir, KeyKind::ec_pkcs8, "s");
  write_text(dir.file("s.crt"), pem.cert);
  write_text(dir.file("s.key"), pem.key);
  auto policy = reverseProxy::TlsListenerPolicy::load(dir.file("s.crt"), dir.file("s.key"));
  ASSERT_TRUE(policy);

  std::promise<std::string> server_saw;
  TlsTestServer server(std::move(policy), [&](reverseProxy::TlsHandshake hs, std::string) -> asio::awaitable<void> {
    net::TlsStream& s = *hs.stream;
    std::string seen;
    // The first record holds "abcdef"; one byte read leaves five inside.
    seen += co_await read_exactly(s, 1);
    seen += (co_await readable_within(s, 2000ms)) ? "|ready" : "|waited";
    seen += "|" + co_await read_exactly(s, 5);
    boost::system::error_code ec;
    co_await s.write(asio::buffer(std::string_view("ok1")), ec);
    // Nothing more has been sent: the wait must not complete by itself.
    seen += (co_await readable_within(s, 200ms)) ? "|early" : "|quiet";
    seen += (co_await readable_within(s, 5000ms)) ? "|woken" : "|never";
    seen += "|" + co_await read_exactly(s, 6);
    co_await s.write(asio::buffer(std::string_view("ok2")), ec);
    server_saw.set_value(seen);
  });

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  asio::io_context io;
  std::string client_got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        auto [cec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), server.port()}, use_tuple);
        if (cec) co_return;
        net::TlsStream s(std::move(sock), ctx);
        if (auto ec = co_await s.connect()) {
          client_got = "handshake: " + ec.message();
          co_return;
        }
        boost::system::error_code ec;
        co_await s.write(asio::buffer(std::string_view("abcdef")), ec);
        client_got += co_await read_exactly(s, 3);
        asio::steady_timer pause(io, 400ms);
        co_await pause.async_wait(use_tuple);
        co_await s.write(asio::buffer(std::string_view("second")), ec);
        client_got += co_await read_exactly(s, 3);
      },
      asio::detached);
  io.run();
  SSL_CTX_free(ctx);

  EXPECT_EQ(client_got, "ok1ok2");
  auto f = server_saw.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "a|ready|bcdef|quiet|woken|second");
}

}  // namespace
}  // namespace dorn::test
