#include "platform/net/blocking_pool.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dorn::net::blocking_detail {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for a few slow name lookups while listings go on beside them.
constexpr int pool_threads = 4;

// A thread counts as soon back at the queue for this long after it started
// a brief job, and as good for this many queued jobs meanwhile.
constexpr auto brief_fresh = std::chrono::microseconds(200);
constexpr int brief_backlog = 4;

class Pool {
 public:
  Pool() {
    for (int i = 0; i < pool_threads; ++i) std::thread([this, i] { work(i); }).detach();
  }

  void submit(Job* job) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (tail_ == nullptr) {
        head_ = job;
      } else {
        tail_->next = job;
      }
      tail_ = job;
      ++queued_;
      // A busy thread looks at the queue again before it sleeps, and a
      // thread already signalled takes a job too: a job beyond those and
      // beyond the backlog of threads just started on brief jobs costs a
      // wake-up; none does while every thread is busy.
      if (sleeping_ > 0 && queued_ > signals_ + brief_backlog * fresh_brief_threads()) {
        --sleeping_;
        ++signals_;
        wake = true;
      }
    }
    if (wake) wakeup_.notify_one();
  }

 private:
  int fresh_brief_threads() const {
    if (brief_running_ == 0) return 0;
    const auto now = Clock::now();
    int n = 0;
    for (const auto& started : brief_started_) {
      if (started != Clock::time_point{} && now - started < brief_fresh) ++n;
    }
    return n;
  }

  void work(int self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (head_ == nullptr) {
        // The waker counts this thread off the sleepers and leaves a
        // signal for it; nothing else ends the wait.
        ++sleeping_;
        wakeup_.wait(lock, [&] { return signals_ > 0; });
        --signals_;
        continue;
      }
      Job* job = head_;
      head_ = job->next;
      if (head_ == nullptr) tail_ = nullptr;
      --queued_;
      const bool brief = job->brief;
      if (brief) {
        brief_started_[self] = Clock::now();
        ++brief_running_;
      }
      lock.unlock();
      job->next = nullptr;
      job->run(job);  // the job is gone after this
      lock.lock();
      if (brief) {
        brief_started_[self] = {};
        --brief_running_;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeup_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  int queued_ = 0;
  int sleeping_ = 0;
  int signals_ = 0;
  int brief_running_ = 0;
  std::array<Clock::time_point, pool_threads> brief_started_{};
};

Pool& pool() {
  // Deliberately leaked with its threads detached; see the header.
  static auto* p = new Pool;
  return *p;
}

}  // namespace

void submit(Job* job) { pool().submit(job); }

}  // namespace dorn::net::blocking_detail
