// The TLS back-end client: verification against the trust file and the
// server name, no SNI, no ALPN, and a kept connection.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "component/reverseProxy/forward_fixture.h"

namespace dorn::test {
namespace {

using reverseProxy::BackendClient;
using reverseProxy::Forwarder;

namespace fs = std::filesystem;

// A CA, a server certificate for "localhost" signed by it, and an
// unrelated self-signed certificate, made once for the whole test.
struct Certs {
  TempDir dir;
  Certs() {
    // The steps are chained with &&, so the first failure gives the whole command a non-zero
    // status. server.crt is signed by ca.crt and carries localhost as a subjectAltName through
    // ext.cnf. other.crt has the same subject name but signs itself, so a client that trusts only
    // it fails on the chain, not on the name.
    std::string cmd =
        "cd " + dir.path.string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt"
        " -days 2 -subj /CN=test-ca >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost >/dev/null 2>&1"
        " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
        " -extfile ext.cnf >/dev/null 2>&1"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.crt"
        " -days 2 -subj /CN=localhost >/dev/null 2>&1";
    ok = run(cmd).status == 0;
  }
  std::string path(const char* name) const { return dir.file(name); }
  bool ok = false;
};

// Built on the first call and shared by every later one, so openssl runs once per process and the
// directory lasts until exit.
const Certs& certs() {
  static Certs c;
  return c;
}

// A TLS back-end on a loopback port: answers every request with 200 and
// records whether the client sent a server name or offered ALPN.
class TlsBackend {
 public:
  TlsBackend() {
    signal(SIGPIPE, SIG_IGN);  // as the daemon does; SSL_write may meet a closed peer
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs().path("server.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs().path("server.key").c_str(), SSL_FILETYPE_PEM);
    // OpenSSL calls this only when a client offers ALPN, so the flag stays false otherwise. NOACK
    // lets the handshake go on without a chosen protocol. The callback holds this, so the object
    // must stay at its address while connections arrive.
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void* self) {
          static_cast<TlsBackend*>(self)->alpn_offered = true;
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    // Created last, because its script uses ctx_ as soon as a client connects.
    plain_ = std::make_unique<ScriptedBackend>([this](BackendConn& c, int) { serve(c); });
  }
  ~TlsBackend() {
    // The back-end goes before the context its script uses; left to member destruction, it would
    // go only after SSL_CTX_free.
    plain_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string address() const { return plain_->address(); }
  int connections() const { return plain_->connections(); }

  std::atomic<bool> sni_seen{false};
  std::atomic<bool> alpn_offered{false};
  // Counts completed handshakes only; requests counts complete heads, so two requests over one
  // handshake mean a reused connection.
  std::atomic<int> handshakes{0};
  std::atomic<int> requests{0};

 private:
  // Runs one connection from handshake to close. A failed handshake skips the loop and counts
  // nothing. SSL_set_fd does not hand over the descriptor, so SSL_free leaves closing it to c.
  void serve(BackendConn& c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c.fd());
    if (SSL_accept(ssl) == 1) {
      ++handshakes;
      if (SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni_seen = true;
      std::string got;
      char buf[4096];
      while (true) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        // One read may bring part of a head or several heads. Each blank line earns one answer,
        // and an incomplete rest stays in got for the next read. Bodies are not parsed, which is
        // why the tests set content_length to 0.
        while (got.find("\r\n\r\n") != std::string::npos) {
          got.erase(0, got.find("\r\n\r\n") + 4);
          ++requests;
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes";
          // The - 1 keeps the string's terminating NUL off the wire, where it would follow the
          // three declared body bytes.
          SSL_write(ssl, answer, sizeof answer - 1);
        }
      }
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_;
  std::unique_ptr<ScriptedBackend> plain_;
};

struct TlsForwardTest : ::testing::Test {
  // A skip here keeps the test body from running, so no test starts a back-end without its
  // certificates.
  void SetUp() override {
    if (!certs().ok) GTEST_SKIP() << "openssl could not make the test certificates";
  }
  Runtime rt;
};

TEST_F(TlsForwardTest, VerifiedConnectionIsKeptWithoutSniOrAlpn) {
  TlsBackend backend;
  auto client = BackendClient::make_tls({certs().path("ca.crt"), "localhost"});
  Forwarder fwd({"https", backend.address()}, *client);
  for (int i = 0; i < 2; ++i) {
    Exchange ex(rt);
    ex.get("/");
    ex.req.content_length = 0;
    ex.run(fwd);
    EXPECT_EQ(ex.writer.status, 200);
    EXPECT_EQ(ex.writer.body, "yes");
  }
  // Two exchanges over one handshake show that the second took the connection the first left in
  // the client's pool.
  EXPECT_EQ(backend.handshakes, 1);
  EXPECT_EQ(backend.requests, 2);
  EXPECT_FALSE(backend.sni_seen);
  EXPECT_FALSE(backend.alpn_offered);
  EXPECT_EQ(client->idle_connections(), 1u);
}

TEST_F(TlsForwardTest, IdleConnectionHasNoExpiry) {
  TlsBackend backend;
  auto client = BackendClient::make_tls({certs().path("ca.crt"), "localhost"});
  Forwarder fwd({"https", backend.address()}, *client);
  auto request = [&] {
    Exchange ex(rt);
    ex.get("/");
    ex.req.content_length = 0;
    ex.run(fwd);
    EXPECT_EQ(ex.writer.status, 200);
  };
  request();
  // Well past the idle expiry a plain client would have in the same test.
  std::this_thread::sleep_for(1s);
  // Checked before the second request, which could otherwise hide an expiry by pooling a fresh
  // connection.
  EXPECT_EQ(client->idle_connections(), 1u);
  request();
  EXPECT_EQ(backend.handshakes, 1);
  EXPECT_EQ(backend.connections(), 1);
}

// server.crt is not self-signed and its issuer is absent from this trust file, so verification has
// to accept the leaf itself as the anchor.
TEST_F(TlsForwardTest, TrustFileHoldingTheCertificateItselfAnchorsIt) {
  TlsBackend backend;
  auto client = BackendClient::make_tls({certs().path("server.crt"), "localhost"});
  Forwarder fwd({"https", backend.address()}, *client);
  Exchange ex(rt);
  ex.get("/");
  ex.req.content_length = 0;
  ex.run(fwd);
  EXPECT_EQ(ex.writer.status, 200);
}

TEST_F(TlsForwardTest, UntrustedChainOrWrongNameGives502WithTheTlsError) {
  // Each case breaks one thing: the chain with a matching name, the name with a good chain, then a
  // trust file that was never created.
  struct Case {
    std::string trust, name, line;
  } cases[] = {
      {certs().path("other.crt"), "localhost", "http: proxy error: tls: failed to verify certificate: unable to get local issuer certificate"},
      {certs().path("ca.crt"), "backend.test", "http: proxy error: tls: failed to verify certificate: hostname mismatch"},
      {certs().path("missing.crt"), "localhost", "http: proxy error: tls: cannot load trusted certificates from"},
  };
  for (const auto& c : cases) {
    TlsBackend backend;
    auto client = BackendClient::make_tls({c.trust, c.name});
    Forwarder fwd({"https", backend.address()}, *client);
    // Capture starts after the client is made, so the two counted lines, one per request, show
    // that even a missing trust file is reported for each request.
    StderrCapture log;
    for (int i = 0; i < 2; ++i) {
      Exchange ex(rt);
      ex.get("/");
      ex.req.content_length = 0;
      ex.run(fwd);
      EXPECT_EQ(ex.writer.status, 502) << c.line;
    }
    EXPECT_EQ(log.count("http: proxy error: "), 2) << log.text();
    EXPECT_EQ(log.count(c.line), 2) << log.text();
    // The back-end may see a connection, but no request head reaches it before verification has
    // failed.
    EXPECT_EQ(backend.requests, 0);
  }
}

TEST(BackendTlsSettings, EnvironmentPerPortWinsAndPathsAreFromTheWorkingDir) {
  // Cleared first, since values inherited from the calling environment would replace the defaults
  // checked next.
  unsetenv("DORN_BACKEND_TRUST_FILE");
  unsetenv("DORN_BACKEND_SERVER_NAME");
  unsetenv("DORN_BACKEND_TRUST_FILE_443");
  unsetenv("DORN_BACKEND_SERVER_NAME_443");
  auto d = reverseProxy::backend_tls_settings(443, "/w/keystore/server.crt", "/w");
  EXPECT_EQ(d.trust_file, "/w/keystore/server.crt");
  EXPECT_EQ(d.server_name, "localhost");

  setenv("DORN_BACKEND_TRUST_FILE", "trust/all.pem", 1);
  setenv("DORN_BACKEND_SERVER_NAME", "all.test", 1);
  setenv("DORN_BACKEND_TRUST_FILE_443", "/abs/443.pem", 1);
  setenv("DORN_BACKEND_SERVER_NAME_443", "four.test", 1);
  // Port 3443 has no variables of its own, so the general ones apply, and the relative
  // trust/all.pem is joined to /w.
  auto all = reverseProxy::backend_tls_settings(3443, "/w/keystore/server.crt", "/w");
  EXPECT_EQ(all.trust_file, "/w/trust/all.pem");
  EXPECT_EQ(all.server_name, "all.test");
  // For 443 both sets exist and the per-port one wins; its absolute path is kept as it is.
  auto one = reverseProxy::backend_tls_settings(443, "/w/keystore/server.crt", "/w");
  EXPECT_EQ(one.trust_file, "/abs/443.pem");
  EXPECT_EQ(one.server_name, "four.test");
  // The environment belongs to the whole process, so leftovers would reach tests that run later in
  // it.
  for (const char* v : {"DORN_BACKEND_TRUST_FILE", "DORN_BACKEND_SERVER_NAME", "DORN_BACKEND_TRUST_FILE_443",
                        "DORN_BACKEND_SERVER_NAME_443"})
    unsetenv(v);
}

}  // namespace
}  // namespace dorn::test
