// A value behind its own lock. Every field of the shared state that can
// change is one of these, so a lock always guards exactly one value.
//
// For the thread-safety analysis (thread_safety.hpp) a Locked<> is itself
// the lock: a Guard holds it, and a function that takes it says so with
// EXCLUDES(state.settings), ACQUIRED_AFTER(state.engine) and the like.
#pragma once

#include <mutex>
#include <utility>

#include "src/state/thread_safety.hpp"

namespace app {

template <class T>
class Guard;

template <class T>
class CAPABILITY("mutex") Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `f` on the value under the lock and returns what it returns.
  template <class F>
  auto with(F&& f) EXCLUDES(this) {
    Guard<T> held(*this);
    return std::forward<F>(f)(*held);
  }

  // A copy taken under the lock.
  T get() EXCLUDES(this) {
    Guard<T> held(*this);
    return *held;
  }

  // Replaces the value under the lock; the old value is destroyed after
  // the lock is released.
  void set(T v) EXCLUDES(this) {
    {
      Guard<T> held(*this);
      std::swap(*held, v);
    }
  }

 private:
  friend class Guard<T>;
  void acquire() ACQUIRE() { mu_.lock(); }
  void release() RELEASE() { mu_.unlock(); }

  std::mutex mu_;
  T value_ GUARDED_BY(this){};
};

// Holds a Locked<>'s lock for as long as it lives, and gives its value:
//   Guard settings(state.settings);
//   settings->job.reset();
// (The analysis of clang 14 cannot follow a guard returned by a function, so
// a guard is only ever made this way.)
template <class T>
class SCOPED_CAPABILITY Guard {
 public:
  explicit Guard(Locked<T>& l) ACQUIRE(l) : l_(l), v_(&l.value_) { l.acquire(); }
  ~Guard() RELEASE() { l_.release(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  T& operator*() { return *v_; }
  T* operator->() { return v_; }

 private:
  Locked<T>& l_;
  T* v_;
};

}  // namespace app
