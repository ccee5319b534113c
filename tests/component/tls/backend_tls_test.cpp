// The back-end side of a TLS route: the Forwarder's TLS client against a
// back-end that runs the listener policy, with good and bad verification
// settings.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "platform/net/tls_stream.h"
#include "reverseProxy/backend_client.h"
#include "reverseProxy/forwarder.h"
#include "reverseProxy/listener.h"
#include "tls_fixture.h"

namespace dorn::test {
namespace {

std::atomic<bool> saw_sni{false};
std::atomic<bool> saw_alpn{false};
std::atomic<int> version{0};

// A minimal HTTPS back-end: answers every request head with "ok".
asio::awaitable<void> backend(reverseProxy::TlsHandshake hs, std::string) {
  SSL* ssl = static_cast<net::TlsStream&>(*hs.stream).native_handle();
  if (SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr) saw_sni = true;
  if (!hs.state.alpn.empty()) saw_alpn = true;
  version = hs.state.version;
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) {
    std::size_t n = co_await hs.stream->read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) != std::string::npos) {
      got.erase(0, end + 4);
      co_await hs.stream->write(asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
    }
  }
  hs.stream->close();
}

TEST(BackendTls, VerificationDecidesBetweenAnswerAndBadGateway) {
  TempDir dir;
  Pem ours = make_pem(dir, KeyKind::rsa_pkcs8, "backend");
  Pem other = make_pem(dir, KeyKind::ec_sec1, "other");
  write_text(dir.file("server.crt"), ours.cert);
  write_text(dir.file("server.key"), ours.key);
  write_text(dir.file("other.crt"), other.cert);
  auto policy = reverseProxy::TlsListenerPolicy::load(dir.file("server.crt"), dir.file("server.key"));
  ASSERT_TRUE(policy);
  TlsTestServer back(std::move(policy), backend);

  struct Case {
    const char* name;
    std::string trust_file;
    std::string server_name;
    const char* status;
  } cases[] = {
      {"trusted", dir.file("server.crt"), "localhost", "200"},
      {"chain to another certificate", dir.file("other.crt"), "localhost", "502"},
      {"name not in the certificate", dir.file("server.crt"), "backend.example", "502"},
  };
  for (const auto& c : cases) {
    StderrCapture log;
    asio::io_context io;  // outlives the client's pooled connections
    auto client = reverseProxy::BackendClient::make_tls({c.trust_file, c.server_name});
    reverseProxy::Forwarder fwd({"https", ":" + std::to_string(back.port())}, *client);
    std::uint16_t port = reverseProxy::serve_on_ephemeral_port(io, fwd);
    std::thread t([&] { io.run(); });
    auto url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto first = run("timeout 10 curl -s -w ' %{http_code}' " + url).output;
    auto second = run("timeout 10 curl -s -w ' %{http_code}' " + url).output;
    io.stop();
    t.join();
    EXPECT_TRUE(first.ends_with(c.status)) << c.name << ": " << first;
    EXPECT_TRUE(second.ends_with(c.status)) << c.name << ": " << second;
    auto text = log.text();
    if (std::string_view(c.status) == "200") {
      EXPECT_EQ(first, "ok 200");
      EXPECT_EQ(text, "") << c.name;
    } else {
      // One line per request; each request made a handshake of its own,
      // which the back-end saw fail. The back-end logs its side when the
      // client's alert reaches it, which may be after curl has its answer.
      EXPECT_EQ(log.count("http: proxy error: tls: failed to verify certificate"), 2) << c.name << ": " << text;
      EXPECT_TRUE(eventually([&] { return log.count("http: TLS handshake error from 127.0.0.1:") >= 2; }))
          << c.name << ": " << log.text();
      EXPECT_EQ(log.count("http: TLS handshake error from 127.0.0.1:"), 2) << c.name << ": " << log.text();
    }
  }
  EXPECT_FALSE(saw_sni.load());
  EXPECT_FALSE(saw_alpn.load());
  EXPECT_EQ(version.load(), TLS1_3_VERSION);
}

}  // namespace
}  // namespace dorn::test
