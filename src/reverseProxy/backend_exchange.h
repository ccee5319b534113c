// One exchange with a back-end on one connection: the request head, the
// request body streamed beside the answer, interim answers, the answer head
// and its framing, and the hand-over of the answer to the Forwarder.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/answer_head.h"
#include "platform/http/chunked.h"
#include "platform/http/request_head.h"
#include "platform/net/one_shot_event.h"
#include "platform/net/tls_stream.h"
#include "reverseProxy/backend_answer_body.h"
#include "reverseProxy/backend_client.h"
#include "reverseProxy/backend_connection.h"
#include "reverseProxy/backend_error.h"
#include "reverseProxy/backend_request.h"
#include "reverseProxy/exchange_cancel.h"
#include "reverseProxy/tunnel.h"

namespace dorn::reverseProxy {

// The outcome of one try on one connection.
struct Attempt {
  BackendError error;  // none: the handler ran
  bool nothing_written = false;
  bool no_answer = false;  // closed or failed before any answer byte
  bool reusable = false;   // the connection may serve another exchange
};

// How an answer's body is framed, and what that makes of its connection.
struct AnswerFraming {
  http::BodyDecoder::Framing framing = http::BodyDecoder::Framing::none;
  std::uint64_t length = 0;
  bool upgrade = false;  // a protocol switch: the body is the connection
  bool close = false;    // the back-end will not take another request on it
  bool gunzip = false;   // decoded from gzip on the client's behalf
};

// Frames the final answer to req from its head (RFC 9112 section 6.3):
// sets answer's declared length and announced trailer names, and drops the
// fields that decoding from gzip makes untrue. An error for a framing that
// cannot be read.
BackendError frame_answer(const OutgoingRequest& req, bool asked_gzip, BackendAnswer& answer, AnswerFraming& out);

namespace detail {

// The request body is copied through a buffer of this size.
inline constexpr std::size_t request_copy_size = 32768;

// What the request body task and the answer reader share; on the
// request's executor.
struct BodyWriter {
  explicit BodyWriter(const boost::asio::any_io_executor& ex) : continue_ev(ex), done_ev(ex) {}
  net::OneShotEvent continue_ev;  // "100 Continue" or a final answer arrived
  net::OneShotEvent done_ev;
  bool skip_body = false;  // a final answer came before the body went out
  bool waiting = false;    // the body has not gone past its wait for "100 Continue"
  bool write_failed = false;  // the back-end stopped taking the body
  boost::system::error_code read_error;  // reading the client's body failed
  boost::asio::cancellation_signal stop;
};

// Streams the client's body to the back-end: as it is for a known length,
// in chunks (and the announced trailer) for an unknown one.
template <class S>
awaitable<void> write_request_body(BackendConnection<S>& c, OutgoingRequest& req, BodyWriter& bw, bool wait_continue) {
  namespace asio = boost::asio;
  if (wait_continue) {
    co_await bw.continue_ev.wait_for(std::chrono::seconds(1));
    bw.waiting = false;
    if (bw.skip_body) co_return;
  }
  std::unique_ptr<char[]> buf(new char[request_copy_size]);
  const bool chunked = !req.content_length.has_value();
  std::uint64_t left = req.content_length.value_or(0);
  while (chunked || left > 0) {
    std::size_t want =
        chunked ? request_copy_size : static_cast<std::size_t>(std::min<std::uint64_t>(request_copy_size, left));
    error_code ec;
    std::size_t n = co_await req.body->read_some(asio::buffer(buf.get(), want), ec);
    if (n > 0) {
      error_code wec;
      if (chunked) {
        http::ChunkSizeLine size_line(n);
        std::array<asio::const_buffer, 3> parts{asio::buffer(size_line.text()), asio::buffer(buf.get(), n),
                                                asio::buffer(http::chunk_end)};
        co_await c.stream->write(parts, wec);
      } else {
        left -= n;
        co_await c.stream->write(asio::buffer(buf.get(), n), wec);
      }
      // The back-end stopped reading; its answer (if any) still counts,
      // but the connection is out of step.
      if (wec) {
        bw.write_failed = true;
        co_return;
      }
    }
    if (ec == asio::error::eof && chunked) break;
    if (ec) {
      // The client's body broke off (or ended short of its length): the
      // back-end must not take the request as complete.
      bw.read_error = ec == asio::error::eof ? error_code(BackendErrc::unexpected_eof) : ec;
      c.stream->close();
      co_return;
    }
  }
  if (chunked) {
    // The values of the names the client announced, where its body
    // brought them.
    std::string tail;
    http::append_last_chunk(tail, [&](auto emit) {
      if (const auto* t = req.body->trailer())
        for (const auto& name : req.trailer_names)
          if (const auto* vals = t->values(name))
            for (const auto& v : *vals) emit(name, v);
    });
    error_code wec;
    co_await c.stream->write(asio::buffer(tail), wec);
    if (wec) bw.write_failed = true;
  }
}

// Reads one answer head into head; no_answer tells whether nothing at all
// had arrived when reading failed.
template <class S>
awaitable<BackendError> read_answer_head(BackendConnection<S>& c, http::AnswerHead& head, bool& no_answer) {
  std::size_t searched = 0;
  while (true) {
    auto d = c.in.data();
    if (std::size_t end = http::find_head_end(d, searched)) {
      if (end > max_answer_head) co_return BackendErrc::head_too_long;
      auto e = http::parse_answer_head(d.substr(0, end), head);
      c.in.consume(end);
      if (e == http::AnswerHeadError::malformed_status) co_return BackendErrc::malformed_status;
      if (e == http::AnswerHeadError::malformed_field) co_return BackendErrc::malformed_header;
      co_return BackendError();
    }
    if (d.size() > max_answer_head) co_return BackendErrc::head_too_long;
    searched = d.size();
    no_answer = d.empty();
    error_code ec;
    std::size_t n = co_await c.stream->read_some(c.in.prepare(AnswerReadBlocks::block_size), ec);
    c.in.commit(n);
    if (ec) {
      if (ec == boost::asio::error::eof && !no_answer) co_return BackendErrc::unexpected_eof;
      co_return BackendError(BackendErrc::read_failed, ec, c.port);
    }
    no_answer = false;
  }
}

}  // namespace detail

// Sends req on c (its body on a task of its own, beside the answer) and
// hands the final answer to handler. wait_for_continue: a body behind
// "Expect: 100-continue" waits up to a second for "100 Continue".
template <class S>
awaitable<Attempt> exchange(BackendConnection<S>& c, OutgoingRequest& req, ExchangeCancel& cancel,
                            AnswerHandler& handler, bool wait_for_continue) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  Attempt a;
  cancel.attach(*c.stream);
  bool asked_gzip = false;
  format_request_head(req, c.head, asked_gzip);

