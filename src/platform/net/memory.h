// How the process's allocator is set up, once, before anything else runs.
#pragma once

namespace dorn::net {

// Makes the allocator give memory back once a load has gone. On glibc the
// per-thread caches of small freed blocks are turned off: after a burst each
// I/O thread would keep up to seven blocks of every small size, scattered
// over the heap, and every one of them keeps a page resident that
// malloc_trim could otherwise return. glibc reads that setting only from
// GLIBC_TUNABLES when a program starts, so the daemon starts itself once
// more with it added (the process keeps its id and everything else). A
// GLIBC_TUNABLES that already names the cache is left as the operator set
// it. Does nothing with another C library or in sanitizer builds, which
// bring their own allocator (Windows keeps its allocator as it is and does
// not call this).
void prepare_memory();

}  // namespace dorn::net
