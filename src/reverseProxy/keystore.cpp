/*
 * Loads a certificate chain and its private key from PEM files and installs them in an OpenSSL
 * context. load_key_pair() reads both files, decodes their blocks and returns a pair only if the
 * key belongs to the first certificate; use_key_pair() relies on that order. Failures leave no
 * entries in OpenSSL's error queue, where a later call could mistake them for its own.
 */
#include "reverseProxy/keystore.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace dorn::reverseProxy {

namespace {

struct PemBlock {
  std::string label;
  std::string der;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// Every PEM block of the text, in order. Text between blocks is ignored; a
// block that does not decode ends the list, as if the text ended there.
std::vector<PemBlock> pem_blocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Also fails at the normal end of the text, which is why the error queue is cleared after the
    // loop.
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
  // Accepts a prefix only if a space separates it: in "EC PRIVATE KEY" the character at 14 - 11 -
  // 1 = 2 is that space, while "XPRIVATE KEY" is refused.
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
  // Takes ownership before the checks, so a key decoded from input with bytes left over is freed.
  PkeyPtr key(pkey);
  if (ok != 1 || left != 0) return nullptr;
  return key;
}

// Tries the RSA-only form, then the general PrivateKeyInfo form, then the EC-only form. A
// PrivateKeyInfo key of another type is refused at once.
PkeyPtr parse_key(const std::string& der) {
  if (auto k = decode_key(der, "type-specific", "RSA")) return k;
  if (auto k = decode_key(der, "PrivateKeyInfo", nullptr)) {
    int id = EVP_PKEY_get_base_id(k.get());
    if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) return k;
    return nullptr;
  }
  return decode_key(der, "type-specific", "EC");
}

}  // namespace

std::optional<KeyPair> load_key_pair(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = read_file(cert_path);
  if (!cert_text) return std::nullopt;
  auto key_text = read_file(key_path);
  if (!key_text) return std::nullopt;

  KeyPair pair;
  for (const auto& block : pem_blocks(*cert_text)) {
    if (block.label != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) {
      ERR_clear_error();
      return std::nullopt;
    }
    pair.certificates.push_back(std::move(cert));
  }
  if (pair.certificates.empty()) return std::nullopt;

  for (const auto& block : pem_blocks(*key_text)) {
    if (!is_key_label(block.label)) continue;
    pair.key = parse_key(block.der);
    // Only the first private key block counts, even if it does not parse.
    break;
  }
  ERR_clear_error();
  if (!pair.key) return std::nullopt;

  // Borrowed from the certificate, so it is not freed here.
  EVP_PKEY* cert_key = X509_get0_pubkey(pair.certificates.front().get());
  if (cert_key == nullptr || EVP_PKEY_eq(cert_key, pair.key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return pair;
}

bool use_key_pair(SSL_CTX* ctx, const KeyPair& pair) {
  // The pair needs at least one certificate, which load_key_pair() guarantees. The first is the
  // server's own; the rest follow as its chain in file order.
  bool ok = SSL_CTX_use_certificate(ctx, pair.certificates.front().get()) == 1;
  for (std::size_t i = 1; ok && i < pair.certificates.size(); ++i)
    ok = SSL_CTX_add1_chain_cert(ctx, pair.certificates[i].get()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, pair.key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace dorn::reverseProxy
