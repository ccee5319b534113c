// Run by WindowsProcess.MissingStandardErrorDropsLines in a process started
// without standard handles, as the daemon is on its host. It logs through
// every logger call, with the standard descriptors closed outright as well,
// and then writes "went on" into the file named by its argument, which it
// opened before: the file must end up holding that and nothing else.
#include <fcntl.h>
#include <io.h>

#include <cstring>

#include "log/log.h"
#include "platform/net/runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dorn::net::prepare_process();
  int out = _open(argv[1], _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
  if (out < 0) return 3;
  auto log_everything = [] {
    dorn::log::line("dropped");
    dorn::log::printf("dropped {}", 1);
    dorn::log::to_stdout("dropped\n");
  };
  // Descriptors 1 and 2 open on no handle: the writes fail.
  log_everything();
  // Descriptors 1 and 2 not open at all: the C runtime's check of the
  // descriptor reports to its invalid-parameter handler first.
  _close(1);
  _close(2);
  log_everything();
  const char went_on[] = "went on";
  if (_write(out, went_on, static_cast<unsigned>(std::strlen(went_on))) < 0) return 4;
  _close(out);
  return 0;
}
