// HTTP/1.1 clients with pools of persistent connections to the local
// back-end services: one shared plain client, one TLS client per TLS route.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header_map.h"
#include "platform/net/stream.h"
#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// Verification settings of one TLS route's back-end.
struct BackendTlsSettings {
  std::string trust_file;   // backendTrustFile
  std::string server_name;  // backendServerName
};

// The settings for the TLS route listening on listen_port, from the
// environment (DORN_BACKEND_TRUST_FILE[_<port>], DORN_BACKEND_SERVER_NAME[_<port>]);
// defaults: default_trust_file and "localhost". Relative paths are taken
// from working_dir.
BackendTlsSettings backend_tls_settings(std::uint16_t listen_port, const std::string& default_trust_file,
                                        const std::string& working_dir);

// The request as it goes to the back-end, built per request by the
// Forwarder.
struct OutgoingRequest {
  std::string method;
  std::string path;      // decoded
  std::string raw_path;  // the client's own escaping, when it differs
  std::string raw_query;
  bool force_query = false;
  int proto_major = 1;
  int proto_minor = 1;
  http::HeaderMap header;
  std::string host;         // the client's Host value
  std::string target_address;  // ":port" of the backendTarget
  // Null when the request has no body at all; then content_length is
  // ignored. With a body: its length, or nullopt when not known.
  Body* body = nullptr;
  std::optional<std::uint64_t> content_length;
  // Names the client announced in "Trailer" for its chunked body.
  std::vector<std::string> trailer_names;
};

// The cancellation of one exchange. Firing it closes the back-end
// connection the exchange is using, which ends every pending operation on
// it; an exchange that sees it fired ends with the cancellation error.
// Used on the request's own executor only.
class ExchangeCancel {
 public:
  bool fired() const { return fired_; }
  void fire() {
    fired_ = true;
    if (attached_) attached_->close();
  }
  void attach(net::Stream* s) {
    attached_ = s;
    if (fired_ && s) s->close();
  }
  void detach() { attached_ = nullptr; }

 private:
  bool fired_ = false;
  net::Stream* attached_ = nullptr;
};

// The back-end's answer, valid during AnswerHandler::on_answer.
struct BackendAnswer {
  int status = 0;
  int proto_major = 1;
  int proto_minor = 1;
  std::string reason;
  http::HeaderMap header;
  std::optional<std::uint64_t> content_length;  // nullopt: not known in advance
  std::vector<std::string> trailer_names;       // announced in "Trailer"
  const http::HeaderMap* trailer = nullptr;     // values once body gave eof
  Body* body = nullptr;                         // ends with eof; never null
  // A protocol switch: the back-end connection itself, and the bytes the
  // back-end sent behind the 101 head. Null for any other answer.
  net::Stream* upgraded = nullptr;
  std::string_view upgraded_buffered;
};

class AnswerHandler {
 public:
  virtual ~AnswerHandler() = default;
  // Called at most once, with the final answer head. The connection goes
  // back to the pool when this returns with the body read to its end.
  virtual awaitable<void> on_answer(BackendAnswer& answer) = 0;
};

// How long the plain client keeps an idle connection.
inline constexpr std::chrono::steady_clock::duration plain_idle_timeout = std::chrono::seconds(90);

class BackendClient {
 public:
  virtual ~BackendClient() = default;

  // One exchange: sends the request (again where that is allowed) and
  // hands the answer to `handler`. Returns the description of the error
  // when no answer could be handed on; empty when the handler ran.
  virtual awaitable<std::string> round_trip(OutgoingRequest& req, ExchangeCancel& cancel,
                                            AnswerHandler& handler) = 0;

  // Idle connections held in the pool, over all addresses.
  virtual std::size_t idle_connections() const = 0;

  // The one plain client shared by the plain routes.
  static BackendClient& shared_plain();
  // A plain client with a pool of its own (tests), closing connections
  // idle for idle_timeout.
  static std::unique_ptr<BackendClient> make_plain(
      std::chrono::steady_clock::duration idle_timeout = plain_idle_timeout);
  // A TLS client of its own for one TLS route.
  static std::unique_ptr<BackendClient> make_tls(BackendTlsSettings settings);
};

}  // namespace dorn::reverseProxy
