#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <bit>

#include "platform/net/runtime.h"

namespace dorn::net {
namespace {

// The CRT reports a write to a descriptor that is not open (no standard
// error in a windowless process) through this handler; the default one may
// end the process. Ignoring it leaves the failed write's -1 result, which
// the logger drops like any other write failure.
void ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}

}  // namespace

unsigned processor_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    int n = std::popcount(static_cast<unsigned long long>(process_mask));
    if (n > 0) return static_cast<unsigned>(n);
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

void prepare_process() {
  _set_invalid_parameter_handler(ignore_invalid_parameter);
  // Lines end in "\n" as on every other system; text mode would write "\r\n".
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // No error boxes: a windowless daemon has nobody to click them away.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace dorn::net
