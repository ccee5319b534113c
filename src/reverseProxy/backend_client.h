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

#include "platform/http/answer_head.h"
#include "platform/http/header_map.h"
#include "reverseProxy/backend_error.h"
#include "reverseProxy/backend_request.h"
#include "reverseProxy/backend_tls.h"
#include "reverseProxy/exchange.h"
#include "reverseProxy/exchange_cancel.h"
#include "reverseProxy/tunnel.h"

namespace dorn::reverseProxy {

// The back-end's answer (status line and fields as it sent them, but for
// what decoding from gzip made untrue), valid during
// AnswerHandler::on_answer.
struct BackendAnswer : http::AnswerHead {
  std::optional<std::uint64_t> content_length;  // nullopt: not known in advance
  std::vector<std::string> trailer_names;       // announced in "Trailer"
  const http::HeaderMap* trailer = nullptr;     // values once body gave eof
  Body* body = nullptr;                         // ends with eof; never null
  // A protocol switch: the back-end connection itself, and the bytes the
  // back-end sent behind the 101 head. Null for any other answer.
  UpgradedConnection* upgraded = nullptr;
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
  // hands the answer to `handler`. Returns the failure when no answer could
  // be handed on; none when the handler ran.
  virtual awaitable<BackendError> round_trip(OutgoingRequest& req, ExchangeCancel& cancel, AnswerHandler& handler) = 0;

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
