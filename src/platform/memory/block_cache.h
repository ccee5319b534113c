// Buffers of one size kept per thread for the next taker.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/memory/thread_cache.h"

namespace dorn::memory {

// Blocks of Size bytes: take() hands out a kept one or a new one, give()
// keeps at most Keep per thread, so that a request costs no allocation for
// its buffer and an idle connection need hold none. The kept blocks go once
// a load has gone. Every user of one BlockCache<Size, Keep> shares it.
template <std::size_t Size, std::size_t Keep>
class BlockCache {
  using Kept = ThreadCache<std::unique_ptr<char[]>, Keep, BlockCache>;

 public:
  static constexpr std::size_t block_size = Size;

  static std::unique_ptr<char[]> take() {
    if (auto b = Kept::take()) return std::move(*b);
    return std::make_unique_for_overwrite<char[]>(Size);
  }

  static void give(std::unique_ptr<char[]> b) { Kept::give(std::move(b)); }

  // Blocks the calling thread keeps now.
  static std::size_t kept() { return Kept::kept(); }
};

}  // namespace dorn::memory
