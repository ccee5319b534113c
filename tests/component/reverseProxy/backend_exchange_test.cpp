// One exchange of the back-end client, the production code over a stream
// with faults: answers read in pieces of every size, reads and writes that
// fail at each step, resets part-way through a write, and what each does to
// the error, the answer and whether the connection may be used again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <zlib.h>

#include <exception>
#include <memory>
#include <string>

#include "component/fault_stream.h"
#include "reverseProxy/backend_exchange.h"

namespace dorn::test {
namespace {

namespace asio = boost::asio;
using reverseProxy::Attempt;
using reverseProxy::BackendAnswer;
using reverseProxy::BackendConnection;
using reverseProxy::OutgoingRequest;

constexpr std::uint16_t port = 4242;

// Reads the whole answer as the Forwarder would.
class Reader final : public reverseProxy::AnswerHandler {
 public:
  // An upgraded answer returns before the body is touched. Otherwise the body is read to its end
  // or first error, and only then is the trailer looked up, because trailer fields follow the last
  // chunk on the wire.
  asio::awaitable<void> on_answer(BackendAnswer& a) override {
    status = a.status;
    upgraded = a.upgraded != nullptr;
    if (a.upgraded) co_return;
    char buf[7];  // small, so that bodies come in several reads
    while (true) {
      boost::system::error_code ec;
      std::size_t n = co_await a.body->read_some(asio::buffer(buf), ec);
      // Appended before ec is looked at, so bytes that arrive together with an error are kept.
      body.append(buf, n);
      if (ec) {
        // eof is the normal end, so an empty body_error means the body ended cleanly. After any
        // other error, body still holds what came before it.
        if (ec != asio::error::eof) body_error = ec.message();
        break;
      }
    }
    if (a.trailer) trailer = std::string(a.trailer->get("X-Sum"));
  }
  // Stays 0 when on_answer was never called; the tests rely on that to tell a failure before the
  // answer from one inside it.
  int status = 0;
  bool upgraded = false;
  std::string body, body_error, trailer;
};

// A client body of known bytes.
class StringBody final : public reverseProxy::Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // The end is reported by a call of its own, with 0 bytes and eof, never along with data:
  // "payload" read into a 4-byte buffer gives 4, then 3, then eof. ec is left alone on success, so
  // the caller passes in a clear one.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, boost::system::error_code& ec) override {
    if (at_ == s_.size()) {
      ec = asio::error::eof;
      co_return 0;
    }
    std::size_t n = std::min(buf.size(), s_.size() - at_);
    std::memcpy(buf.data(), s_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string s_;
  // Never passes s_.size(), since each step is capped at what is left; the subtraction in
  // read_some therefore cannot wrap.
  std::size_t at_ = 0;
};

struct Outcome {
  Attempt attempt;
  Reader reader;
  std::string sent;  // what reached the back-end
};

// Drives one exchange to its end on an io_context of its own. The coroutine holds references to
// the parameters and to out, which is sound because io.run() returns only when no work is left. An
// empty body means a request without one, so a POST with a zero-length body cannot be expressed
// here.
Outcome run(const std::string& answer, Faults faults, std::string method = "GET", std::string body = "") {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        BackendConnection<FaultStream> c;
        c.port = port;
        c.stream = std::make_unique<FaultStream>(co_await asio::this_coro::executor, faults);
        // The whole answer and the close behind it are queued before the request goes out. An
        // answer without a length thus finds its end, and an empty answer reads as EOF rather than
        // waiting forever.
        c.stream->peer_send(answer);
        c.stream->peer_close();
        OutgoingRequest req;
        req.method = method;
        req.path = "/p";
        req.host = "example";
        StringBody b(body);
        if (!body.empty()) {
          req.body = &b;
          req.content_length = body.size();
        }
        reverseProxy::ExchangeCancel cancel;
        out.attempt = co_await reverseProxy::exchange(c, req, cancel, out.reader, false);
        // Copied here because the connection and its stream end with the coroutine.
        out.sent = c.stream->written();
      },
      [](std::exception_ptr e) {
        // Thrown from the completion handler, the exception leaves through io.run() and fails the
        // test; otherwise a half-filled Outcome would be checked.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return out;
}

std::string gzipped(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so a single deflate call with Z_FINISH can complete; total_out then
  // trims the rest.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The head is 38 bytes long. With read_piece = 40 the first read brings it and "he", so fail_read
// = 2 strikes after exactly two body bytes. Changing this text shifts that case.
const std::string ok_answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// Two chunks, 3 + 2 bytes, make "hello"; the second carries an extension (x=y) that must not reach
// the body.
const std::string chunked_answer =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\nX-Sum: 7\r\n\r\n";

// The defaults describe a clean, reusable 200 with "hello", so a row spells out only where it
// differs. Rows fill the fields by position: a new field belongs at the end.
struct Case {
  const char* name;
  std::string answer;
  Faults faults;
  // An error before the answer reached the handler, as the log line says it;
  // else the answer as the handler read it.
  std::string error = "";
  int status = 200;
  std::string body = "hello";
  std::string body_error = "";
  bool reusable = true;
  std::string trailer = "";
};

TEST(BackendExchange, AnswersAndFaultsAtEachStep) {
  // A fault before the head is complete shows up in error; one after it shows up in body_error and
  // costs the connection its reuse. Some rows read cleanly and still must not be reused, such as
  // stray bytes behind the answer.
  const Case cases[] = {
      {"length", ok_answer, {}},
      {"length, one byte a read", ok_answer, {.read_piece = 1}},
      {"chunked with trailer", chunked_answer, {}, "", 200, "hello", "", true, "7"},
      {"chunked, one byte a read", chunked_answer, {.read_piece = 1}, "", 200, "hello", "", true, "7"},
      {"chunked, three bytes a read", chunked_answer, {.read_piece = 3}, "", 200, "hello", "", true, "7"},
      {"interim answers dropped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok_answer, {}},
      {"six interim answers",
       "HTTP/1.1 102 P\r\n\r\nHTTP/1.1 102 P\r\n\r\nHTTP/1.1 102 P\r\n\r\nHTTP/1.1 102 P\r\n\r\n"
       "HTTP/1.1 102 P\r\n\r\nHTTP/1.1 102 P\r\n\r\n" + ok_answer,
       {}, "too many 1xx informational responses"},
      {"malformed status line", "HTTP/1.1 2x0 OK\r\n\r\n", {}, "malformed HTTP status line"},
      {"malformed field", "HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", {}, "malformed HTTP response header line"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", {},
       "invalid Content-Length in response"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", {},
       "unsupported transfer encoding: gzip"},
      {"closed before any answer", "", {}, "read from 127.0.0.1:4242: EOF"},
      {"reset before any answer", ok_answer, {.fail_read = 1}, "read from 127.0.0.1:4242: Connection reset by peer"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-", {}, "unexpected EOF"},
      {"request head not written", ok_answer, {.fail_write = 1}, "write to 127.0.0.1:4242: Broken pipe"},
      {"reset while writing the head", ok_answer, {.reset_after_written = 10},
       "write to 127.0.0.1:4242: Connection reset by peer"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", {}, "", 200, "hello", "unexpected EOF",
       false},
      {"body read fails", ok_answer, {.fail_read = 2, .read_piece = 40}, "", 200, "he", "Connection reset by peer",
       false},
      {"chunk framing broken", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX", {}, "", 200, "hello",
       "malformed chunked encoding", false},
      {"trailer line malformed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nbad\r\n\r\n",
       {}, "", 200, "hello", "malformed HTTP response header line", false},
      {"back-end closes after", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", {}, "", 200,
       "hello", "", false},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", {}, "", 200, "hello", "",
       false},
      {"until the connection closes", "HTTP/1.1 200 OK\r\n\r\nhello", {}, "", 200, "hello", "", false},
      {"bytes behind the answer", ok_answer + "HTTP/1.1 200 OK\r\n\r\n", {}, "", 200, "hello", "", false},
      {"no body on 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", {}, "", 204, ""},
      {"gzip decoded", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(gzipped("hello").size()) + "\r\n\r\n" + gzipped("hello"),
       {.read_piece = 4}},
      {"gzip corrupt", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", {}, "", 200, "",
       "gzip: invalid or corrupt data", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome o = run(k.answer, k.faults);
    // The remaining fields still hold their defaults in these rows and would not match, hence the
    // continue.
    if (!k.error.empty()) {
      EXPECT_EQ(reverseProxy::describe(o.attempt.error), k.error);
      EXPECT_EQ(o.reader.status, 0);
      EXPECT_FALSE(o.attempt.reusable);
      continue;
    }
    EXPECT_FALSE(o.attempt.error) << reverseProxy::describe(o.attempt.error);
    EXPECT_EQ(o.reader.status, k.status);
    EXPECT_EQ(o.reader.body, k.body);
    EXPECT_EQ(o.reader.body_error, k.body_error);
    EXPECT_EQ(o.reader.trailer, k.trailer);
    EXPECT_EQ(o.attempt.reusable, k.reusable);
  }
}

TEST(BackendExchange, WhatAFailureLeavesForASecondTry) {
  // Whether a request may go out again on another connection rests on
  // these two marks.
  Outcome unwritten = run(ok_answer, {.fail_write = 1});
  EXPECT_TRUE(unwritten.attempt.nothing_written);
  EXPECT_TRUE(unwritten.attempt.no_answer);
  Outcome half = run(ok_answer, {.reset_after_written = 10});
  EXPECT_FALSE(half.attempt.nothing_written);
  // Exactly the 10 bytes let through. The back-end may have seen them, so nothing_written must be
  // false.
  EXPECT_EQ(half.sent, "GET /p HTT");
  Outcome silent = run("", {});
  EXPECT_FALSE(silent.attempt.nothing_written);
  // The request went out whole and not one byte came back.
  EXPECT_TRUE(silent.attempt.no_answer);
  Outcome partial = run("HTTP/1.1 200", {});
  // Twelve bytes of a status line already count as an answer begun, though no complete head ever
  // arrived.
  EXPECT_FALSE(partial.attempt.no_answer);
}

TEST(BackendExchange, BodyGoesOutBesideTheAnswer) {
  Outcome o = run(ok_answer, {.read_piece = 2}, "POST", "payload");
  EXPECT_EQ(o.reader.body, "hello");
  // Pins the order of the first lines and the length of "payload", 7; fields after these are left
  // open.
  EXPECT_TRUE(o.sent.starts_with("POST /p HTTP/1.1\r\nHost: example\r\nContent-Length: 7\r\n")) << o.sent;
  EXPECT_TRUE(o.sent.ends_with("\r\n\r\npayload")) << o.sent;

  // A back-end that stopped reading: its answer still counts.
  Outcome refused = run(ok_answer, {.fail_write = 2}, "POST", "payload");
  // The first write, with the head, succeeds and the second fails. The answer is still delivered
  // without an error, but the back-end is owed body bytes, so the connection cannot be reused.
  EXPECT_FALSE(refused.attempt.error);
  EXPECT_EQ(refused.reader.body, "hello");
  EXPECT_FALSE(refused.attempt.reusable);
  EXPECT_FALSE(refused.sent.ends_with("payload"));
}

TEST(BackendExchange, ProtocolSwitchHandsOverTheConnection) {
  Outcome o = run("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nframe", {});
  // Unlike 100 and 102, which are dropped as interim answers, 101 is final and reaches the
  // handler.
  EXPECT_EQ(o.reader.status, 101);
  EXPECT_TRUE(o.reader.upgraded);
  EXPECT_FALSE(o.attempt.reusable);
  // Without the upgrade fields the body is an empty one, not the connection.
  Outcome bare = run("HTTP/1.1 101 Switching Protocols\r\n\r\n", {});
  EXPECT_EQ(bare.reader.status, 101);
  EXPECT_FALSE(bare.reader.upgraded);
}

}  // namespace
}  // namespace dorn::test
