// The HTTP/1.x connection handling, the production template over a stream
// with faults: requests in pieces of every size, bodies that break off or
// fail to read, answers whose writes fail or are cut by a reset, and a
// client that goes away while the handler runs.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "component/fault_stream.h"
#include "reverseProxy/proxy_http1_connection.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
using reverseProxy::AnswerWriter;
using reverseProxy::Request;

// What the handler saw.
struct Seen {
  int requests = 0;
  std::string body;
  std::string body_error;
  std::string trailer;
  std::string write_error;
  bool client_gone = false;
};

// Reads the whole body, then answers "got" and the bytes it read.
asio::awaitable<void> echo(Request& req, AnswerWriter& w, Seen& seen, FaultStream&) {
  ++seen.requests;
  std::string body;
  char buf[5];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await req.body->read_some(asio::buffer(buf), ec);
    body.append(buf, n);
    if (ec) {
      if (ec != asio::error::eof) seen.body_error = ec.message();
      break;
    }
  }
  seen.body += body;
  if (const auto* t = req.body->trailer()) seen.trailer = std::string(t->get("X-Sum"));
  std::string text = "got " + body;
  if (auto ec = co_await w.write(asio::buffer(text))) seen.write_error = ec.message();
}

using HandlerFn = std::function<asio::awaitable<void>(Request&, AnswerWriter&, Seen&, FaultStream&)>;

class FnHandler final : public reverseProxy::Handler {
 public:
  FnHandler(HandlerFn fn, Seen& seen, FaultStream*& stream) : fn_(std::move(fn)), seen_(seen), stream_(stream) {}
  asio::awaitable<void> serve(Request& req, AnswerWriter& w) override { co_await fn_(req, w, seen_, *stream_); }

 private:
  HandlerFn fn_;
  Seen& seen_;
  FaultStream*& stream_;
};

struct Served {
  std::string written;  // with Date lines taken out
  std::size_t written_bytes = 0;
  Seen seen;
};

// Serves input (then the end of the stream, unless keep_open) on one
// connection to the end.
Served serve(const std::string& input, Faults faults, HandlerFn fn = echo, bool keep_open = false) {
  asio::io_context io;
  Served out;
  FaultStream* stream = nullptr;
  FnHandler handler(std::move(fn), out.seen, stream);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = std::make_unique<FaultStream>(co_await asio::this_coro::executor, faults, &out.written);
        stream = s.get();
        s->peer_send(input);
        if (!keep_open) s->peer_close();
        co_await reverseProxy::serve_http1(std::move(s), handler, "192.0.2.1:4000", nullptr);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  out.written_bytes = out.written.size();
  out.written = std::regex_replace(out.written, std::regex("Date: [^\r]*\r\n"), "");
  return out;
}

const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string got_nothing = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\ngot ";
const std::string chunked_post =
    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\nX-Sum: 9\r\n\r\n";
const std::string got_hello =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\ngot hello";

struct Case {
  const char* name;
  std::string input;
  Faults faults;
  std::string written;  // all the connection wrote, Date lines aside
  std::string body = "";
  std::string body_error = "";
  int requests = 1;
};

