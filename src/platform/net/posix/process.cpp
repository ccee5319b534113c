#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "platform/memory/allocator.h"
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
  memory::prepare_allocator();
  // A peer that closes early must give a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Started without standard streams, the first sockets would take
  // descriptors 0 to 2 and the log would be written into a connection.
  // Hold them with /dev/null: the lines are then dropped, as they must be.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
}

}  // namespace dorn::net
