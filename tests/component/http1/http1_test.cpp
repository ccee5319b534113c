#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <regex>

#include "component/http1/http1_fixture.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

awaitable<error_code> write_text(AnswerWriter& w, std::string_view s) { return w.write(asio::buffer(s.data(), s.size())); }

awaitable<std::string> read_body(Request& req) {
  std::string out;
  char buf[1000];
  while (true) {
    error_code ec;
    std::size_t n = co_await req.body->read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

TEST_F(Http1Test, ShortAnswerGetsLengthDateAndSniffedType) {
  handler_.fn = [](Request& req, AnswerWriter& w) -> awaitable<void> {
    co_await write_text(w, "<html><body>hi</body></html>");
  };
  std::string a = roundtrip("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
  EXPECT_NE(a.find("\r\nContent-Length: 28\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << a;
  EXPECT_TRUE(std::regex_search(a, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"))) << a;
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  EXPECT_EQ(body_of(a), "<html><body>hi</body></html>");
}

}  // namespace
}  // namespace dorn::test
