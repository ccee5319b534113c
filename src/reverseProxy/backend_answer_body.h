// The body of a back-end's answer, as the Forwarder reads it: framed by the
// shared HTTP/1 body decoder, decoded from gzip where the back-end client
// asked for gzip on the client's behalf, and handed to the kernel move
// where the connection allows it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/http/body_decoder.h"
#include "platform/http/body_reader.h"
#include "reverseProxy/backend_connection.h"
#include "reverseProxy/backend_error.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/exchange_cancel.h"

namespace dorn::reverseProxy {

// The status line and header of an answer, or its trailer, may take at most
// this many bytes.
inline constexpr std::size_t max_answer_head = 10485760;

// A decoder framing failure in the back-end client's words.
boost::system::error_code backend_error(http::BodyError e);

// gzip data (RFC 1952, concatenated members as one stream) decoded as it
// is fed, with zlib.
class GzipDecoder {
 public:
  static constexpr std::size_t input_size = 16384;

  GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder();

  // Room for the next input; false when zlib cannot start.
  bool start();
  bool wants_input() const;
  boost::asio::mutable_buffer input_room();
  void fed(std::size_t n);
  // Decodes into out what the input allows: the bytes produced, 0 when more
  // input is needed; ec set for corrupt data.
  std::size_t decode(boost::asio::mutable_buffer out, boost::system::error_code& ec);
  // Where the input may end: nothing came at all, or a member ended.
  bool may_end() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

template <class S>
class AnswerBody final : public Body {
 public:
  using Framing = http::BodyDecoder::Framing;

  // cancel: the exchange's cancellation, let go of once the framing ends
  // (null when the connection outlives the body, as a tunnel does).
  AnswerBody(BackendConnection<S>& c, Framing framing, std::uint64_t length, bool gunzip, ExchangeCancel* cancel)
      : c_(c), decoder_(framing, length, http::FieldRules::answer, max_answer_head), gunzip_(gunzip), cancel_(cancel) {
    if (decoder_.at_end()) reach_end();
  }

  awaitable<std::size_t> read_some(boost::asio::mutable_buffer out, error_code& ec) override {
    if (failed_) {
      ec = failed_;
      co_return 0;
    }
    std::size_t n = gunzip_ ? co_await read_gunzip(out, ec) : co_await read_raw(out, ec);
    if (ec && ec != boost::asio::error::eof) failed_ = ec;
    co_return n;
  }
  const http::HeaderMap* trailer() const override { return &decoder_.trailer(); }

  boost::asio::ip::tcp::socket* direct_source(std::uint64_t& left) override {
    if constexpr (S::kernel_moves) {
      if (decoder_.framing() != Framing::length || gunzip_ || decoder_.at_end() || failed_ || !c_.in.empty() ||
          !c_.stream->socket().is_open())
        return nullptr;
      left = decoder_.data_due();
      return &c_.stream->socket();
    } else {
      (void)left;
      return nullptr;
    }
  }

  void direct_taken(std::uint64_t n, error_code ec) override {
    if constexpr (S::kernel_moves) {
      decoder_.took(std::min(n, decoder_.data_due()));
      if (ec) {
        failed_ = ec == boost::asio::error::eof ? error_code(BackendErrc::unexpected_eof) : ec;
      } else if (decoder_.at_end()) {
        reach_end();
        // Bytes the back-end sent behind the body stay in the socket here,
        // where a copy would have read them into the buffer: either way the
        // connection has talked out of turn and is not used again.
        past_end_ = !peek_one(c_.stream->socket());
      }
    }
  }

  // Whether the back-end sent more than the answer (seen by a kernel move).
  bool past_end() const { return past_end_; }

  // The framing reached its end before any cancellation (a close-delimited
  // body never counts).
  bool at_end() const { return decoder_.at_end() && !failed_ && ended_before_cancel_; }

 private:
  awaitable<std::size_t> read_raw(boost::asio::mutable_buffer out, error_code& ec) {
    ec.clear();
    if (decoder_.at_end()) {
      ec = boost::asio::error::eof;
      co_return 0;
    }
    error_code read_ec;
    std::size_t n = co_await http::read_body_some(*c_.stream, c_.in, decoder_, out, read_ec);
    if (decoder_.at_end() && decoder_.framing() != Framing::until_close) reach_end();
    if (n > 0) co_return n;
    if (decoder_.at_end())
      ec = boost::asio::error::eof;
    else if (decoder_.failed())
      ec = backend_error(decoder_.error());
    else
      ec = read_ec;
    co_return 0;
  }

  awaitable<std::size_t> read_gunzip(boost::asio::mutable_buffer out, error_code& ec) {
    if (!gzip_) {
      gzip_ = std::make_unique<GzipDecoder>();
      if (!gzip_->start()) {
        ec = BackendErrc::bad_gzip;
        co_return 0;
      }
    }
    while (true) {
      if (gzip_->wants_input() && !raw_eof_) {
        std::size_t n = co_await read_raw(gzip_->input_room(), ec);
        if (ec == boost::asio::error::eof) {
          raw_eof_ = true;
          ec.clear();
        } else if (ec) {
          co_return 0;
        }
        gzip_->fed(n);
      }
      if (gzip_->wants_input() && raw_eof_) {
        // An empty body, or the end behind a complete member, is clean.
        ec = gzip_->may_end() ? error_code(boost::asio::error::eof) : error_code(BackendErrc::unexpected_eof);
        co_return 0;
      }
      std::size_t produced = gzip_->decode(out, ec);
      if (ec || produced > 0) co_return produced;
    }
  }

  // The whole answer has been read: a cancellation from now on has no
  // effect, and the connection may go back to the pool.
  void reach_end() {
    if (ended_before_cancel_) return;
    if (cancel_ && !cancel_->fired()) {
      cancel_->detach();
      ended_before_cancel_ = true;
    }
  }

  BackendConnection<S>& c_;
  http::BodyDecoder decoder_;
  bool gunzip_;
  ExchangeCancel* cancel_;
  bool ended_before_cancel_ = false;
  bool past_end_ = false;
  bool raw_eof_ = false;
  error_code failed_;
  std::unique_ptr<GzipDecoder> gzip_;
};

}  // namespace dorn::reverseProxy
