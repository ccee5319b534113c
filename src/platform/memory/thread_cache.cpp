/*
 * A mutex guards one process-wide list of drop functions; running them affects only the calling
 * thread's caches.
 */
#include "platform/memory/thread_cache.h"

#include <mutex>
#include <vector>

namespace dorn::memory {
namespace {

struct Registry {
  std::mutex m;
  std::vector<void (*)()> drops;
};

Registry& registry() {
  static auto* r = new Registry;  // deliberately leaked: registered from static constructors
  return *r;
}

}  // namespace

bool register_thread_cache(void (*drop)()) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.drops.push_back(drop);
  return true;
}

void drop_thread_caches() {
  auto& r = registry();
  // Copied under the lock and run after it, since a drop that registered another cache would
  // deadlock on the mutex.
  std::vector<void (*)()> drops;
  {
    std::lock_guard lock(r.m);
    drops = r.drops;
  }
  for (auto* drop : drops) drop();
}

}  // namespace dorn::memory
