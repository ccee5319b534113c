#include "platform/memory/session_memory.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/memory/block_cache.h"

namespace dorn::memory {
namespace {

// Every block starts with its size class, so that free and realloc know
// where it goes, and the size its caller asked for; the header keeps the
// caller's part aligned as malloc's is.
struct alignas(std::max_align_t) BlockHeader {
  std::uint32_t size_class;
  std::size_t size;
};
constexpr std::size_t header_size = sizeof(BlockHeader);
static_assert(header_size == 16);

// The bytes the sessions hold, counted per thread so that no allocation
// writes a line that other threads write too: each thread adds to its own
// counter (a block freed on another thread subtracts there), and the total
// is the sum over all threads. Counters are never freed, so that a block
// freed during a thread's exit still finds one.
struct alignas(64) Tally {
  std::atomic<std::int64_t> bytes{0};
};

struct Tallies {
  std::mutex mutex;
  std::vector<const Tally*> all;
};
Tallies& tallies() {
  static auto* t = new Tallies;  // outlives every thread
  return *t;
}

void count(std::int64_t n) {
  thread_local Tally* mine = [] {
    auto* t = new Tally;
    std::lock_guard lock(tallies().mutex);
    tallies().all.push_back(t);
    return t;
  }();
  // Only this thread writes its counter: no read-modify-write needed.
  mine->bytes.store(mine->bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Whole block sizes of the classes (header included); a stream's objects
// and header copies fit the smaller ones.
constexpr std::array<std::size_t, 5> class_sizes = {64, 128, 256, 512, 1024};
constexpr std::uint32_t direct = std::numeric_limits<std::uint32_t>::max();  // straight from malloc
// Blocks kept per class and thread: enough for the streams that a thread's
// connections have open at once under a load of many concurrent calls, so
// that the blocks freed by one batch of streams serve the next.
constexpr std::size_t keep_per_class = 256;

std::uint32_t class_of(std::size_t size) {
  for (std::uint32_t c = 0; c < class_sizes.size(); ++c)
    if (size + header_size <= class_sizes[c]) return c;
  return direct;
}

// One per-thread cache per class, emptied with the others once a load has
// gone.
template <std::size_t I>
using Blocks = BlockCache<class_sizes[I], keep_per_class>;

template <std::size_t... I>
void* take_block(std::uint32_t c, std::index_sequence<I...>) {
  void* block = nullptr;
  ((c == I && (block = Blocks<I>::take().release())) || ...);
  return block;
}

template <std::size_t... I>
void give_block(std::uint32_t c, void* block, std::index_sequence<I...>) {
  ((c == I && (Blocks<I>::give(std::unique_ptr<char[]>(static_cast<char*>(block))), true)) || ...);
}

template <std::size_t... I>
std::size_t kept_blocks(std::index_sequence<I...>) {
  return (Blocks<I>::kept() + ...);
}

constexpr auto classes = std::make_index_sequence<class_sizes.size()>();

void* user_part(void* block) { return static_cast<unsigned char*>(block) + header_size; }
BlockHeader* header_of(void* ptr) {
  return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(ptr) - header_size);
}

// Blocks of a class come from its cache (operator new[]); larger ones
// straight from malloc, so that realloc can grow them in place.
void* take(std::size_t size) {
  const std::uint32_t c = class_of(size);
  void* block = c == direct ? std::malloc(header_size + size) : take_block(c, classes);
  if (block == nullptr) return nullptr;
  auto* h = static_cast<BlockHeader*>(block);
  h->size_class = c;
  h->size = size;
  count(static_cast<std::int64_t>(size));
  return user_part(block);
}

void give(void* ptr) {
  if (ptr == nullptr) return;
  BlockHeader* h = header_of(ptr);
  count(-static_cast<std::int64_t>(h->size));
  if (h->size_class == direct) {
    std::free(h);
  } else {
    give_block(h->size_class, h, classes);
  }
}

void* mem_malloc(std::size_t size, void*) { return take(size); }

void mem_free(void* ptr, void*) { give(ptr); }

void* mem_calloc(std::size_t n, std::size_t size, void*) {
  if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = take(n * size);
  if (p != nullptr) std::memset(p, 0, n * size);
  return p;
}

void* mem_realloc(void* ptr, std::size_t size, void*) {
  if (ptr == nullptr) return take(size);
  BlockHeader* h = header_of(ptr);
  if (h->size_class == direct) {
    // Stays a direct block: malloc's realloc can grow it in place.
    if (class_of(size) == direct) {
      const std::size_t old_size = h->size;
      void* block = std::realloc(h, header_size + size);
      if (block == nullptr) return nullptr;
      static_cast<BlockHeader*>(block)->size = size;
      count(static_cast<std::int64_t>(size) - static_cast<std::int64_t>(old_size));
      return user_part(block);
    }
  } else if (size + header_size <= class_sizes[h->size_class]) {
    count(static_cast<std::int64_t>(size) - static_cast<std::int64_t>(h->size));
    h->size = size;
    return ptr;
  }
  // Another class: copy what the old block holds that the new one keeps.
  void* p = take(size);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, std::min(h->size, size));
  give(ptr);
  return p;
}

}  // namespace

nghttp2_mem* session_memory() {
  static nghttp2_mem mem{nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};
  return &mem;
}

std::size_t kept_session_blocks() { return kept_blocks(classes); }

std::size_t session_memory_held() {
  std::int64_t sum = 0;
  std::lock_guard lock(tallies().mutex);
  for (const Tally* t : tallies().all) sum += t->bytes.load(std::memory_order_relaxed);
  return sum > 0 ? static_cast<std::size_t>(sum) : 0;
}

}  // namespace dorn::memory
