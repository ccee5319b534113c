#include "platform/memory/allocator.h"

#include <stdlib.h>  // defines __GLIBC__ where it applies

#include "platform/memory/thread_cache.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && DORN_MEMORY_CACHES
#define DORN_TUNE_GLIBC_MALLOC 1
#endif

#if DORN_TUNE_GLIBC_MALLOC
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#endif

namespace dorn::memory {

#if DORN_TUNE_GLIBC_MALLOC
namespace {
constexpr const char* tunables = "GLIBC_TUNABLES";
constexpr const char* cache_setting = "glibc.malloc.tcache_count";

// The arguments the process was started with, from /proc/self/cmdline.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, pos, end - pos);
    pos = end + 1;
  }
  return args;
}
}  // namespace

void prepare_allocator() {
  const char* before = getenv(tunables);
  // Set by the operator, or by the start before this one: the allocator
  // runs as it was told.
  if (before && strstr(before, cache_setting)) return;
  auto args = own_arguments();
  if (args.empty()) return;  // no /proc: run with the allocator as it is
  std::string kept = before ? before : "";
  std::string value = kept.empty() ? std::string() : kept + ":";
  value += cache_setting;
  value += "=0";
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (setenv(tunables, value.c_str(), 1) != 0) return;
  // By the file's own path where it has one: the kernel names the process
  // after the file it was started from, and "exe" would hide the daemon
  // from ps, top and pkill.
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  constexpr std::string_view deleted = " (deleted)";
  if (n > 0 && static_cast<std::size_t>(n) < self.size() && !std::string_view(self.data(), n).ends_with(deleted)) {
    self.resize(static_cast<std::size_t>(n));
    execv(self.c_str(), argv.data());
  }
  execv("/proc/self/exe", argv.data());
  // Not started again: go on as we are, with the environment as it was.
  if (before) {
    setenv(tunables, kept.c_str(), 1);
  } else {
    unsetenv(tunables);
  }
}
#else
void prepare_allocator() {}
#endif

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace dorn::memory
