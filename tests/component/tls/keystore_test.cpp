// Loading the keystore pair: PEM block rules, key encodings, mismatches.
#include <gtest/gtest.h>

#include "tls_fixture.h"

namespace dorn::test {
namespace {

TEST(Keystore, Variants) {
  TempDir dir;
  Pem rsa8 = make_pem(dir, KeyKind::rsa_pkcs8, "rsa8");
  Pem rsa1 = make_pem(dir, KeyKind::rsa_pkcs1, "rsa1");
  Pem sec1 = make_pem(dir, KeyKind::ec_sec1, "sec1");
  Pem ec8 = make_pem(dir, KeyKind::ec_pkcs8, "ec8");
  Pem ed = make_pem(dir, KeyKind::ed25519, "ed");
  ASSERT_NE(rsa1.key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(sec1.key.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  ASSERT_NE(rsa8.key.find("BEGIN PRIVATE KEY"), std::string::npos);
  std::string ec_params = run("openssl ecparam -name prime256v1").output;
  ASSERT_NE(ec_params.find("BEGIN EC PARAMETERS"), std::string::npos);

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    bool loads;
  } cases[] = {
      {"PKCS #8 RSA", rsa8.cert, rsa8.key, true},
      {"PKCS #1 RSA", rsa1.cert, rsa1.key, true},
      {"SEC 1 EC", sec1.cert, sec1.key, true},
      {"PKCS #8 EC", ec8.cert, ec8.key, true},
      {"PKCS #8 Ed25519", ed.cert, ed.key, true},
      {"key block before the certificate", rsa8.key + rsa8.cert, rsa8.key, true},
      {"chain behind the certificate", rsa8.cert + rsa1.cert, rsa8.key, true},
      {"other blocks before the key", rsa8.cert, ec_params + rsa1.cert + rsa8.key, true},
      {"EC parameters before a SEC 1 key", sec1.cert, ec_params + sec1.key, true},
      {"key of another certificate", rsa8.cert, rsa1.key, false},
      {"no certificate block", rsa8.key, rsa8.key, false},
      {"no key block", rsa8.cert, rsa8.cert, false},
      {"empty files", "", "", false},
      {"undecodable key", rsa8.cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false},
      {"label ending without a blank", rsa8.cert,
       std::string(rsa1.key).replace(rsa1.key.find("RSA PRIVATE KEY"), 4, "RSA_").replace(
           rsa1.key.rfind("RSA PRIVATE KEY"), 4, "RSA_"),
       false},
  };
  for (const auto& c : cases) {
    write_text(dir.file("server.crt"), c.cert);
    write_text(dir.file("server.key"), c.key);
    auto policy = reverseProxy::TlsListenerPolicy::load(dir.file("server.crt"), dir.file("server.key"));
    EXPECT_EQ(policy != nullptr, c.loads) << c.name;
  }

  EXPECT_EQ(reverseProxy::TlsListenerPolicy::load(dir.file("missing/server.crt"), dir.file("missing/server.key")),
            nullptr);
}

// (A plain function: g++ 12 mishandles by-value parameters of coroutine
// lambdas.)
asio::awaitable<void> close_at_once(reverseProxy::TlsHandshake hs, std::string) {
  co_await hs.stream->shutdown_send();
  hs.stream->close();
}

TEST(Keystore, ChainGoesOutAsTheFileGivesIt) {
  TempDir dir;
  Pem leaf = make_pem(dir, KeyKind::ec_sec1, "leaf");
  Pem other = make_pem(dir, KeyKind::rsa_pkcs8, "other");
  write_text(dir.file("server.crt"), "junk before\n" + leaf.cert + other.key + other.cert);
  write_text(dir.file("server.key"), leaf.key);
  auto policy = reverseProxy::TlsListenerPolicy::load(dir.file("server.crt"), dir.file("server.key"));
  ASSERT_TRUE(policy);
  TlsTestServer server(std::move(policy), close_at_once);
  auto out = run("timeout 10 openssl s_client -connect " + server.address() + " -showcerts").output;
  std::size_t count = 0;
  for (std::size_t at = out.find("BEGIN CERTIFICATE"); at != std::string::npos; at = out.find("BEGIN CERTIFICATE", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << out;
}

}  // namespace
}  // namespace dorn::test
