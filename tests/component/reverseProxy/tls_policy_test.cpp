// The TLS listener policy against real peers: openssl s_client and raw
// sockets, on an in-process listener on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <regex>

#include "component/reverseProxy/tls_fixture.h"
#include "platform/net/tls_stream.h"

namespace dorn::test {
namespace {

// Tells the client what was negotiated, then ends the connection cleanly.
asio::awaitable<void> report_alpn(reverseProxy::TlsHandshake hs, std::string) {
  std::string line = "alpn=" + hs.state.alpn + "\n";
  boost::system::error_code ec;
  co_await hs.stream->write(asio::buffer(line), ec);
  co_await hs.stream->shutdown_send();
  char buf[256];
  while (!ec) co_await hs.stream->read_some(asio::buffer(buf), ec);
  hs.stream->close();
}

class TlsPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    rsa_ = make_pem(*dir_, KeyKind::rsa_pkcs8, "rsa");
    ec_ = make_pem(*dir_, KeyKind::ec_sec1, "ec");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::unique_ptr<TlsTestServer> start(const Pem& pem, bool aes_hw = true, TlsServe serve = report_alpn) {
    write_text(dir_->file("server.crt"), pem.cert);
    write_text(dir_->file("server.key"), pem.key);
    auto policy = reverseProxy::TlsListenerPolicy::load(dir_->file("server.crt"), dir_->file("server.key"), aes_hw);
    EXPECT_TRUE(policy);
    return std::make_unique<TlsTestServer>(std::move(policy), std::move(serve));
  }

  static std::string s_client(const TlsTestServer& s, const std::string& flags) {
    return run("timeout 10 openssl s_client -connect " + s.address() + " -ign_eof " + flags).output;
  }

  static std::string match(const std::string& text, const std::string& re) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
  }
  static std::string cipher(const std::string& out) { return match(out, R"(Cipher is (\S+))"); }
  static std::string version(const std::string& out) { return match(out, R"(Protocol +: (TLSv[0-9.]+))"); }

  static TempDir* dir_;
  static Pem rsa_, ec_;
};
TempDir* TlsPolicyTest::dir_ = nullptr;
Pem TlsPolicyTest::rsa_, TlsPolicyTest::ec_;

TEST_F(TlsPolicyTest, VersionsOneZeroToOneThree) {
  auto server = start(rsa_);
  struct Case {
    const char* flags;
    const char* version;
  } cases[] = {
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", "TLSv1"},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "TLSv1.1"},
      {"-tls1_2", "TLSv1.2"},
      {"-tls1_3", "TLSv1.3"},
      {"", "TLSv1.3"},
  };
  for (const auto& c : cases) {
    auto out = s_client(*server, c.flags);
    EXPECT_EQ(version(out), c.version) << c.flags << "\n" << out;
    EXPECT_NE(out.find("alpn="), std::string::npos) << c.flags;
  }
}

