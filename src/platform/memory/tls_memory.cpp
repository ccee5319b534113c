#include "platform/memory/tls_memory.h"

#include <stdlib.h>  // defines __GLIBC__ where it applies

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/memory/thread_cache.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && DORN_MEMORY_CACHES
#define DORN_TLS_BLOCKS 1
#else
#define DORN_TLS_BLOCKS 0
#endif

namespace dorn::memory {

#if DORN_TLS_BLOCKS
namespace {

// glibc's chunks grow in steps of 16 bytes from 32, 8 of each its own: a
// block of class i is a chunk of smallest + i * step bytes, whose usable
// size malloc_usable_size reports exactly.
constexpr std::size_t step = 16;
constexpr std::size_t smallest = 32;
constexpr std::size_t largest = 1024;
constexpr std::size_t overhead = 8;
constexpr std::size_t class_count = (largest - smallest) / step + 1;
// Blocks kept per class and thread: the blocks of a few handshakes under
// way at once on one thread.
constexpr std::size_t keep_per_class = 64;

constexpr std::size_t chunk_for(std::size_t n) {
  const std::size_t c = (n + overhead + step - 1) & ~(step - 1);
  return c < smallest ? smallest : c;
}
static_assert(chunk_for(0) == 32 && chunk_for(24) == 32 && chunk_for(25) == 48 && chunk_for(1016) == 1024);

// A kept block; freed when its list lets it go.
struct Block {
  void* p = nullptr;
  explicit Block(void* q) : p(q) {}
  Block(Block&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Block& operator=(Block&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Block() { std::free(p); }
};

template <std::size_t I>
struct ClassTag {};
template <std::size_t I>
using Kept = ThreadCache<Block, keep_per_class, ClassTag<I>>;

template <std::size_t I>
void* take_kept() {
  if (auto b = Kept<I>::take()) return std::exchange(b->p, nullptr);
  return nullptr;
}
template <std::size_t I>
void give_kept(void* p) {
  Kept<I>::give(Block(p));  // freed here when the list is full
}
template <std::size_t I>
std::size_t count_kept() {
  return Kept<I>::kept();
}

template <std::size_t... I>
constexpr auto tables(std::index_sequence<I...>) {
  struct T {
    std::array<void* (*)(), sizeof...(I)> take;
    std::array<void (*)(void*), sizeof...(I)> give;
    std::array<std::size_t (*)(), sizeof...(I)> count;
  };
  return T{{&take_kept<I>...}, {&give_kept<I>...}, {&count_kept<I>...}};
}
constexpr auto fns = tables(std::make_index_sequence<class_count>());

void* take(std::size_t n) {
  if (n > largest - overhead) return std::malloc(n);
  const std::size_t chunk = chunk_for(n);
  if (void* p = fns.take[(chunk - smallest) / step]()) return p;
  return std::malloc(chunk - overhead);
}

void give(void* p) {
  if (p == nullptr) return;
  // A chunk of one of the classes (mapped ones and other sizes go back).
  const std::size_t chunk = malloc_usable_size(p) + overhead;
  if (chunk >= smallest && chunk <= largest && chunk % step == 0) {
    fns.give[(chunk - smallest) / step](p);
  } else {
    std::free(p);
  }
}

void* resize(void* p, std::size_t n) {
  if (p == nullptr) return take(n);
  if (n == 0) {
    give(p);
    return nullptr;
  }
  const std::size_t usable = malloc_usable_size(p);
  if (chunk_for(n) == usable + overhead) return p;  // the same class
  if (usable + overhead > largest && n > largest - overhead) return std::realloc(p, n);
  void* q = take(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, usable < n ? usable : n);
  give(p);
  return q;
}

}  // namespace

void* tls_malloc(std::size_t size, const char*, int) { return take(size); }
void* tls_realloc(void* ptr, std::size_t size, const char*, int) { return resize(ptr, size); }
void tls_free(void* ptr, const char*, int) { give(ptr); }
bool tls_memory_keeps_blocks() { return true; }

std::size_t kept_tls_blocks() {
  std::size_t n = 0;
  for (auto count : fns.count) n += count();
  return n;
}

#else

void* tls_malloc(std::size_t size, const char*, int) { return std::malloc(size); }
void* tls_realloc(void* ptr, std::size_t size, const char*, int) {
  if (size == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, size);
}
void tls_free(void* ptr, const char*, int) { std::free(ptr); }
bool tls_memory_keeps_blocks() { return false; }
std::size_t kept_tls_blocks() { return 0; }

#endif

}  // namespace dorn::memory
