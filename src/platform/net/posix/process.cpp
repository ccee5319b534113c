#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "platform/net/runtime.h"

namespace dorn::net {

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

void prepare_process() {
  // A peer that closes early must give a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace dorn::net
