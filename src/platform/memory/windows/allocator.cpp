#include "platform/memory/allocator.h"

namespace dorn::memory {

// The system's heap returns what it can on its own.
void prepare_allocator() {}
void release_free_memory() {}

}  // namespace dorn::memory
