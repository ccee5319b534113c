// OpenSSL's memory functions: blocks keep their contents across size
// changes, freed blocks serve the next request of their size on the
// freeing thread, and a thread keeps only a bounded number of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/memory/thread_cache.h"
#include "platform/memory/tls_memory.h"

namespace {

using dorn::memory::kept_tls_blocks;
using dorn::memory::tls_free;
using dorn::memory::tls_malloc;
using dorn::memory::tls_realloc;

TEST(TlsMemory, ReallocKeepsContentAcrossClassesAndLargeBlocks) {
  // Within a class, into larger ones, out past the kept sizes, bigger
  // still, back down into a class, and to nothing (which frees).
  const std::size_t steps[] = {1, 20, 24, 25, 100, 1016, 1017, 5000, 200000, 600, 8, 0};
  std::size_t filled = 0;
  std::vector<std::uint8_t> expect;
  void* p = nullptr;
  for (std::size_t size : steps) {
    p = tls_realloc(p, size, __FILE__, __LINE__);
    if (size == 0) {
      EXPECT_EQ(p, nullptr);
      break;
    }
    ASSERT_NE(p, nullptr);
    auto* bytes = static_cast<std::uint8_t*>(p);
    const std::size_t kept = std::min(filled, size);
    if (kept > 0) {
      ASSERT_EQ(std::memcmp(bytes, expect.data(), kept), 0) << "after resizing to " << size;
    }
    expect.resize(size);
    for (std::size_t i = 0; i < size; ++i) expect[i] = bytes[i] = static_cast<std::uint8_t>(i * 31 + size);
    filled = size;
  }
  tls_free(nullptr, __FILE__, __LINE__);
}

TEST(TlsMemory, FreedBlocksServeTheirSizeOnTheFreeingThreadWithinABound) {
  if (!dorn::memory::tls_memory_keeps_blocks()) GTEST_SKIP() << "this build keeps no blocks";
  dorn::memory::drop_thread_caches();
  ASSERT_EQ(kept_tls_blocks(), 0u);

  // A block freed here serves the next request of its size class, and
  // only of it.
  void* a = tls_malloc(100, __FILE__, __LINE__);
  tls_free(a, __FILE__, __LINE__);
  EXPECT_EQ(kept_tls_blocks(), 1u);
  void* other = tls_malloc(300, __FILE__, __LINE__);
  EXPECT_NE(other, a);
  void* same = tls_malloc(90, __FILE__, __LINE__);
  EXPECT_EQ(same, a);
  tls_free(other, __FILE__, __LINE__);
  tls_free(same, __FILE__, __LINE__);
  dorn::memory::drop_thread_caches();

  // Blocks taken here and freed on another thread join that thread's
  // lists, up to the bound of each class; large ones are never kept.
  std::vector<void*> blocks;
  for (int i = 0; i < 500; ++i) blocks.push_back(tls_malloc(48, __FILE__, __LINE__));
  blocks.push_back(tls_malloc(4096, __FILE__, __LINE__));
  std::size_t kept_there = 0;
  std::thread([&] {
    for (void* b : blocks) tls_free(b, __FILE__, __LINE__);
    kept_there = kept_tls_blocks();
    dorn::memory::drop_thread_caches();
    EXPECT_EQ(kept_tls_blocks(), 0u);
  }).join();
  EXPECT_GT(kept_there, 0u);
  EXPECT_LT(kept_there, 500u);
  EXPECT_EQ(kept_tls_blocks(), 0u);
}

}  // namespace
