// An allocator for operations that may stay pending for long.
#pragma once

#include <cstddef>
#include <new>

namespace dorn::memory {

// Allocates each object for its own size from the heap. Bound to a
// handler (boost::asio::bind_allocator), it keeps the handler's operation
// out of the thread's recycled handler memory, whose blocks are sized for
// whatever operation used them before: a wait that an idle connection
// holds for as long as it stays idle then costs only its own size. Asio
// takes std::allocator for "no allocator of its own" and recycles for it,
// hence a type of its own.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace dorn::memory