TEST_F(TlsPolicyTest, SuiteChoiceFollowsListenerOrderAndChaChaSwitch) {
  struct Case {
    bool aes_hw;
    const char* flags;
    const char* suite;
  } cases[] = {
      // The listener's order, not the client's.
      {true, "-tls1_2 -cipher AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {true, "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {true, "-tls1 -cipher AES256-SHA:ECDHE-RSA-AES128-SHA@SECLEVEL=0", "ECDHE-RSA-AES128-SHA"},
      {true, "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      // The client's first known suite is not AES-GCM: ChaCha20 goes first.
      {true, "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {true, "-tls1_2 -cipher AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {true, "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-GCM-SHA256"},
      {true, "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
       "TLS_CHACHA20_POLY1305_SHA256"},
      // Without AES-GCM hardware ChaCha20 always goes first.
      {false, "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {false, "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  auto with_hw = start(rsa_, true);
  auto without_hw = start(rsa_, false);
  for (const auto& c : cases) {
    auto out = s_client(c.aes_hw ? *with_hw : *without_hw, c.flags);
    EXPECT_EQ(cipher(out), c.suite) << c.flags << "\n" << out;
  }
}

TEST_F(TlsPolicyTest, SuitesFitTheCertificateKey) {
  StderrCapture log;
  {
    auto rsa = start(rsa_);
    auto out = s_client(*rsa, "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA");
    EXPECT_NE(out.find("handshake failure"), std::string::npos) << out;
    auto ec = start(ec_);
    EXPECT_EQ(cipher(s_client(*ec, "-tls1_2")), "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(cipher(s_client(*ec, "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA")),
              "ECDHE-ECDSA-AES256-SHA");
  }
  EXPECT_TRUE(std::regex_search(log.text(), std::regex(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: .+)")))
      << log.text();
}

TEST_F(TlsPolicyTest, GroupsInListenerOrder) {
  auto server = start(rsa_);
  struct Case {
    const char* flags;
    const char* key;  // as s_client names the server's key share
  } cases[] = {
      {"-tls1_2 -groups P-384:P-256", "prime256v1"},
      {"-tls1_2 -groups P-521:P-384", "secp384r1"},
      {"-tls1_3 -groups P-384:X25519", "X25519"},  // needs a HelloRetryRequest
      {"-tls1_3 -groups P-521", "secp521r1"},
  };
  for (const auto& c : cases) {
    auto out = s_client(*server, c.flags);
    EXPECT_EQ(match(out, R"(Server Temp Key: (?:ECDH, )?([A-Za-z0-9]+))"), c.key) << c.flags << "\n" << out;
  }
  auto out = s_client(*server, "-tls1_3 -groups X448");
  EXPECT_EQ(version(out), "") << out;
}

TEST_F(TlsPolicyTest, AlpnOutcomes) {
  StderrCapture log;
  {
    auto server = start(rsa_);
    EXPECT_NE(s_client(*server, "-alpn h2,http/1.1").find("alpn=h2\n"), std::string::npos);
    EXPECT_NE(s_client(*server, "-alpn http/1.1,h2").find("alpn=h2\n"), std::string::npos);
    EXPECT_NE(s_client(*server, "-alpn http/1.1").find("alpn=http/1.1\n"), std::string::npos);
    EXPECT_NE(s_client(*server, "").find("alpn=\n"), std::string::npos);
    auto out = s_client(*server, "-alpn spdy/3,h3");
    EXPECT_NE(out.find("no application protocol"), std::string::npos) << out;
    EXPECT_EQ(out.find("alpn="), std::string::npos);
  }
  auto text = log.text();
  EXPECT_NE(text.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(TlsPolicyTest, FallbackSignalRefused) {
  StderrCapture log;
  {
    auto server = start(rsa_);
    auto out = s_client(*server, "-tls1_2 -fallback_scsv");
    EXPECT_NE(out.find("inappropriate fallback"), std::string::npos) << out;
    EXPECT_EQ(version(s_client(*server, "-tls1_3 -fallback_scsv")), "TLSv1.3");
  }
  EXPECT_NE(log.text().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos);
}

TEST_F(TlsPolicyTest, TicketsResumeWithinARunNotAcrossARestart) {
  for (const char* v : {"-tls1_2", "-tls1_3"}) {
    std::string sess = dir_->file("session.pem");
    std::filesystem::remove(sess);
    auto server = start(rsa_);
    auto first = s_client(*server, std::string(v) + " -sess_out " + sess);
    ASSERT_NE(first.find("New, "), std::string::npos) << first;
    auto again = s_client(*server, std::string(v) + " -sess_in " + sess);
    EXPECT_NE(again.find("Reused, "), std::string::npos) << v << "\n" << again;

    auto restarted = start(rsa_);  // same keystore, new ticket keys
    auto after = s_client(*restarted, std::string(v) + " -sess_in " + sess);
    EXPECT_NE(after.find("New, "), std::string::npos) << v << "\n" << after;
    EXPECT_NE(after.find("alpn="), std::string::npos);
  }
}

// Raw TCP exchanges with a TLS port.
std::string exchange(const TlsTestServer& server, const std::vector<std::string>& pieces) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
  for (const auto& p : pieces) {
    asio::write(s, asio::buffer(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

TEST_F(TlsPolicyTest, PlainHttpGetsTheFixedAnswer) {
  const std::string answer = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  StderrCapture log;
  {
    auto server = start(rsa_);
    for (const char* req : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD / HTTP/1.0\r\n\r\n", "POST /a HTTP/1.1\r\n\r\n",
                            "PUT /x HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n"})
      EXPECT_EQ(exchange(*server, {req}), answer) << req;
    // The five bytes may arrive in pieces.
    EXPECT_EQ(exchange(*server, {"GE", "T /index.html HTTP/1.1\r\n\r\n"}), answer);
    // Other text is a failed handshake, not plain HTTP.
    EXPECT_EQ(exchange(*server, {"DELETE / HTTP/1.1\r\n\r\n"}), "");
    EXPECT_EQ(exchange(*server, {"GET  / HTTP/1.1\r\n\r\n"}), "");
  }
  auto text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << text;
}

TEST_F(TlsPolicyTest, ClientHelloInPieces) {
  auto server = start(rsa_);
  EXPECT_EQ(run(std::string("timeout 10 /usr/bin/python3 ") + DORN_SPLIT_HELLO + " " + std::to_string(server->port())).output,
            "TLSv1.3\n");
}

TEST_F(TlsPolicyTest, GarbageAndSilentClientsEndOnlyThemselves) {
  StderrCapture log;
  auto server = start(rsa_);
  asio::io_context io;
  // A client that never sends a byte keeps its connection...
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
  // ...while garbage (answered with an alert) and a renegotiation attempt
  // end only their own.
  auto alert = exchange(*server, {std::string("\x16\x03\x01\x00\x05hello", 10)});
  EXPECT_TRUE(alert.empty() || alert[0] == '\x15') << alert;
  auto reneg = run("(echo R; sleep 1) | timeout 10 openssl s_client -connect " + server->address() +
                   " -tls1_2 -ign_eof 2>&1");
  EXPECT_NE(reneg.output.find("alpn="), std::string::npos) << reneg.output;
  EXPECT_EQ(version(s_client(*server, "")), "TLSv1.3");
  silent.non_blocking(true);
  char c;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
}

}  // namespace
}  // namespace dorn::test
