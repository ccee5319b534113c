// The protocol switch: a back-end's 101 answer turns the client's
// connection into a two-way tunnel to the back-end connection.
#pragma once

#include <string_view>

#include "platform/net/stream.h"
#include "reverseProxy/backend_client.h"
#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// The error answer: the log line and status 502 with an empty body.
void proxy_error_answer(AnswerWriter& w, std::string_view description);

// Checks the 101 answer against the request that was sent, takes over the
// client's connection, writes the 101 onto it and runs the tunnel until
// either side ends. Failures get the error answer.
awaitable<void> switch_protocols(AnswerWriter& w, const OutgoingRequest& sent, BackendAnswer& answer);

// Copies bytes both ways until either side ends or fails, then closes both
// connections. client_buffered goes to the back-end first; so do
// backend_buffered to the client.
awaitable<void> run_tunnel(net::Stream& client, std::string_view client_buffered, net::Stream& backend);

}  // namespace dorn::reverseProxy
