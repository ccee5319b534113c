// The per-route request forwarder.
#pragma once

#include <string>
#include <string_view>

#include "reverseProxy/backend_client.h"
#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// The back-end location of one route: scheme "http" or "https" and ":port".
struct backendTarget {
  std::string scheme;
  std::string address;
};

// The error answer: the log line "http: proxy error: %v" and status 502
// with an empty body.
void proxy_error_answer(AnswerWriter& w, std::string_view description);

class Forwarder final : public Handler {
 public:
  Forwarder(backendTarget target, BackendClient& client) : target_(std::move(target)), client_(client) {}

  awaitable<void> serve(Request& req, AnswerWriter& w) override;

 private:
  awaitable<void> forward(Request& req, AnswerWriter& w, ExchangeCancel& cancel);

  backendTarget target_;
  BackendClient& client_;
};

}  // namespace dorn::reverseProxy
