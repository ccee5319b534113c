// dornd: the Device RPC service on port 33330 and the reverse-proxy front
// for the local back-end services.
#include "command_line.h"
#include "grpc/server.h"
#include "log/log.h"
#include "platform/net/runtime.h"
#include "reverseProxy/server.h"

namespace {
constexpr const char* BuildVersion = DORN_BUILD_VERSION;
constexpr const char* BuildTime = DORN_BUILD_TIME;
}  // namespace

namespace dorn {

// The start-up order. The process entry only calls it: main here, WinMain
// (main_windows.cpp) in the windowless Windows build. An answer to
// --version or --help comes first: it binds nothing and starts nothing.
int start_daemon(int argc, char** argv) {
  if (auto status = answer_command_line(argc, argv, {BuildVersion, BuildTime})) return *status;
  net::prepare_process();
  log::line(BuildVersion);
  log::line(BuildTime);
  net::Runtime::set_parallelism(net::processor_count());
  reverseProxy::Start();
  grpc::Start();  // serves for the rest of the process's life
  return 0;
}

}  // namespace dorn

#ifndef _WIN32
int main(int argc, char** argv) { return dorn::start_daemon(argc, argv); }
#endif