TEST(Http1Faults, RequestsAndBodiesInPiecesAndBroken) {
  const Case cases[] = {
      {"two requests in one read", get + get, {}, got_nothing + got_nothing, "", "", 2},
      {"two requests a byte a read", get + get, {.read_piece = 1}, got_nothing + got_nothing, "", "", 2},
      {"chunked body", chunked_post, {}, got_hello, "hello"},
      {"chunked body, a byte a read", chunked_post, {.read_piece = 1}, got_hello, "hello"},
      {"chunked body, three bytes a read", chunked_post, {.read_piece = 3}, got_hello, "hello"},
      {"length body, two bytes a read", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get,
       {.read_piece = 2}, got_hello + got_nothing, "hello", "", 2},
      // A broken body leaves the request stream out of step: the answer
      // closes the connection, and the next request is not read.
      {"chunk framing broken",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhelXX\r\n0\r\n\r\n" + get, {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
       "got hel",
       "hel", "malformed chunked encoding"},
      {"body ends early", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhello", {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
       "got hello",
       "hello", "unexpected EOF"},
      {"read fails inside the body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhello",
       {.fail_read = 3, .read_piece = 48},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
       "got hello",
       "hello", "unexpected EOF"},
      {"read fails inside the head", get, {.fail_read = 2, .read_piece = 10}, "", "", "", 0},
      {"head malformed", "GET / HTTP/1.1\r\nHost: x\r\nNo colon\r\n\r\n" + get, {},
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request",
       "", "", 0},
      {"100-continue on the first read",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", {},
       "HTTP/1.1 100 Continue\r\n\r\n" + got_hello, "hello"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Served s = serve(k.input, k.faults);
    EXPECT_EQ(s.written, k.written);
    EXPECT_EQ(s.seen.requests, k.requests);
    EXPECT_EQ(s.seen.body, k.body);
    EXPECT_EQ(s.seen.body_error, k.body_error);
  }
}

TEST(Http1Faults, TrailerOfAChunkedBodyReachesTheHandler) {
  Served s = serve(chunked_post, {.read_piece = 2});
  EXPECT_EQ(s.seen.trailer, "9");
}

TEST(Http1Faults, FailedAnswerWritesEndTheConnection) {
  // The answer is longer than what is held back, so the handler's write
  // goes out (and fails) while it runs.
  auto long_answer = [](Request&, AnswerWriter& w, Seen& seen, FaultStream&) -> asio::awaitable<void> {
    ++seen.requests;
    std::string text(5000, 'a');
    if (auto ec = co_await w.write(asio::buffer(text))) seen.write_error = ec.message();
    if (auto ec = co_await w.write(asio::buffer(text))) seen.write_error += "; " + ec.message();
  };
  Served refused = serve(get + get, {.fail_write = 1}, long_answer);
  EXPECT_EQ(refused.written, "");
  EXPECT_EQ(refused.seen.requests, 1);
  EXPECT_EQ(refused.seen.write_error, "Broken pipe; connection to the client is closed");

  Served cut = serve(get + get, {.reset_after_written = 100}, long_answer);
  EXPECT_EQ(cut.written_bytes, 100u);
  EXPECT_TRUE(cut.written.starts_with("HTTP/1.1 200 OK\r\n")) << cut.written;
  EXPECT_EQ(cut.seen.requests, 1);
  EXPECT_EQ(cut.seen.write_error, "Connection reset by peer; connection to the client is closed");
}

TEST(Http1Faults, ClientGoneWhileTheHandlerRunsIsNoticed) {
  // The stream's readiness shows nothing here, so the connection reads in
  // the background once the request has been read, as it does on TLS.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of stream");
    auto wait_gone = [reset](Request&, AnswerWriter& w, Seen& seen, FaultStream& s) -> asio::awaitable<void> {
      ++seen.requests;
      if (reset)
        s.peer_reset();
      else
        s.peer_close();
      co_await w.client_gone();
      seen.client_gone = w.is_client_gone();
    };
    Served s = serve(get, {}, wait_gone, true);
    EXPECT_TRUE(s.seen.client_gone);
  }
  // Bytes of a next request are not a client that went: they wait for it.
  auto next_waits = [](Request&, AnswerWriter& w, Seen& seen, FaultStream& s) -> asio::awaitable<void> {
    if (++seen.requests == 1) {
      s.peer_send(get);
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      seen.client_gone = w.is_client_gone();
    } else {
      s.peer_close();
    }
  };
  Served s = serve(get, {}, next_waits, true);
  EXPECT_FALSE(s.seen.client_gone);
  EXPECT_EQ(s.seen.requests, 2);
}

}  // namespace
}  // namespace dorn::test
