// The answer writer of an HTTP/1.x connection: what the handler answers
// through, sent by the connection under its write lock (the answer itself,
// without I/O, is http1_answer.h).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "platform/net/any_stream.h"
#include "platform/net/splice.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/http1_answer.h"
#include "reverseProxy/http1_client_gone.h"
#include "reverseProxy/http1_error.h"

namespace dorn::reverseProxy {

template <class S>
class ProxyHttp1Connection;

template <class S>
class Http1AnswerWriter final : public AnswerWriter {
 public:
  Http1AnswerWriter(ProxyHttp1Connection<S>& c, const Request& req, const http::RequestHeadInfo& info,
                    std::shared_ptr<GoneState> gone)
      : c_(c), gone_(std::move(gone)), answer_(req, info) {}

  http::HeaderMap& header() override { return answer_.header(); }
  http::HeaderMap& trailer() override { return answer_.trailer(); }

  void write_status(int code) override {
    if (c_.taken_over_) {
      log::printf("http: status {} written on a taken-over connection from {}", code, c_.remote_);
      return;
    }
    answer_.set_status(code);
  }

  awaitable<error_code> write(boost::asio::const_buffer data) override {
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    if (auto ec = usable()) co_return ec;
    answer_.set_status(200);
    if (!answer_.body_allowed()) co_return make_error_code(Http1Error::body_not_allowed);
    std::string_view d(static_cast<const char*>(data.data()), data.size());
    if (answer_.hold(d)) co_return error_code{};
    co_return co_await send_body(d, false);
  }

  awaitable<error_code> flush() override {
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    if (auto ec = usable()) co_return ec;
    answer_.set_status(200);
    co_return co_await send_body({}, false);
  }

  bool can_send_direct(std::uint64_t count) const override {
    if constexpr (S::kernel_moves)
      return !usable() && answer_.can_send_direct(count) && net::splice_available();
    else
      return false;
  }

  awaitable<net::SpliceResult> send_direct(boost::asio::ip::tcp::socket& from, std::uint64_t count) override {
    net::SpliceResult r;
    if constexpr (S::kernel_moves) {
      if (c_.writing_) co_await c_.wait_write();
      auto lock = c_.take_write();
      // Checked again under the lock: another write may have gone first.
      if (!can_send_direct(count)) {
        r.unavailable = true;
        co_return r;
      }
      r = co_await net::splice_exactly(from, c_.stream_->socket(), count);
      answer_.sent_direct(r.moved);
      if (r.write_error) c_.broken_ = true;
    } else {
      (void)from;
      (void)count;
      r.unavailable = true;
    }
    co_return r;
  }

  awaitable<void> client_gone() override {
    auto gone = gone_;
    if (gone->fired) co_return;
    co_await gone->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  bool is_client_gone() const override { return gone_->fired; }
  bool on_client_gone(GoneCallback* fn) override {
    gone_->callback = fn;
    if (fn && gone_->fired) std::exchange(gone_->callback, nullptr)->client_gone();
    return true;
  }

  void abort() override {
    c_.broken_ = true;
    c_.close_now();
    gone_->fire();
  }

  bool can_take_over() const override { return !c_.taken_over_ && c_.stream_ && !c_.broken_; }

  awaitable<TakenOver> take_over() override {
    TakenOver t;
    if (c_.taken_over_) {
      t.ec = make_error_code(Http1Error::taken_over);
      co_return t;
    }
    if constexpr (!net::AnyStream::holds<S>) {
      // A stream of another kind (a test's) cannot be handed out.
      t.ec = make_error_code(Http1Error::taken_over);
      co_return t;
    } else {
      // No watch may start again on a stream about to be handed out.
      c_.handing_out_ = true;
      co_await c_.watch_.stop();
      if (c_.writing_) co_await c_.wait_write();
      auto lock = c_.take_write();
      if (auto ec = usable()) {
        c_.handing_out_ = false;
        t.ec = ec;
        co_return t;
      }
      if (answer_.status() != 0 && !answer_.head_sent()) {
        Http1Answer::Write out;
        answer_.prepare_head_only(out);
        if (auto ec = co_await c_.send(out.buffers())) {
          t.ec = ec;
          co_return t;
        }
      } else if (answer_.holding()) {
        if (auto ec = co_await send_body({}, false)) {
          t.ec = ec;
          co_return t;
        }
      }
      c_.taken_over_ = true;
      t.stream = net::AnyStream(std::move(c_.stream_));
      t.buffered = c_.in_.take_all();
      co_return t;
    }
  }

  // Completes the answer after the handler returned.
  awaitable<void> finish() {
    if (c_.writing_) co_await c_.wait_write();
    auto lock = c_.take_write();
    if (usable()) co_return;
    answer_.set_status(200);
    if (!answer_.head_sent()) {
      if (co_await send_body({}, true)) co_return;
    } else if (answer_.holding()) {
      if (co_await send_body({}, false)) co_return;
    }
    std::string_view end = answer_.prepare_end();
    if (!end.empty()) co_await c_.send(end);
  }

  void set_close() { answer_.set_close(); }
  // True when the connection must close after this answer.
  bool must_close() const { return answer_.must_close(); }
  bool head_started() const { return answer_.head_sent(); }

 private:
  error_code usable() const {
    if (c_.taken_over_) return make_error_code(Http1Error::taken_over);
    if (c_.broken_ || !c_.stream_) return make_error_code(Http1Error::connection_lost);
    return {};
  }

  // Sends the held bytes and more, with the head first when it has not
  // gone out, in one gathered write. complete: the handler has returned.
  awaitable<error_code> send_body(std::string_view more, bool complete) {
    Http1Answer::Write out;
    answer_.prepare(more, complete, out);
    error_code result = out.refused;
    if (out.count > 0) {
      if (auto ec = co_await c_.send(out.buffers())) result = ec;
    }
    co_return result;
  }

  ProxyHttp1Connection<S>& c_;
  std::shared_ptr<GoneState> gone_;
  Http1Answer answer_;
};

}  // namespace dorn::reverseProxy
