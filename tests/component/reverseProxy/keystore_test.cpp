// Loading the keystore pair: PEM block rules, key encodings, mismatches,
// and what a failure says of them.
#include <gtest/gtest.h>

#include "component/reverseProxy/tls_fixture.h"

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

  const std::string crt = "keystore " + dir.file("server.crt") + ": ";
  const std::string key = "keystore " + dir.file("server.key") + ": ";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string failure;  // empty: the pair loads
  } cases[] = {
      {"PKCS #8 RSA", rsa8.cert, rsa8.key, ""},
      {"PKCS #1 RSA", rsa1.cert, rsa1.key, ""},
      {"SEC 1 EC", sec1.cert, sec1.key, ""},
      {"PKCS #8 EC", ec8.cert, ec8.key, ""},
      {"PKCS #8 Ed25519", ed.cert, ed.key, ""},
      {"key block before the certificate", rsa8.key + rsa8.cert, rsa8.key, ""},
      {"chain behind the certificate", rsa8.cert + rsa1.cert, rsa8.key, ""},
      {"other blocks before the key", rsa8.cert, ec_params + rsa1.cert + rsa8.key, ""},
      {"EC parameters before a SEC 1 key", sec1.cert, ec_params + sec1.key, ""},
      {"key of another certificate", rsa8.cert, rsa1.key,
       key + "the private key is not the key of the certificate in " + dir.file("server.crt")},
      {"no certificate block", rsa8.key, rsa8.key, crt + "no CERTIFICATE block"},
      {"undecodable certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", rsa8.key,
       crt + "a CERTIFICATE block does not decode"},
      {"no key block", rsa8.cert, rsa8.cert, key + "no PRIVATE KEY block"},
      {"empty files", "", "", crt + "no CERTIFICATE block"},
      {"undecodable key", rsa8.cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       key + "the private key does not decode as an RSA, EC or Ed25519 key"},
      {"label ending without a blank", rsa8.cert,
       std::string(rsa1.key).replace(rsa1.key.find("RSA PRIVATE KEY"), 4, "RSA_").replace(
           rsa1.key.rfind("RSA PRIVATE KEY"), 4, "RSA_"),
       key + "no PRIVATE KEY block"},
  };
  for (const auto& c : cases) {
    write_text(dir.file("server.crt"), c.cert);
    write_text(dir.file("server.key"), c.key);
    std::string failure;
    auto policy = reverseProxy::TlsListenerPolicy::load(dir.file("server.crt"), dir.file("server.key"), &failure);
    EXPECT_EQ(policy != nullptr, c.failure.empty()) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
  }

  std::string failure;
  EXPECT_EQ(reverseProxy::TlsListenerPolicy::load(dir.file("missing/server.crt"), dir.file("missing/server.key"),
                                                  &failure),
            nullptr);
  EXPECT_EQ(failure, "keystore " + dir.file("missing/server.crt") + ": No such file or directory");
  write_text(dir.file("server.crt"), rsa8.cert);
  EXPECT_EQ(reverseProxy::TlsListenerPolicy::load(dir.file("server.crt"), dir.path.string(), &failure), nullptr);
  EXPECT_EQ(failure, "keystore " + dir.path.string() + ": Is a directory");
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
