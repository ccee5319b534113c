// The daemon's own group gives back, a second after its last connection
// ended, what was let go of behind that connection. A binary of its own:
// it runs the process's group, which every other connection of the binary
// would then release into.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "component/support.h"
#include "platform/memory/thread_cache.h"
#include "platform/net/runtime.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORN_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DORN_OWN_ALLOCATOR 0
#endif
#endif
#ifndef DORN_OWN_ALLOCATOR
#define DORN_OWN_ALLOCATOR 1
#endif

namespace dorn::test {
namespace {

long anonymous_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long v = -1;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> v;
      return v;
    }
    status.ignore(4096, '\n');
  }
  return v;
}

TEST(Settle, MemoryLetGoOfAfterTheLastConnectionGoesBackASecondLater) {
  if (!DORN_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator keeps its free memory its own way";
  if (!memory::caches_enabled) GTEST_SKIP() << "built with DORN_MEMORY_CACHES off: no release runs";
  net::Runtime::group().start();

  // 16 MiB in small blocks, touched, with a block above them that stays:
  // freeing them leaves a hole that only a release gives back.
  constexpr std::size_t block = 4096, count = 4096;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    blocks.emplace_back(new char[block]);
    std::fill_n(blocks.back().get(), block, 'x');
  }
  auto above = std::make_unique<char[]>(64 * 1024);  // larger than any free chunk: from the top

  // The last connection ends while the blocks are still in use, so the
  // release its end makes at once finds nothing of them to give back.
  { net::ServedConnection last; }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  blocks.clear();
  const long held = anonymous_kib();
  ASSERT_GT(held, 12 * 1024);
  EXPECT_TRUE(eventually([&] { return anonymous_kib() < held - 12 * 1024; }, std::chrono::seconds(4)))
      << held << " KiB before, " << anonymous_kib() << " KiB after";
}

// A connection that opens while the wait after an earlier one runs, and
// ends before it is over, gets a second of its own: the earlier wait must
// not release (the newer connection was open) nor swallow the newer end.
TEST(Settle, AConnectionThatComesAndGoesDuringTheWaitIsSettledAfterItsOwnEnd) {
  if (!DORN_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator keeps its free memory its own way";
  if (!memory::caches_enabled) GTEST_SKIP() << "built with DORN_MEMORY_CACHES off: no release runs";
  net::Runtime::group().start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past any earlier wait

  { net::ServedConnection first; }  // its end releases at once and starts the wait
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long held = 0;
  std::unique_ptr<char[]> above;
  {
    net::ServedConnection second;
    constexpr std::size_t block = 4096, count = 4096;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      blocks.emplace_back(new char[block]);
      std::fill_n(blocks.back().get(), block, 'x');
    }
    above = std::make_unique<char[]>(64 * 1024);
    blocks.clear();
    held = anonymous_kib();
    ASSERT_GT(held, 12 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Ends within a second of the first release, so nothing is released
    // at once, while the first wait still runs.
  }
  EXPECT_TRUE(eventually([&] { return anonymous_kib() < held - 12 * 1024; }, std::chrono::seconds(4)))
      << held << " KiB before, " << anonymous_kib() << " KiB after";
}

}  // namespace
}  // namespace dorn::test
