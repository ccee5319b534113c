#include "reverseProxy/proxy_http1_connection.h"

#include <boost/stacktrace.hpp>

#include "log/quote.h"
#include "reverseProxy/semicolon_warning.h"

namespace dorn::reverseProxy {
namespace {

std::string trace_text() {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > 65536) text.resize(65536);
  return text;
}

}  // namespace

void log_handler_fault(const std::string& remote, std::exception_ptr fault) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::printf("http: panic serving {}: {}\n{}", remote, log::escaped(what), trace_text());
}

void warn_of_semicolons(const Request& req) {
  if (req.raw_query.find(';') != std::string::npos) log::line(semicolon_warning);
}

template awaitable<void> serve_http1(std::unique_ptr<net::TcpStream>, Handler&, std::string, const TlsState*);
template awaitable<void> serve_http1(std::unique_ptr<net::TlsStream>, Handler&, std::string, const TlsState*);

}  // namespace dorn::reverseProxy
