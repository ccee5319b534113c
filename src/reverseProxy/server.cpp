#include "reverseProxy/server.h"

#include "log/log.h"

namespace dorn::reverseProxy {

void Start() {
  // Listeners arrive with the proxy front.
  log::line("start proxy server");
}

}  // namespace dorn::reverseProxy
