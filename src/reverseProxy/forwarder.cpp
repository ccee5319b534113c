#include "reverseProxy/forwarder.h"

namespace dorn::reverseProxy {

awaitable<void> Forwarder::serve(Request& req, AnswerWriter& w) {
  // Forwarding arrives with the back-end clients; until then every request
  // gets the error answer.
  w.write_status(502);
  co_return;
}

}  // namespace dorn::reverseProxy
