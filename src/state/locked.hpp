// A value behind its own lock. Every field of the shared state that can
// change is one of these, so a lock always guards exactly one value.
//
// Each Locked<> has its place in the lock order, a level of
// common/thread_safety.hpp: a Guard holds that level for the analysis, and
// every way in requires that neither it nor a level after it is held.
#pragma once

#include <mutex>
#include <utility>

#include "common/thread_safety.hpp"

namespace app {

template <class T, class Level>
class Guard;
template <class T, class Level>
class HoldPastScope;

// `Level` void: a lock outside the order (a long job's own status), taken
// with nothing held and nothing taken under it; not annotated.
template <class T, class Level = void>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  // For a value that is neither copied nor moved.
  template <class... Args>
  explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `f` on the value under the lock and returns what it returns.
  template <class F>
  auto with(F&& f) REQUIRES(NOT_FROM_LEVEL(Level)) {
    Guard<T, Level> held(*this);
    return std::forward<F>(f)(*held);
  }

  // A copy taken under the lock.
  T get() REQUIRES(NOT_FROM_LEVEL(Level)) {
    Guard<T, Level> held(*this);
    return *held;
  }

  // Replaces the value under the lock; the old value is destroyed after
  // the lock is released.
  void set(T v) REQUIRES(NOT_FROM_LEVEL(Level)) {
    {
      Guard<T, Level> held(*this);
      std::swap(*held, v);
    }
  }

 private:
  friend class Guard<T, Level>;
  friend class HoldPastScope<T, Level>;
  std::mutex mu_;
  T value_ GUARDED_BY(uc::lock_level<Level>){};
};

template <class T>
class Locked<T, void> {
 public:
  Locked() = default;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  auto with(F&& f) {
    std::lock_guard held(mu_);
    return std::forward<F>(f)(value_);
  }
  T get() {
    std::lock_guard held(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  T value_{};
};

// Holds a Locked<>'s lock for as long as it lives, and gives its value:
//   Guard selection(state.selection);
//   selection->reset();
// (The analysis of clang 14 cannot follow a guard returned by a function, so
// a guard is only ever made this way; nor one kept anywhere but in a local
// variable, so neither `new` nor a std::optional can hold one: ScopeBound.)
template <class T, class Level>
class SCOPED_CAPABILITY Guard : uc::ScopeBound {
 public:
  explicit Guard(Locked<T, Level>& l) ACQUIRE(uc::lock_level<Level>) REQUIRES(NOT_FROM_LEVEL(Level))
      : l_(l), v_(&l.value_) {
    l.mu_.lock();
  }
  ~Guard() RELEASE() { l_.mu_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  T& operator*() { return *v_; }
  T* operator->() { return v_; }

 private:
  Locked<T, Level>& l_;
  T* v_;
};

// A Locked<>'s lock taken inside a callee and kept by the caller that owns
// this until it goes: the one hold the analysis cannot follow. It checks
// the order where the lock is taken (`take` requires what a Guard does) and
// sees nothing of the hold afterwards, so whatever the owner does with the
// lock held is unchecked. Its one use: a start's save of its job, taken in
// the queue's commit hook and kept until the commit is known
// (src/commands/upload.cpp).
template <class T, class Level>
class HoldPastScope : uc::ScopeBound {
 public:
  explicit HoldPastScope(Locked<T, Level>& l) : l_(l) {}
  ~HoldPastScope() {
    if (held_) l_.mu_.unlock();
  }
  HoldPastScope(const HoldPastScope&) = delete;
  HoldPastScope& operator=(const HoldPastScope&) = delete;

  // Takes the lock, once; it stays held until this goes.
  T& take() REQUIRES(NOT_FROM_LEVEL(Level)) NO_THREAD_SAFETY_ANALYSIS {
    l_.mu_.lock();
    held_ = true;
    return l_.value_;
  }
  // The value while the lock is held; null before `take`.
  T* held() NO_THREAD_SAFETY_ANALYSIS { return held_ ? &l_.value_ : nullptr; }

 private:
  Locked<T, Level>& l_;
  bool held_ = false;
};

}  // namespace app
