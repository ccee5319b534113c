// The proxy front: route table and the five listeners.
#pragma once

namespace dorn::reverseProxy {

// Builds one Forwarder per route, launches the five listeners as
// independent tasks, logs "start proxy server" and returns at once.
void Start();

}  // namespace dorn::reverseProxy
