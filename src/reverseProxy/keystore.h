// The keystore pair of the TLS listeners: a PEM certificate chain and its
// private key.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorn::reverseProxy {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct KeyPair {
  std::vector<X509Ptr> certificates;  // the server's first, then its chain
  PkeyPtr key;
};

// Reads both files. Certificate file: every "CERTIFICATE" block in file
// order, other blocks skipped, at least one. Key file: the first block
// labelled "PRIVATE KEY" or "<something> PRIVATE KEY", decoded as PKCS #1
// (RSA), else PKCS #8 (RSA, EC or Ed25519), else SEC 1 (EC). Null when a
// file is missing or unreadable, a needed block is absent or undecodable,
// or the key is not the certificate's; then failure, when given, tells
// which file and what is wrong with it ("keystore <path>: <what>").
std::optional<KeyPair> load_key_pair(const std::string& cert_path, const std::string& key_path,
                                     std::string* failure = nullptr);

// Puts the pair on a context: the first certificate, the rest as the chain
// sent as it is, and the key. False on failure.
bool use_key_pair(SSL_CTX* ctx, const KeyPair& pair);

}  // namespace dorn::reverseProxy
