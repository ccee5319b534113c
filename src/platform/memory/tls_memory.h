// The memory functions the process hands to OpenSSL.
//
// A full TLS handshake allocates and frees well over a thousand small
// blocks (its messages, the peer's certificate decoded, the key share, the
// contexts of every digest, cipher and key it fetches). With glibc's
// per-thread caches turned off (see allocator.h) each of them takes the
// arena's lock and its bins. These functions keep freed blocks of up to a
// kibibyte on short per-thread lists by glibc's own size steps, so that a
// handshake mostly reuses what the one before it let go of; larger blocks,
// and every block of a build without the caches (sanitizers, another C
// library), go to malloc and free as they are. A block carries no header
// of its own: its size class is the size glibc reports for it, so a block
// freed on another thread (or taken before the lists were in use) joins
// the freeing thread's list of its size. The lists are bounded and emptied
// with the other per-thread caches once a load has gone (thread_cache.h).
#pragma once

#include <cstddef>

namespace dorn::memory {

// For CRYPTO_set_mem_functions; file and line are not used.
void* tls_malloc(std::size_t size, const char* file, int line);
void* tls_realloc(void* ptr, std::size_t size, const char* file, int line);
void tls_free(void* ptr, const char* file, int line);

// Whether this build keeps blocks at all; when not, the functions are
// malloc, realloc and free and need not be installed.
bool tls_memory_keeps_blocks();

// Blocks the calling thread keeps for reuse now (for tests).
std::size_t kept_tls_blocks();

}  // namespace dorn::memory
