// How an exchange with a back-end fails: the back-end clients' own error
// codes, and the failure as a value with the little context its log line
// needs. The text is made where the failure is logged (describe).
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

namespace dorn::reverseProxy {

enum class BackendErrc {
  // The exchange was cancelled because the client went away.
  cancelled = 1,
  // The back-end sent more than five interim (1xx) answers in a row.
  too_many_interim,
  // The answer's status line and header, or its trailer, exceed 10 MiB.
  head_too_long,
  // The status line is not "HTTP/x.y NNN reason".
  malformed_status,
  // A header or trailer line is not "name: value".
  malformed_header,
  // Conflicting or invalid Content-Length values.
  bad_content_length,
  // The connection ended before the answer head was complete, or inside a
  // body of known length or a chunk.
  unexpected_eof,
  // A chunk size line or the chunk framing is invalid.
  bad_chunk,
  // The gzip data of a decoded body is corrupt.
  bad_gzip,
  // The TCP connection could not be opened (cause: the system's failure).
  dial_failed,
  // The TLS handshake failed (cause: the TLS library's failure).
  tls_handshake_failed,
  // The back-end's certificate did not pass the verification (cause: the
  // verification result, x509_verify_category()).
  tls_verification_failed,
  // The trusted certificates could not be loaded (detail: the file).
  trust_file_unreadable,
  // Writing the request head failed (cause: the stream's failure).
  write_failed,
  // Reading the answer head failed before any of it arrived (cause: the
  // stream's failure, eof included).
  read_failed,
  // The answer's Transfer-Encoding is not chunked (detail: its value).
  unsupported_transfer_encoding,
  // Reading the client's request body failed (cause: the body's error).
  request_body_failed,
};

const boost::system::error_category& backend_category();
inline boost::system::error_code make_error_code(BackendErrc e) { return {static_cast<int>(e), backend_category()}; }

// The results of X509_verify_cert, with OpenSSL's texts.
const boost::system::error_category& x509_verify_category();

// A failed exchange, or none (code empty).
struct BackendError {
  boost::system::error_code code;   // BackendErrc, or the stream's own failure
  boost::system::error_code cause;  // the failure underneath, where code names one
  std::uint16_t port = 0;           // the back-end's, for the texts that name it
  std::string detail;               // a file or a field value the text names

  BackendError() = default;
  BackendError(BackendErrc e) : code(make_error_code(e)) {}  // NOLINT: a bare code is a whole failure
  BackendError(BackendErrc e, boost::system::error_code why, std::uint16_t p = 0)
      : code(make_error_code(e)), cause(why), port(p) {}
  explicit operator bool() const { return static_cast<bool>(code); }
};

// The description that the error answer's log line carries.
std::string describe(const BackendError& e);

}  // namespace dorn::reverseProxy

template <>
struct boost::system::is_error_code_enum<dorn::reverseProxy::BackendErrc> : std::true_type {};
