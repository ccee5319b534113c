// The back-end side of a TLS route: the Forwarder's TLS client against a
// back-end that runs the listener policy, with good and bad verification
// settings.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "component/reverseProxy/tls_fixture.h"
#include "platform/net/tls_stream.h"
#include "reverseProxy/backend_client.h"
#include "reverseProxy/forwarder.h"
#include "reverseProxy/listener.h"

namespace dorn::test {
namespace {

std::atomic<bool> saw_sni{false};
std::atomic<bool> saw_alpn{false};
std::atomic<int> version{0};

// A minimal HTTPS back-end: answers every request head with "ok".
asio::awaitable<void> backend(reverseProxy::TlsHandshake hs, std::string) {
  SSL* ssl = hs.stream->native_handle();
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

// A back-end that offers TLS up to max_version with one key pair, and no
// more policy than OpenSSL's defaults.
class CappedBackend final : public reverseProxy::TlsListenerPolicy {
 public:
  CappedBackend(const std::string& cert, const std::string& key, int max_version) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  ~CappedBackend() override { SSL_CTX_free(ctx_); }
  bool ok() const { return ok_; }

  asio::awaitable<reverseProxy::TlsHandshake> handshake(tcp::socket s, const std::string&) override {
    auto tls = std::make_unique<net::TlsStream>(std::move(s), ctx_);
    reverseProxy::TlsHandshake hs;
    if (co_await tls->accept()) co_return hs;
    hs.state.version = SSL_version(tls->native_handle());
    hs.stream = std::move(tls);
    co_return hs;
  }

 private:
  SSL_CTX* ctx_;
  bool ok_ = false;
};

// The client checks the back-end's certificate whatever its key type, over
// TLS 1.2 (key exchange signed with the certificate's key) and TLS 1.3.
TEST(BackendTls, EveryCertificateKeyTypeAndVersionVerifies) {
  TempDir dir;
  struct Kind {
    const char* name;
    KeyKind kind;
  } kinds[] = {{"rsa", KeyKind::rsa_pkcs8}, {"rsa-pss", KeyKind::rsa_pss}, {"ec", KeyKind::ec_sec1},
               {"ed25519", KeyKind::ed25519}};
  for (const auto& k : kinds) {
    Pem pem = make_pem(dir, k.kind, k.name);
    for (int max_version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      std::string what = std::string(k.name) + (max_version == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3");
      auto policy = std::make_unique<CappedBackend>(dir.file(std::string(k.name) + ".crt"),
                                                    dir.file(std::string(k.name) + ".key"), max_version);
      ASSERT_TRUE(policy->ok()) << what;
      version = 0;
      TlsTestServer back(std::move(policy), backend);
      StderrCapture log;
      asio::io_context io;
      auto client = reverseProxy::BackendClient::make_tls({dir.file(std::string(k.name) + ".crt"), "localhost"});
      reverseProxy::Forwarder fwd({"https", ":" + std::to_string(back.port())}, *client);
      std::uint16_t port = reverseProxy::serve_on_ephemeral_port(io, fwd);
      std::thread t([&] { io.run(); });
      auto got = run("timeout 10 curl -s -w ' %{http_code}' http://127.0.0.1:" + std::to_string(port) + "/").output;
      io.stop();
      t.join();
      EXPECT_EQ(got, "ok 200") << what << ": " << log.text();
      EXPECT_EQ(version.load(), max_version) << what;
    }
  }
}

// The ClientHello of a client context with the back-end policy, without
// what changes per connection: the random, the session id and the key
// share's key bytes (its groups and lengths stay).
std::string client_hello_shape(OSSL_LIB_CTX* lib) {
  SSL_CTX* ctx = SSL_CTX_new_ex(lib, nullptr, TLS_client_method());
  EXPECT_TRUE(reverseProxy::apply_client_policy(ctx));
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  EXPECT_EQ(SSL_connect(ssl), -1);  // the hello is out, the answer awaited
  char* data = nullptr;
  long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  auto u8 = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(hello.at(at))); };
  auto u16 = [&](std::size_t at) { return u8(at) << 8 | u8(at + 1); };
  std::string shape;
  std::size_t p = 5 + 4;  // record and handshake headers
  shape += hello.substr(p, 2);  // legacy version
  p += 2 + 32;                  // random
  p += 1 + u8(p);               // session id
  std::size_t suites = 2 + u16(p);
  shape += hello.substr(p, suites);
  p += suites;
  std::size_t compression = 1 + u8(p);
  shape += hello.substr(p, compression);
  p += compression;
  const std::size_t end = p + 2 + u16(p);
  for (p += 2; p < end;) {
    const std::size_t type = u16(p), len = u16(p + 2);
    shape += hello.substr(p, 4);
    if (type == TLSEXT_TYPE_key_share) {
      for (std::size_t k = p + 6; k < p + 4 + len; k += 4 + u16(k + 2)) shape += hello.substr(k, 4);
    } else {
      shape += hello.substr(p + 4, len);
    }
    p += 4 + len;
  }
  EXPECT_EQ(p, hello.size());
  return shape;
}

// The back-end clients' own library context changes nothing a back-end
// sees: the same versions, suites, groups, signature schemes and
// extensions as OpenSSL's default context offers under the same policy.
TEST(BackendTls, ClientLibraryContextOffersTheSameHello) {
  OSSL_LIB_CTX* lib = reverseProxy::client_library_context();
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(client_hello_shape(lib), client_hello_shape(nullptr));
}

}  // namespace
}  // namespace dorn::test
