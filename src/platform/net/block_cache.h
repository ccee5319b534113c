// Buffers of one size kept per thread for the next taker.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/net/runtime.h"

namespace dorn::net {

// Blocks of Size bytes: take() hands out a kept one or a new one, give()
// keeps at most Keep per thread, so that a request costs no allocation for
// its buffer and an idle connection need hold none. The kept blocks go once
// a load has gone (see register_thread_cache).
template <std::size_t Size, std::size_t Keep>
class BlockCache {
 public:
  static constexpr std::size_t block_size = Size;

  static std::unique_ptr<char[]> take() {
    auto& kept = blocks();
    if (kept.empty()) return std::make_unique_for_overwrite<char[]>(Size);
    auto b = std::move(kept.back());
    kept.pop_back();
    return b;
  }

  static void give(std::unique_ptr<char[]> b) {
    auto& kept = blocks();
    if (kept.size() < Keep) kept.push_back(std::move(b));
  }

  // Blocks the calling thread keeps now.
  static std::size_t kept() { return blocks().size(); }

 private:
  static std::vector<std::unique_ptr<char[]>>& blocks() {
    (void)registered;  // named here, so that each cache in use registers
    thread_local std::vector<std::unique_ptr<char[]>> kept;
    return kept;
  }
  static inline const bool registered = register_thread_cache([] { blocks().clear(); });
};

}  // namespace dorn::net
