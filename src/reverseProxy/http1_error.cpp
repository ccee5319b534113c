#include "reverseProxy/http1_error.h"

#include <string>

namespace dorn::reverseProxy {
namespace {

class Http1Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http1"; }
  std::string message(int v) const override {
    switch (static_cast<Http1Error>(v)) {
      case Http1Error::body_not_allowed: return "request method or response status code does not allow body";
      case Http1Error::content_length_exceeded: return "wrote more than the declared Content-Length";
      case Http1Error::taken_over: return "connection has been taken over";
      case Http1Error::connection_lost: return "connection to the client is closed";
      case Http1Error::bad_chunk: return "malformed chunked encoding";
      case Http1Error::unexpected_eof: return "unexpected EOF";
    }
    return "http1 error";
  }
};

}  // namespace

const boost::system::error_category& http1_category() {
  static const Http1Category category;
  return category;
}

}  // namespace dorn::reverseProxy
