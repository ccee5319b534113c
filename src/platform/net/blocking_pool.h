// A few threads for system calls that block (name resolution), so that
// such a call never holds an I/O thread.
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace dorn::net {

namespace blocking_detail {

// One job on the pool's queue. The node is the awaiting call's own
// operation state, so queueing allocates nothing.
struct Job {
  Job* next = nullptr;
  void (*run)(Job*) = nullptr;
};

// Queues `job`; a pool thread runs job->run(job) once.
void submit(Job* job);

// Room inside a job for the one operation that carries its result back to
// the awaiting call's executor, so that the way back allocates nothing
// either.
template <std::size_t Size>
struct ReturnSlot {
  alignas(std::max_align_t) unsigned char bytes[Size];
  bool in_use = false;
};

template <class T, std::size_t Size>
class ReturnAllocator {
 public:
  using value_type = T;
  explicit ReturnAllocator(ReturnSlot<Size>& slot) noexcept : slot_(&slot) {}
  template <class U>
  ReturnAllocator(const ReturnAllocator<U, Size>& other) noexcept : slot_(other.slot_) {}
  template <class U>
  struct rebind {
    using other = ReturnAllocator<U, Size>;
  };

  T* allocate(std::size_t n) {
    if (!slot_->in_use && sizeof(T) * n <= Size && alignof(T) <= alignof(std::max_align_t)) {
      slot_->in_use = true;
      return reinterpret_cast<T*>(slot_->bytes);
    }
    return static_cast<T*>(::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(p) == slot_->bytes) {
      slot_->in_use = false;
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const ReturnAllocator<U, Size>& other) const noexcept {
    return slot_ == other.slot_;
  }

 private:
  template <class, std::size_t>
  friend class ReturnAllocator;
  ReturnSlot<Size>* slot_;
};

}  // namespace blocking_detail

// Runs `fn` on a pool thread and resumes the awaiting coroutine on its own
// executor with the result (or the exception `fn` threw). The pool is
// started on first use and never stopped: a lookup still blocked when the
// process ends must not hold up its exit.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [](auto handler, F fn) {
        using Handler = decltype(handler);
        using Executor = std::decay_t<decltype(boost::asio::prefer(
            boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked))>;
        constexpr std::size_t slot_size = 256;

        struct Op : blocking_detail::Job {
          Op(Handler&& h, F&& f)
              : handler(std::move(h)),
                fn(std::move(f)),
                work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                         boost::asio::execution::outstanding_work.tracked)) {}
          Handler handler;
          F fn;
          Executor work;  // keeps the caller's context running meanwhile
          R result{};
          std::exception_ptr failure;
          blocking_detail::ReturnSlot<slot_size> slot;
        };
        // Made and freed on the caller's thread, from its recycling cache.
        using Alloc = boost::asio::recycling_allocator<Op>;

        // The way back: one operation, placed in the slot. A plain function
        // object with its own allocator, so that the post needs no further
        // dispatcher around it.
        struct Return {
          Op* op;
          using allocator_type = blocking_detail::ReturnAllocator<void, slot_size>;
          allocator_type get_allocator() const noexcept { return allocator_type(op->slot); }
          void operator()() {
            Handler h = std::move(op->handler);
            R result = std::move(op->result);
            std::exception_ptr failure = std::move(op->failure);
            op->~Op();
            Alloc().deallocate(op, 1);
            std::move(h)(failure, std::move(result));
          }
        };

        Op* op = Alloc().allocate(1);
        ::new (op) Op(std::move(handler), std::move(fn));
        op->run = [](blocking_detail::Job* job) {
          Op* op = static_cast<Op*>(job);
          try {
            op->result = op->fn();
          } catch (...) {
            op->failure = std::current_exception();
          }
          boost::asio::post(op->work, Return{op});
        };
        blocking_detail::submit(op);
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace dorn::net
