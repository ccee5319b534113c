#include "reverseProxy/backend_tls.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "reverseProxy/tls_suites.h"

namespace dorn::reverseProxy {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- settings ----

namespace {

std::string resolve_path(const std::string& p, const std::string& working_dir) {
  if (p.empty() || p.front() == '/' || (p.size() > 1 && p[1] == ':') || p.front() == '\\') return p;
  if (working_dir.empty()) return p;
  char last = working_dir.back();
  return working_dir + (last == '/' || last == '\\' ? "" : "/") + p;
}

std::string env_or(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

BackendTlsSettings backend_tls_settings(std::uint16_t port, const std::string& default_trust_file,
                                        const std::string& working_dir) {
  std::string trust = env_or(fmt::format("DORN_BACKEND_TRUST_FILE_{}", port), env_or("DORN_BACKEND_TRUST_FILE", ""));
  std::string name = env_or(fmt::format("DORN_BACKEND_SERVER_NAME_{}", port), env_or("DORN_BACKEND_SERVER_NAME", ""));
  BackendTlsSettings s;
  s.trust_file = trust.empty() ? default_trust_file : resolve_path(trust, working_dir);
  s.server_name = name.empty() ? std::string("localhost") : name;
  return s;
}

// ---- the client half of the TLS policy ----

namespace {

// The default provider seen through a provider that passes everything on
// but the decoder and cipher lists.
struct NarrowedDefault {
  OSSL_PROVIDER* inner = nullptr;
  OSSL_FUNC_provider_query_operation_fn* query = nullptr;
  std::vector<OSSL_DISPATCH> dispatch;
  std::vector<OSSL_ALGORITHM> decoders;
  std::vector<OSSL_ALGORITHM> ciphers;
};

NarrowedDefault* narrowed = nullptr;

const OSSL_ALGORITHM* narrowed_query(void* provctx, int operation, int* no_cache) {
  if (operation == OSSL_OP_DECODER) {
    *no_cache = 0;
    return narrowed->decoders.data();
  }
  if (operation == OSSL_OP_CIPHER) {
    *no_cache = 0;
    return narrowed->ciphers.data();
  }
  return narrowed->query(provctx, operation, no_cache);
}

// The inner provider belongs to the default library context.
void narrowed_teardown(void*) {}

int narrowed_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  // Every algorithm runs on the inner provider's context, so what one
  // creates (a key, a digest) is what the others expect.
  *out = narrowed->dispatch.data();
  *provctx = OSSL_PROVIDER_get0_provider_ctx(narrowed->inner);
  return 1;
}

bool public_key_decoder(const OSSL_ALGORITHM& a) {
  std::string_view props = a.property_definition != nullptr ? a.property_definition : "";
  return props.find("input=der") != std::string_view::npos &&
         props.find("structure=SubjectPublicKeyInfo") != std::string_view::npos;
}

// The ciphers TLS can use, in records (with the combined CBC and HMAC
// ones) and for tickets. A parsed key looks up every algorithm of every
// kind in the context, and the other hundred block cipher modes were most
// of them.
bool tls_cipher(const OSSL_ALGORITHM& a) {
  static constexpr std::string_view names[] = {
      "DES-CBC", "DES-EDE3-CBC", "RC4", "RC4-HMAC-MD5", "RC2-CBC", "IDEA-CBC", "SEED-CBC", "NULL",
      "AES-128-CBC", "AES-256-CBC", "AES-128-CBC-HMAC-SHA1", "AES-256-CBC-HMAC-SHA1", "AES-128-CBC-HMAC-SHA256",
      "AES-256-CBC-HMAC-SHA256", "AES-128-GCM", "AES-256-GCM", "AES-128-CCM", "AES-256-CCM", "CAMELLIA-128-CBC",
      "CAMELLIA-256-CBC", "ARIA-128-GCM", "ARIA-256-GCM", "ChaCha20-Poly1305", "gost89-cnt", "gost89-cnt-12",
      "magma-ctr-acpkm", "kuznyechik-ctr-acpkm"};
  std::string_view all = a.algorithm_names != nullptr ? a.algorithm_names : "";
  while (!all.empty()) {
    const std::size_t colon = all.find(':');
    const std::string_view name = all.substr(0, colon);
    for (std::string_view n : names)
      if (n.size() == name.size() && OPENSSL_strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
    all = colon == std::string_view::npos ? std::string_view{} : all.substr(colon + 1);
  }
  return false;
}

OSSL_LIB_CTX* make_client_library_context() {
  auto n = std::make_unique<NarrowedDefault>();
  // The process's own default provider: what its algorithms fetch for
  // themselves comes from the default context the listeners use already.
  n->inner = OSSL_PROVIDER_load(nullptr, "default");
  if (n->inner == nullptr) return nullptr;
  void* provctx = OSSL_PROVIDER_get0_provider_ctx(n->inner);
  for (const OSSL_DISPATCH* d = OSSL_PROVIDER_get0_dispatch(n->inner); d != nullptr && d->function_id != 0; ++d) {
    if (d->function_id == OSSL_FUNC_PROVIDER_QUERY_OPERATION) {
      n->query = reinterpret_cast<OSSL_FUNC_provider_query_operation_fn*>(d->function);
      n->dispatch.push_back({d->function_id, reinterpret_cast<void (*)()>(&narrowed_query)});
    } else if (d->function_id == OSSL_FUNC_PROVIDER_TEARDOWN) {
      n->dispatch.push_back({d->function_id, reinterpret_cast<void (*)()>(&narrowed_teardown)});
    } else {
      n->dispatch.push_back(*d);
    }
  }
  n->dispatch.push_back({0, nullptr});
  if (n->query == nullptr) return nullptr;
  int no_cache = 0;
  for (const OSSL_ALGORITHM* a = n->query(provctx, OSSL_OP_DECODER, &no_cache); a != nullptr && a->algorithm_names;
       ++a)
    if (public_key_decoder(*a)) n->decoders.push_back(*a);
  if (n->decoders.empty()) return nullptr;
  n->decoders.push_back({nullptr, nullptr, nullptr, nullptr});
  for (const OSSL_ALGORITHM* a = n->query(provctx, OSSL_OP_CIPHER, &no_cache); a != nullptr && a->algorithm_names; ++a)
    if (tls_cipher(*a)) n->ciphers.push_back(*a);
  n->ciphers.push_back({nullptr, nullptr, nullptr, nullptr});

  narrowed = n.get();
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  if (lib == nullptr || OSSL_PROVIDER_add_builtin(lib, "dorn-default", &narrowed_init) != 1 ||
      OSSL_PROVIDER_load(lib, "dorn-default") == nullptr) {
    OSSL_LIB_CTX_free(lib);
    narrowed = nullptr;
    return nullptr;
  }
  n.release();
  return lib;
}

}  // namespace

OSSL_LIB_CTX* client_library_context() {
  static std::once_flag once;
  static OSSL_LIB_CTX* lib = nullptr;
  std::call_once(once, [] {
    lib = make_client_library_context();
    ERR_clear_error();
  });
  return lib;
}

bool apply_client_policy(SSL_CTX* ctx) {
  if (!apply_shared_policy(ctx)) return false;
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return true;
}


// ---- securing a connection ----

void TlsBackend::prepare() {
  std::call_once(once_, [this] {
    OSSL_LIB_CTX* lib = client_library_context();
    SSL_CTX* native = lib != nullptr ? SSL_CTX_new_ex(lib, nullptr, TLS_client_method()) : nullptr;
    if (native != nullptr)
      ctx_.emplace(native);
    else
      ctx_.emplace(asio::ssl::context::tls_client);
    SSL_CTX* ctx = ctx_->native_handle();
    apply_client_policy(ctx);
    // Every connection makes a full handshake.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    ctx_->set_verify_mode(asio::ssl::verify_peer);
    // A certificate of the trust file anchors the chain even when it is
    // not self-signed (the keystore's own certificate, say).
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    boost::system::error_code ec;
    ctx_->load_verify_file(settings_.trust_file, ec);
    if (ec) {
      setup_error_ = BackendError(BackendErrc::trust_file_unreadable, ec);
      setup_error_.detail = settings_.trust_file;
    }
    // OpenSSL decodes a certificate's extensions on first use and keeps
    // them in the certificate; the trusted ones are shared by every
    // handshake of every thread, so that first use happens here, once.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  });
}

asio::awaitable<BackendError> TlsBackend::open(BackendConnection<Stream>& c, ExchangeCancel& cancel) {
  prepare();
  if (setup_error_) co_return setup_error_;
  // TLS straight on the socket: no copy through a memory BIO pair and no
  // record buffers beside OpenSSL's own, which the handshake of every new
  // back-end connection would allocate and free again.
  c.stream = std::make_unique<Stream>(tcp::socket(co_await asio::this_coro::executor), ctx_->native_handle());
  cancel.attach(*c.stream);
  if (auto err = co_await connect_loopback(c.stream->socket(), c.port, std::chrono::seconds(15), std::nullopt, cancel))
    co_return err;
  SSL* ssl = c.stream->native_handle();
  // The name check only; no server name indication is sent.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code addr_ec;
  asio::ip::make_address(settings_.server_name, addr_ec);
  if (!addr_ec)
    X509_VERIFY_PARAM_set1_ip_asc(param, settings_.server_name.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, settings_.server_name.c_str(), 0);
  boost::system::error_code ec = co_await c.stream->connect();
  if (cancel.fired()) co_return BackendErrc::cancelled;
  if (ec) {
    long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
      co_return BackendError(BackendErrc::tls_verification_failed,
                             boost::system::error_code(static_cast<int>(verified), x509_verify_category()));
    co_return BackendError(BackendErrc::tls_handshake_failed, ec, c.port);
  }
  co_return BackendError();
}

}  // namespace dorn::reverseProxy
