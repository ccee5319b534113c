// dornd: the Device RPC service on port 33330 and the reverse-proxy front
// for the local back-end services.
#include "grpc/server.h"
#include "log/log.h"
#include "platform/net/runtime.h"
#include "reverseProxy/server.h"

namespace {
constexpr const char* BuildVersion = DORN_BUILD_VERSION;
constexpr const char* BuildTime = DORN_BUILD_TIME;
}  // namespace

int main() {
  dorn::net::prepare_process();
  dorn::log::line(BuildVersion);
  dorn::log::line(BuildTime);
  dorn::net::Runtime::set_parallelism(dorn::net::processor_count());
  dorn::reverseProxy::Start();
  dorn::grpc::Start();  // serves for the rest of the process's life
}
