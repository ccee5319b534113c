// Per-thread caches: bounded, per thread, emptied by the registry; and, in a
// build with the caches switched off, keeping nothing at all.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/memory/block_cache.h"
#include "platform/memory/thread_cache.h"

namespace {

using dorn::memory::caches_enabled;

// Objects that tell which one came back.
struct Tag;
using Cache = dorn::memory::ThreadCache<std::unique_ptr<int>, 3, Tag>;

std::vector<int*> give(int n) {
  std::vector<int*> given;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<int>(i);
    given.push_back(p.get());
    Cache::give(std::move(p));
  }
  return given;
}

TEST(ThreadCache, KeepsABoundedNumberPerThreadAndTheRegistryEmptiesIt) {
  auto given = give(5);
  if (!caches_enabled) {
    EXPECT_EQ(Cache::kept(), 0u);
    EXPECT_FALSE(Cache::take());
    EXPECT_FALSE(Cache::take_if([](const auto&) { return true; }));
    GTEST_SKIP() << "built with DORN_MEMORY_CACHES off: nothing is kept, as checked";
  }
  // The first three stay; the last given is taken first.
  ASSERT_EQ(Cache::kept(), 3u);
  auto last = Cache::take();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->get(), given[2]);
  Cache::give(std::move(*last));

  // Another thread has a cache of its own.
  std::size_t kept_there = 1, kept_after_drop = 1;
  bool took_there = true;
  std::thread([&] {
    kept_there = Cache::kept();
    took_there = Cache::take().has_value();
    give(1);
    dorn::memory::drop_thread_caches();
    kept_after_drop = Cache::kept();
  }).join();
  EXPECT_EQ(kept_there, 0u);
  EXPECT_FALSE(took_there);
  EXPECT_EQ(kept_after_drop, 0u);
  EXPECT_EQ(Cache::kept(), 3u);

  // take_if takes the last one that fits and leaves the others in order.
  auto middle = Cache::take_if([&](const std::unique_ptr<int>& p) { return *p == 1; });
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->get(), given[1]);
  EXPECT_FALSE(Cache::take_if([](const std::unique_ptr<int>& p) { return *p == 1; }));
  EXPECT_EQ(Cache::take()->get(), given[2]);

  dorn::memory::drop_thread_caches();
  EXPECT_EQ(Cache::kept(), 0u);
  EXPECT_FALSE(Cache::take());
}

TEST(BlockCache, HandsOutTheBlockGivenBackOrANewOne) {
  using Blocks = dorn::memory::BlockCache<256, 2>;
  auto a = Blocks::take();
  auto b = Blocks::take();
  ASSERT_TRUE(a && b);
  char* first = a.get();
  Blocks::give(std::move(a));
  auto again = Blocks::take();
  if (caches_enabled) {
    EXPECT_EQ(again.get(), first);
  } else {
    EXPECT_EQ(Blocks::kept(), 0u);
  }
}

}  // namespace
