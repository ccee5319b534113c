// A few threads for system calls that block (name resolution, interface
// enumeration), so that such a call never holds an I/O thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace dorn::net {

// Started on first use and never stopped: a lookup still blocked when the
// process ends must not hold up its exit.
boost::asio::thread_pool& blocking_pool();

// Runs `fn` on a pool thread and resumes the awaiting coroutine on its own
// executor with the result (or the exception `fn` threw).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [](auto handler, F fn) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn),
                                            work = std::move(work)]() mutable {
          std::exception_ptr failure;
          R result{};
          try {
            result = fn();
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = work.get_executor();
          boost::asio::post(ex, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace dorn::net
