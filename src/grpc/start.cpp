#include "grpc/server.h"

#include "log/log.h"
#include "platform/net/runtime.h"

namespace dorn::grpc {

void Start() {
  log::line("start grpc server");
  net::Runtime::run();
  log::fatal("failed to serve: stopped");
}

}  // namespace dorn::grpc
