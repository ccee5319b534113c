/*
 * Turns failures of back-end exchanges into text. One error category holds fixed texts for the
 * BackendErrc codes, another passes X509 verification results to OpenSSL for theirs. describe
 * builds on both: for a BackendErrc it may add the port, the detail or the message of the cause,
 * and for a code of another category it returns that category's own message.
 */
#include "reverseProxy/backend_error.h"

#include <boost/asio/error.hpp>

#include <openssl/x509.h>

#include <fmt/format.h>

namespace dorn::reverseProxy {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "backend"; }
  // The switch has no default label, so a compiler's switch warning can point out an enumerator
  // without a text.
  std::string message(int ev) const override {
    switch (static_cast<BackendErrc>(ev)) {
      case BackendErrc::cancelled: return "context canceled";
      case BackendErrc::too_many_interim: return "too many 1xx informational responses";
      case BackendErrc::head_too_long: return "server response headers exceeded 10485760 bytes; aborted";
      case BackendErrc::malformed_status: return "malformed HTTP status line";
      case BackendErrc::malformed_header: return "malformed HTTP response header line";
      case BackendErrc::bad_content_length: return "invalid Content-Length in response";
      case BackendErrc::unexpected_eof: return "unexpected EOF";
      case BackendErrc::bad_chunk: return "malformed chunked encoding";
      case BackendErrc::bad_gzip: return "gzip: invalid or corrupt data";
      case BackendErrc::dial_failed: return "dial failed";
      case BackendErrc::tls_handshake_failed: return "tls: handshake failed";
      case BackendErrc::tls_verification_failed: return "tls: failed to verify certificate";
      case BackendErrc::trust_file_unreadable: return "tls: cannot load trusted certificates";
      case BackendErrc::write_failed: return "write failed";
      case BackendErrc::read_failed: return "read failed";
      case BackendErrc::unsupported_transfer_encoding: return "unsupported transfer encoding";
      case BackendErrc::request_body_failed: return "reading the request body failed";
    }
    // Reached by a number that is no BackendErrc, such as 0, since an error_code can carry any
    // int.
    return "backend error";
  }
};

class X509VerifyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "x509 verify"; }
  // The value 0 is X509_V_OK, so an error_code made from it tests as no failure.
  std::string message(int ev) const override { return X509_verify_cert_error_string(ev); }
};

}  // namespace

const boost::system::error_category& backend_category() {
  // Categories like this one compare by address, so the single static object is what makes the
  // test in describe work; its initialization is thread-safe.
  static const Category c;
  return c;
}

const boost::system::error_category& x509_verify_category() {
  static const X509VerifyCategory c;
  return c;
}

std::string describe(const BackendError& e) {
  // An empty BackendError leaves here too: its default code belongs to the system category.
  if (e.code.category() != backend_category()) return e.code.message();
  const std::string why = e.cause.message();
  switch (static_cast<BackendErrc>(e.code.value())) {
    case BackendErrc::dial_failed: return fmt::format("dial tcp 127.0.0.1:{}: {}", e.port, why);
    case BackendErrc::tls_handshake_failed: return fmt::format("tls: handshake with 127.0.0.1:{} failed: {}", e.port, why);
    case BackendErrc::tls_verification_failed: return fmt::format("tls: failed to verify certificate: {}", why);
    case BackendErrc::trust_file_unreadable:
      return fmt::format("tls: cannot load trusted certificates from {}: {}", e.detail, why);
    case BackendErrc::write_failed: return fmt::format("write to 127.0.0.1:{}: {}", e.port, why);
    case BackendErrc::read_failed:
      return fmt::format("read from 127.0.0.1:{}: {}", e.port, e.cause == boost::asio::error::eof ? "EOF" : why);
    case BackendErrc::unsupported_transfer_encoding: return fmt::format("unsupported transfer encoding: {}", e.detail);
    case BackendErrc::request_body_failed: return fmt::format("reading the request body: {}", why);
    // These codes have no context to add: cancelled gives just "context canceled".
    default: return e.code.message();
  }
}

}  // namespace dorn::reverseProxy
