#include "platform/net/blocking_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dorn::net::blocking_detail {
namespace {

// Enough for a few slow name lookups at once.
constexpr int pool_threads = 4;

class Pool {
 public:
  Pool() {
    for (int i = 0; i < pool_threads; ++i) std::thread([this] { work(); }).detach();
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
      // thread already signalled takes a job too: only a job beyond those
      // costs a wake-up; none does while every thread is busy.
      if (sleeping_ > 0 && queued_ > signals_) {
        --sleeping_;
        ++signals_;
        wake = true;
      }
    }
    if (wake) wakeup_.notify_one();
  }

 private:
  void work() {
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
      lock.unlock();
      job->next = nullptr;
      job->run(job);  // the job is gone after this
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeup_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  int queued_ = 0;
  int sleeping_ = 0;
  int signals_ = 0;
};

Pool& pool() {
  // Deliberately leaked with its threads detached; see the header.
  static auto* p = new Pool;
  return *p;
}

}  // namespace

void submit(Job* job) { pool().submit(job); }

}  // namespace dorn::net::blocking_detail
