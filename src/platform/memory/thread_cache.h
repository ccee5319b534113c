// Objects kept per thread for the next taker, and the registry that lets
// them go once a load has gone.
//
// A request that takes its buffers, strings or fields from what the
// previous one left costs no allocation for them, and an idle connection
// holds none. Each cache is bounded; the registry empties every cache on a
// thread when the process gives its memory back (see release.h).
//
// A build with DORN_MEMORY_CACHES=0 keeps nothing: take() always comes back
// empty and give() lets the object go, so that every buffer lives exactly
// as long as its user holds it (what a sanitizer should see).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#ifndef DORN_MEMORY_CACHES
#define DORN_MEMORY_CACHES 1
#endif

namespace dorn::memory {

// Whether this build keeps memory for reuse at all: the per-thread caches,
// the reactors' spares taken and freed, the allocator's setup and the
// release after a load.
inline constexpr bool caches_enabled = DORN_MEMORY_CACHES != 0;

// Registers a per-thread cache: drop empties the calling thread's part of
// it. Register once per cache (a constant at namespace scope will do);
// returns true.
bool register_thread_cache(void (*drop)());

// Empties every registered cache of the calling thread.
void drop_thread_caches();

#if defined(_WIN32)
// Runs fn(arg) when the calling thread ends.
void at_thread_exit(void (*fn)(void*), void* arg);
#endif

// Up to Keep objects of type T per thread, the last one given taken first.
// Tag tells apart caches of one type that must not share (a cache per
// user); by default every user of ThreadCache<T, Keep> shares one.
template <class T, std::size_t Keep, class Tag = T>
class ThreadCache {
 public:
  static constexpr std::size_t keep = caches_enabled ? Keep : 0;

  // The object given last, or nothing when the thread keeps none.
  static std::optional<T> take() {
    if constexpr (keep == 0) {
      return std::nullopt;
    } else {
      auto* kept = objects();
      if (!kept || kept->empty()) return std::nullopt;
      std::optional<T> v(std::move(kept->back()));
      kept->pop_back();
      return v;
    }
  }

  // The object given last that accepted(const T&) is true of.
  template <class Pred>
  static std::optional<T> take_if(Pred accepted) {
    if constexpr (keep == 0) {
      return std::nullopt;
    } else {
      auto* kept = objects();
      if (!kept) return std::nullopt;
      for (auto it = kept->end(); it != kept->begin();) {
        --it;
        if (!accepted(std::as_const(*it))) continue;
        std::optional<T> v(std::move(*it));
        kept->erase(it);
        return v;
      }
      return std::nullopt;
    }
  }

  // Keeps v for the next taker while the thread keeps fewer than Keep;
  // otherwise v goes here.
  static void give(T&& v) {
    if constexpr (keep > 0) {
      auto* kept = objects();
      if (kept && kept->size() < keep) kept->push_back(std::move(v));
    }
  }

  // Objects the calling thread keeps now.
  static std::size_t kept() {
    if constexpr (keep == 0) {
      return 0;
    } else {
      auto* kept = objects();
      return kept ? kept->size() : 0;
    }
  }

  // Frees what the calling thread keeps.
  static void drop() {
    if constexpr (keep > 0) {
      if (auto* kept = objects()) std::vector<T>().swap(*kept);
    }
  }

 private:
#if defined(_WIN32)
  // MinGW frees a thread's thread_local storage before it runs their
  // destructors: the kept objects are held through a plain pointer and
  // freed by a callback of the thread's end instead.
  static std::vector<T>* objects() {
    (void)registered;
    thread_local std::vector<T>* kept = nullptr;
    if (!kept) {
      kept = new std::vector<T>;
      at_thread_exit([](void* p) { delete static_cast<std::vector<T>*>(p); }, kept);
    }
    return kept;
  }
#else
  // A user that goes after the cache at a thread's exit (a static object
  // destroyed at the end of the process) finds none and frees its own.
  static bool& gone() {
    thread_local bool g = false;
    return g;
  }
  struct Store {
    std::vector<T> objects;
    ~Store() { gone() = true; }
  };
  static std::vector<T>* objects() {
    (void)registered;  // named here, so that each cache in use registers
    if (gone()) return nullptr;
    thread_local Store store;
    return &store.objects;
  }
#endif
  static inline const bool registered = register_thread_cache(&drop);
};

}  // namespace dorn::memory
