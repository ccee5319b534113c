// HTTP/2 frames on a TLS proxy port after ALPN "h2" (the TLS layer left
// out), through the connection handling to a handler that reads the body
// and answers with a body and trailers, or aborts.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pipe.h"
#include "platform/net/stream.h"
#include "reverseProxy/proxy_http2_connection.h"

using namespace dorn;
using namespace dorn::reverseProxy;

namespace {

class EchoHandler final : public Handler {
 public:
  awaitable<void> serve(Request& req, AnswerWriter& w) override {
    error_code ec;
    std::size_t total = 0;
    char buf[4096];
    for (;;) {
      std::size_t n = co_await req.body->read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      total += n;
    }
    if (req.path == "/abort") {
      w.abort();
      co_return;
    }
    w.header().set("Trailer", "X-Length");
    w.header().set("Content-Type", "text/plain");
    std::string text = req.method + " " + req.host + " " + std::to_string(total);
    co_await w.write(boost::asio::buffer(text));
    if (req.path == "/flush") co_await w.flush();
    w.header().set("X-Length", std::to_string(total));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static EchoHandler handler;
  static const TlsState tls{TLS1_3_VERSION, 0x1301, "h2"};
  fuzz::run_against({data, size}, [](fuzz::tcp::socket s) {
    return serve_http2(std::make_unique<net::TcpStream>(std::move(s)), handler, "127.0.0.1:1", tls);
  });
  return 0;
}
