// The sessions' memory functions: blocks keep their contents across size
// changes, what the sessions hold is counted, and a thread keeps only a
// bounded number of blocks for reuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/memory/session_memory.h"
#include "platform/memory/thread_cache.h"

namespace {

using dorn::memory::kept_session_blocks;
using dorn::memory::session_memory;
using dorn::memory::session_memory_held;

void* grow(void* p, std::size_t size) { return session_memory()->realloc(p, size, nullptr); }

TEST(SessionMemory, ReallocKeepsContentAcrossClassesAndDirectBlocks) {
  // Within a class, into larger classes, out to a direct block, bigger
  // still, and back down into a class.
  const std::size_t steps[] = {10, 40, 100, 300, 900, 5000, 70000, 600, 20};
  std::size_t filled = 0;
  std::vector<std::uint8_t> expect;
  void* p = nullptr;
  for (std::size_t size : steps) {
    p = grow(p, size);
    ASSERT_NE(p, nullptr);
    auto* bytes = static_cast<std::uint8_t*>(p);
    const std::size_t kept = std::min(filled, size);
    if (kept > 0) {
      ASSERT_EQ(std::memcmp(bytes, expect.data(), kept), 0) << "after growing to " << size;
    }
    expect.resize(size);
    for (std::size_t i = 0; i < size; ++i) expect[i] = bytes[i] = static_cast<std::uint8_t>(i * 31 + size);
    filled = size;
  }
  session_memory()->free(p, nullptr);
}

TEST(SessionMemory, HeldCountsWhatIsTakenUntilItIsFreedOnAnyThread) {
  const std::size_t start = session_memory_held();
  void* p = nullptr;
  for (std::size_t size : {10, 40, 300, 5000, 70000, 600, 20}) {
    p = grow(p, size);
    EXPECT_EQ(session_memory_held(), start + size);
  }
  void* q = session_memory()->calloc(3, 100, nullptr);
  EXPECT_EQ(session_memory_held(), start + 20 + 300);
  std::thread([&] {
    session_memory()->free(p, nullptr);
    session_memory()->free(q, nullptr);
  }).join();
  EXPECT_EQ(session_memory_held(), start);
}

TEST(SessionMemory, CallocZeroesReusedBlocks) {
  auto* mem = session_memory();
  void* a = mem->malloc(200, nullptr);
  std::memset(a, 0xAB, 200);
  mem->free(a, nullptr);
  auto* b = static_cast<std::uint8_t*>(mem->calloc(25, 8, nullptr));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(b[i], 0) << i;
  mem->free(b, nullptr);
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, nullptr), nullptr);
}

TEST(SessionMemory, FreedBlocksAreReusedAndTheKeptNumberIsBounded) {
  if (!dorn::memory::caches_enabled) GTEST_SKIP() << "built with DORN_MEMORY_CACHES off: no block is kept";
  auto* mem = session_memory();
  void* first = mem->malloc(100, nullptr);
  mem->free(first, nullptr);
  void* again = mem->malloc(90, nullptr);
  EXPECT_EQ(again, first);  // same class, taken from the thread's list
  mem->free(again, nullptr);

  const std::size_t before = kept_session_blocks();
  std::vector<void*> burst;
  for (int i = 0; i < 2000; ++i) burst.push_back(mem->malloc(100, nullptr));
  for (void* p : burst) mem->free(p, nullptr);
  EXPECT_GT(kept_session_blocks(), before);
  EXPECT_LE(kept_session_blocks(), before + 300);
  // Large blocks are never kept.
  const std::size_t settled = kept_session_blocks();
  mem->free(mem->malloc(64 * 1024, nullptr), nullptr);
  EXPECT_EQ(kept_session_blocks(), settled);
}

}  // namespace
