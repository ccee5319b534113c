/*
 * Reads a certificate chain and its private key from two PEM files and installs them on an OpenSSL
 * context. load_key_pair splits each file into blocks, decodes the certificates and then the first
 * key block, and returns a pair only if that key matches the first certificate. use_key_pair takes
 * the first certificate without checking that there is one, which load_key_pair ensures for its
 * results. OpenSSL keeps its errors in a queue per thread, so failed decoding attempts are cleared
 * from it lest a later TLS call on the thread report them.
 */
#include "reverseProxy/keystore.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace dorn::reverseProxy {

namespace {

struct PemBlock {
  std::string label;
  std::string der;
};

// The file's bytes; nullopt with why set when it cannot be read.
std::optional<std::string> read_file(const std::string& path, std::string& why) {
  // A stream need not set errno on failure, so a stale value would otherwise be reported as the
  // reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string text;
    // The last read usually comes up short and fails, yet its bytes count: 5000 bytes arrive as
    // 4096, then 904, and the next read gets 0 and ends the loop.
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (!in.bad()) return text;
  }
  why = errno != 0 ? std::generic_category().message(errno) : std::string("cannot be read");
  return std::nullopt;
}

// Every PEM block of the text, in order. Text between blocks is ignored; a
// block that does not decode ends the list, as if the text ended there.
std::vector<PemBlock> pem_blocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  // The BIO reads text in place, so text must outlive it.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text and a malformed block both end the loop here, and both leave an error
    // queued.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return blocks;
}

bool is_key_label(std::string_view label) {
  constexpr std::string_view key = "PRIVATE KEY";
  if (label == key) return true;
  // The size test keeps the index valid: "RSA PRIVATE KEY" has its space at 15 - 11 - 1 = 3, while
  // "XPRIVATE KEY" has an X at 0 and is refused.
  return label.size() > key.size() && label.ends_with(key) && label[label.size() - key.size() - 1] == ' ';
}

// Decodes DER of exactly one structure; the whole input must be used.
PkeyPtr decode_key(const std::string& der, const char* structure, const char* type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  // Owned before the checks, so a key decoded with bytes left over is freed.
  PkeyPtr key(pkey);
  if (ok != 1 || left != 0) return nullptr;
  return key;
}

PkeyPtr parse_key(const std::string& der) {
  if (auto k = decode_key(der, "type-specific", "RSA")) return k;
  if (auto k = decode_key(der, "PrivateKeyInfo", nullptr)) {
    // The decoder was given no key type, so other algorithms, such as X25519, also get this far
    // and are refused here.
    int id = EVP_PKEY_get_base_id(k.get());
    if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) return k;
    return nullptr;
  }
  return decode_key(der, "type-specific", "EC");
}

}  // namespace

std::optional<KeyPair> load_key_pair(const std::string& cert_path, const std::string& key_path,
                                     std::string* failure) {
  auto fail = [&](const std::string& path, std::string_view what) -> std::optional<KeyPair> {
    ERR_clear_error();
    if (failure) *failure = "keystore " + path + ": " + std::string(what);
    return std::nullopt;
  };
  std::string why;
  auto cert_text = read_file(cert_path, why);
  if (!cert_text) return fail(cert_path, why);
  auto key_text = read_file(key_path, why);
  if (!key_text) return fail(key_path, why);

  KeyPair pair;
  for (const auto& block : pem_blocks(*cert_text)) {
    if (block.label != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) return fail(cert_path, "a CERTIFICATE block does not decode");
    pair.certificates.push_back(std::move(cert));
  }
  if (pair.certificates.empty()) return fail(cert_path, "no CERTIFICATE block");

  bool key_block = false;
  for (const auto& block : pem_blocks(*key_text)) {
    if (!is_key_label(block.label)) continue;
    key_block = true;
    pair.key = parse_key(block.der);
    // Only the first key block counts; if it does not decode, later ones are not tried.
    break;
  }
  ERR_clear_error();
  if (!key_block) return fail(key_path, "no PRIVATE KEY block");
  if (!pair.key) return fail(key_path, "the private key does not decode as an RSA, EC or Ed25519 key");

  // Borrowed from the certificate, so it must not be freed.
  EVP_PKEY* cert_key = X509_get0_pubkey(pair.certificates.front().get());
  if (cert_key == nullptr || EVP_PKEY_eq(cert_key, pair.key.get()) != 1)
    return fail(key_path, "the private key is not the key of the certificate in " + cert_path);
  return pair;
}

bool use_key_pair(SSL_CTX* ctx, const KeyPair& pair) {
  bool ok = SSL_CTX_use_certificate(ctx, pair.certificates.front().get()) == 1;
  // add1 takes a reference of its own; add0 would take over the one that pair still frees.
  for (std::size_t i = 1; ok && i < pair.certificates.size(); ++i)
    ok = SSL_CTX_add1_chain_cert(ctx, pair.certificates[i].get()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, pair.key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace dorn::reverseProxy
