// The back-end answer parser: the input is sent as the whole answer of a
// loopback back-end, then the connection is closed; the plain back-end
// client reads it (interim answers, framing, chunks, gzip it asked for on
// the client's behalf, trailers) and the body is read to its end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "reverseProxy/backend_client.h"
#include "platform/http/answer_head.h"

using namespace dorn::reverseProxy;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::unique_ptr<BackendClient> client = BackendClient::make_plain();
  std::string answer;  // set by the fuzz thread before each exchange
  std::thread runner;

  Rig() {
    asio::co_spawn(io, accept_loop(), asio::detached);
    runner = std::thread([this] { io.run(); });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      asio::co_spawn(io, serve_one(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve_one(tcp::socket s) {
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    std::string head;
    co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", tok);
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(answer), tok);
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
  }
};

class Reader final : public AnswerHandler {
 public:
  // What the proxy relays holds no byte a client could take for a line
  // end or the end of a string.
  static void check_relayable(const dorn::http::HeaderMap& fields) {
    for (const auto& f : fields)
      for (const auto& v : f.values)
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) __builtin_trap();
  }

  awaitable<void> on_answer(BackendAnswer& a) override {
    if (a.status < 100 || a.status > 999) __builtin_trap();
    if (a.reason.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) __builtin_trap();
    check_relayable(a.header);
    if (a.upgraded) co_return;
    boost::system::error_code ec;
    char buf[16384];
    std::uint64_t total = 0;
    for (;;) {
      std::size_t n = co_await a.body->read_some(asio::buffer(buf), ec);
      if (ec) break;
      total += n;
    }
    if (ec == asio::error::eof && a.trailer) check_relayable(*a.trailer);
    // A body of declared length that ended cleanly has exactly that length.
    if (ec == asio::error::eof && a.content_length && a.header.get("Content-Encoding").empty() &&
        total != *a.content_length)
      __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;
  // The parser on its own first, with the same bytes as a head.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  dorn::http::AnswerHead head;
  dorn::http::parse_answer_head(in.substr(0, in.find("\r\n\r\n")), head);
  dorn::http::HeaderMap trailer;
  dorn::http::parse_answer_fields(in, trailer);

  rig->answer.assign(in);
  std::promise<void> done;
  asio::co_spawn(
      rig->io,
      [&]() -> asio::awaitable<void> {
        OutgoingRequest req;
        req.method = "GET";
        req.path = "/";
        req.host = "fuzz";
        req.target_address = ":" + std::to_string(rig->acceptor.local_endpoint().port());
        ExchangeCancel cancel;
        Reader reader;
        co_await rig->client->round_trip(req, cancel, reader);
      },
      [&](std::exception_ptr e) {
        if (e) __builtin_trap();  // failures of an exchange are values, never thrown
        done.set_value();
      });
  if (done.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) __builtin_trap();
  return 0;
}
