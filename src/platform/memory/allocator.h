// How the process's allocator is set up, once, before anything else runs,
// and how its free memory goes back to the system.
#pragma once

namespace dorn::memory {

// Makes the allocator give memory back once a load has gone. On glibc the
// per-thread caches of small freed blocks are turned off: after a burst each
// I/O thread would keep up to seven blocks of every small size, scattered
// over the heap, and every one of them keeps a page resident that
// malloc_trim could otherwise return. glibc reads that setting only from
// GLIBC_TUNABLES when a program starts, so the daemon starts itself once
// more with it added (the process keeps its id and everything else). A
// GLIBC_TUNABLES that already names the cache is left as the operator set
// it. Does nothing with another C library, in sanitizer builds, which
// bring their own allocator, or with the caches switched off; Windows
// keeps its allocator as it is.
void prepare_allocator();

// Returns the allocator's free memory to the system now (malloc_trim on
// glibc; nothing elsewhere).
void release_free_memory();

}  // namespace dorn::memory
