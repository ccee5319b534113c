// The body of an HTTP/1.x request as the handler reads it: Content-Length
// or chunked, framed by the shared body decoder over the connection's read
// buffer, with the interim "100 Continue" sent on the first read.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <array>
#include <cstdint>

#include "platform/http/body_decoder.h"
#include "platform/http/body_reader.h"
#include "platform/http/request_head.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/http1_error.h"
#include "reverseProxy/http1_rejections.h"

namespace dorn::reverseProxy {

template <class S>
class ProxyHttp1Connection;

template <class S>
class Http1RequestBody final : public Body {
 public:
  Http1RequestBody(ProxyHttp1Connection<S>& c, const Request& req, const http::RequestHeadInfo& info)
      : c_(c),
        decoder_(info.chunked                         ? http::BodyDecoder::Framing::chunked
                 : req.content_length.value_or(0) > 0 ? http::BodyDecoder::Framing::length
                                                      : http::BodyDecoder::Framing::none,
                 req.content_length.value_or(0), http::FieldRules::request, max_request_head) {
    bool http11 = req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1);
    continue_pending_ = info.expect_continue && http11 && !done();
  }

  awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (err_) {
      ec = err_;
      co_return 0;
    }
    if (done()) {
      ec = boost::asio::error::eof;
      co_return 0;
    }
    if (buf.size() == 0) co_return 0;
    if (continue_pending_) {
      continue_pending_ = false;
      co_await c_.send_continue();
    }
    std::size_t n = 0;
    if (c_.stream_) {
      error_code read_ec;
      n = co_await http::read_body_some(*c_.stream_, c_.in_, decoder_, buf, read_ec);
    }
    // Read to its end: the connection watches for a client that goes away
    // from now on.
    if (done() && c_.serving_) c_.watch_.start();
    if (n > 0) co_return n;
    if (done()) {
      ec = boost::asio::error::eof;
      co_return 0;
    }
    // A broken framing, or a client that went (the stream ended, failed or
    // was taken over) before the body did. Either leaves the request stream
    // out of step: the connection closes after the answer.
    bool framing = decoder_.failed() && decoder_.error() != http::BodyError::unexpected_eof;
    err_ = make_error_code(framing ? Http1Error::bad_chunk : Http1Error::unexpected_eof);
    c_.close_after_ = true;
    ec = err_;
    co_return 0;
  }

  const http::HeaderMap* trailer() const override { return decoder_.chunked() ? &decoder_.trailer() : nullptr; }

  bool done() const { return decoder_.at_end(); }
  bool continue_pending() const { return continue_pending_; }

  // Reads and drops the rest of the body, at most limit bytes; true when
  // the body ended within them.
  awaitable<bool> discard(std::uint64_t limit) {
    std::array<char, 4096> scratch;
    std::uint64_t dropped = 0;
    while (!done() && !err_ && dropped <= limit) {
      error_code ec;
      std::size_t n = co_await read_some(boost::asio::buffer(scratch), ec);
      if (ec) break;
      dropped += n;
    }
    co_return done();
  }

 private:
  ProxyHttp1Connection<S>& c_;
  http::BodyDecoder decoder_;
  bool continue_pending_ = false;
  error_code err_;
};

}  // namespace dorn::reverseProxy
