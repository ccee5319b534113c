#include "platform/net/runtime.h"

#include <thread>
#include <vector>

namespace dorn::net {
namespace {
unsigned g_parallelism = 1;
}

boost::asio::io_context& Runtime::context() {
  static boost::asio::io_context io(static_cast<int>(processor_count()));
  return io;
}

void Runtime::set_parallelism(unsigned threads) { g_parallelism = threads == 0 ? 1 : threads; }

void Runtime::run() {
  auto& io = context();
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < g_parallelism; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
}

}  // namespace dorn::net