  error_code ec;
  std::size_t written = co_await c.stream->write(asio::buffer(c.head), ec);
  if (ec) {
    a.nothing_written = written == 0;
    a.no_answer = true;
    a.error = BackendError(BackendErrc::write_failed, ec, c.port);
    co_return a;
  }

  std::optional<detail::BodyWriter> bw;
  if (req.has_body()) {
    bw.emplace(ex);
    bool http11 = req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1);
    bool wait_continue = wait_for_continue && http11 && req.header.has_token("Expect", "100-continue");
    bw->waiting = wait_continue;
    asio::co_spawn(ex, detail::write_request_body(c, req, *bw, wait_continue),
                   asio::bind_cancellation_slot(bw->stop.slot(), [w = &*bw](std::exception_ptr) { w->done_ev.set(); }));
  }
  // Ends the body task before this frame goes away.
  auto stop_writer = [&](bool close) -> awaitable<void> {
    if (!bw || bw->done_ev.is_set()) co_return;
    if (close) c.stream->close();
    bw->skip_body = true;
    bw->continue_ev.set();
    bw->stop.emit(asio::cancellation_type::terminal);
    co_await bw->done_ev.wait();
  };

  BackendAnswer ans;
  http::AnswerHead& head = ans;
  BackendError err;
  int interim = 0;
  while (true) {
    head = http::AnswerHead();
    err = co_await detail::read_answer_head(c, head, a.no_answer);
    if (err) break;
    if (head.status >= 100 && head.status < 200 && head.status != 101) {
      if (++interim >= 6) {
        err = BackendErrc::too_many_interim;
        break;
      }
      if (head.status == 100 && bw) bw->continue_ev.set();
      continue;
    }
    break;
  }
  if (err) {
    if (bw && bw->read_error) err = BackendError(BackendErrc::request_body_failed, bw->read_error);
    co_await stop_writer(true);
    a.error = std::move(err);
    co_return a;
  }
  a.no_answer = false;
  bool body_skipped = false;
  if (bw && bw->waiting && !bw->continue_ev.is_set()) {
    // A final answer while the body waits for "100 Continue": it is not
    // sent. A body that did not wait, or waited its second out, is on its
    // way and the connection stays usable once it is out.
    bw->skip_body = true;
    body_skipped = true;
    bw->continue_ev.set();
  }

  AnswerFraming framing;
  if (auto e = frame_answer(req, asked_gzip, ans, framing)) {
    co_await stop_writer(true);
    a.error = std::move(e);
    co_return a;
  }
  AnswerBody<S> body(c, framing.framing, framing.length, framing.gunzip, framing.upgrade ? nullptr : &cancel);
  ans.body = &body;
  ans.trailer = body.trailer();
  UpgradedStream<S> upgraded(*c.stream);
  if (framing.upgrade) {
    ans.upgraded = &upgraded;
    ans.upgraded_buffered = c.in.data();
    co_await stop_writer(false);
  }

  std::exception_ptr fault;
  try {
    co_await handler.on_answer(ans);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // The body task refers to this frame: end it before unwinding.
    co_await stop_writer(true);
    std::rethrow_exception(fault);
  }

  a.reusable = !framing.close && !framing.upgrade && ans.status != 101 && !body_skipped && body.at_end() &&
               c.in.empty() && !body.past_end();
  if (bw && !bw->done_ev.is_set()) {
    // The answer is complete but the body is still going out: give the
    // last write a moment, then give up the connection.
    co_await bw->done_ev.wait_for(std::chrono::milliseconds(50));
    if (!bw->done_ev.is_set()) a.reusable = false;
    co_await stop_writer(true);
  }
  if (bw && (bw->read_error || bw->write_failed)) a.reusable = false;
  co_return a;
}

extern template awaitable<Attempt> exchange(BackendConnection<net::TcpStream>&, OutgoingRequest&, ExchangeCancel&,
                                            AnswerHandler&, bool);
extern template awaitable<Attempt> exchange(BackendConnection<net::TlsStream>&, OutgoingRequest&, ExchangeCancel&,
                                            AnswerHandler&, bool);

}  // namespace dorn::reverseProxy
