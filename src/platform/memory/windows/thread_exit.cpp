#include <windows.h>

#include <utility>
#include <vector>

#include "platform/memory/thread_cache.h"

namespace dorn::memory {
namespace {

using Callbacks = std::vector<std::pair<void (*)(void*), void*>>;

// Fiber-local storage hands its value to the callback when the thread
// ends, without touching the thread's thread_local storage, which may be
// gone by then.
void WINAPI run_callbacks(void* list) {
  auto* callbacks = static_cast<Callbacks*>(list);
  if (!callbacks) return;
  for (auto& [fn, arg] : *callbacks) fn(arg);
  delete callbacks;
}

DWORD slot() {
  static const DWORD index = FlsAlloc(run_callbacks);
  return index;
}

}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) {
  auto* callbacks = static_cast<Callbacks*>(FlsGetValue(slot()));
  if (!callbacks) {
    callbacks = new Callbacks;
    FlsSetValue(slot(), callbacks);
  }
  callbacks->emplace_back(fn, arg);
}

}  // namespace dorn::memory
