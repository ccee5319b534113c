// One request stream of the proxy's HTTP/2 connections: the request as it
// arrived, its body as the Forwarder reads it, and the answer writer whose
// bytes nghttp2 pulls as flow control allows.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http2/session.h"
#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// The announced SETTINGS_MAX_HEADER_LIST_SIZE: 1 MiB of fields and 32
// bytes for each of 10 of them.
inline constexpr std::uint32_t max_header_list_size = 1048576 + 32 * 10;

class ProxyHttp2Connection;

class Http2Stream final : public AnswerWriter, public Body, public http2::DataSource {
 public:
  Http2Stream(ProxyHttp2Connection& conn, std::int32_t id, const boost::asio::any_io_executor& ex);
  ~Http2Stream();

  // From the session.
  void on_header(std::string_view name, std::string_view value, bool trailers);
  void on_request_end_headers(bool end_stream);
  void on_data(std::span<const std::uint8_t> data);
  void on_end_stream();
  void on_closed();
  void on_frame_sent(const nghttp2_frame& frame);

  // AnswerWriter
  http::HeaderMap& header() override { return header_; }
  http::HeaderMap& trailer() override { return trailer_; }
  void write_status(int code) override;
  awaitable<error_code> write(boost::asio::const_buffer data) override;
  awaitable<error_code> flush() override;
  awaitable<void> client_gone() override;
  bool is_client_gone() const override { return gone_; }
  bool on_client_gone(GoneCallback* fn) override;
  void abort() override;
  bool can_take_over() const override { return false; }
  awaitable<TakenOver> take_over() override;

  // Body
  awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, error_code& ec) override;
  const http::HeaderMap* trailer() const override { return &request_trailer_; }

  // DataSource
  http2::DataChunk read(std::int32_t, std::span<std::uint8_t> buf) override;
  std::span<const http2::Header> trailers(std::int32_t) override { return trailer_list_; }

  // The handler returned: the answer completes.
  void finish();
  void fail_internal();
  // The client, the connection or the serving is gone.
  void mark_gone();
  std::int32_t id() const { return id_; }
  // The connection is back within its budget.
  void on_budget() {
    if (waiting_budget_) drain_timer_.cancel();
  }

  Request req_;
  bool running_ = false;
  bool starting_ = false;
  bool closed_ = false;
  bool options_star_ = false;
  bool header_error_ = false;
  bool header_too_large_ = false;  // answered 431, never forwarded
  bool trailer_block_ = false;  // the next header block holds the request's trailers
  // Running totals of the two header blocks against max_header_list_size.
  std::size_t header_list_size_ = 0;
  std::size_t trailer_list_size_ = 0;

 private:
  void send_head(bool complete);
  void kick();  // new answer bytes or their end: let nghttp2 pull again
  void build_trailers();
  awaitable<error_code> wait_for_drain();
  void recount();  // held_ and queued_ changed: tell the connection's budget
  bool answer_has_body() const;

  ProxyHttp2Connection& conn_;
  std::int32_t id_;

  // Request
  std::string authority_;
  std::string path_;
  std::string host_field_;
  bool has_path_ = false;
  http::HeaderMap request_trailer_;
  std::string body_;  // received, not yet read
  std::size_t body_off_ = 0;
  bool body_ended_ = false;
  bool discard_body_ = false;

  // Answer
  http::HeaderMap header_;
  http::HeaderMap trailer_;
  int status_ = 0;
  bool head_sent_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  bool deferred_ = false;
  bool end_sent_ = false;
  std::string held_;      // before the header goes out
  std::string queued_;    // after it, until nghttp2 takes it
  std::size_t queued_off_ = 0;
  std::vector<std::string> declared_trailers_;
  std::vector<std::string> trailer_store_;
  std::vector<http2::Header> trailer_list_;
  std::size_t counted_ = 0;  // bytes of held_ and queued_ in the connection's budget
  bool waiting_budget_ = false;

  bool gone_ = false;
  GoneCallback* gone_callback_ = nullptr;
  boost::asio::steady_timer gone_timer_;
  boost::asio::steady_timer body_timer_;   // wakes a body reader
  boost::asio::steady_timer drain_timer_;  // wakes a writer waiting for the queue to drain
};

}  // namespace dorn::reverseProxy
