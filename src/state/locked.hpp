// A value behind its own lock. Every field of the shared state that can
// change is one of these, so a lock always guards exactly one value.
#pragma once

#include <mutex>
#include <utility>

namespace app {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Holds the lock for as long as the guard lives.
  class Guard {
   public:
    explicit Guard(Locked& l) : lk_(l.mu_), v_(&l.value_) {}
    T& operator*() { return *v_; }
    T* operator->() { return v_; }

   private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
  };

  Guard lock() { return Guard(*this); }

  // Runs `f` on the value under the lock and returns what it returns.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }

  // A copy taken under the lock.
  T get() {
    std::lock_guard lk(mu_);
    return value_;
  }

  // Replaces the value under the lock; the old value is destroyed after
  // the lock is released.
  void set(T v) {
    {
      std::lock_guard lk(mu_);
      std::swap(value_, v);
    }
  }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace app
