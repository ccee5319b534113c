// The protocol switch: a back-end's 101 answer turns the client's
// connection into a two-way tunnel to the back-end connection.
#pragma once

#include <string_view>

#include "reverseProxy/backend_client.h"
#include "reverseProxy/exchange.h"

namespace dorn::reverseProxy {

// Checks the 101 answer against the request that was sent, takes over the
// client's connection, writes the 101 onto it and runs the tunnel until
// either side ends. Failures get the error answer.
awaitable<void> switch_protocols(AnswerWriter& w, const OutgoingRequest& sent, BackendAnswer& answer);

}  // namespace dorn::reverseProxy
