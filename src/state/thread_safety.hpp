// The locks of the shared state as Clang's thread-safety analysis sees them.
// The clang build of the application (the one scripts/fuzz.sh makes) runs
// the analysis over app_lib with every finding an error: a value read
// without its lock, a lock still held where it must not be, a function
// called under a lock it says it takes itself, or two locks of AppState
// taken in one function against their order (ACQUIRED_AFTER, checked with
// -Wthread-safety-beta). Under g++ the annotations are nothing.
//
// libstdc++'s std::mutex and std::lock_guard carry no annotations, so the
// analysis follows only locks held through these: Mutex and MutexLock
// below, Locked<> and its Guard (locked.hpp), EngineStep
// (src/upload/engine_slot.hpp).
#pragma once

#include <mutex>

#if defined(__clang__)
#define TS_ATTRIBUTE(x) __attribute__((x))
#else
#define TS_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TS_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TS_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TS_ATTRIBUTE(guarded_by(x))
#define ACQUIRED_AFTER(...) TS_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRE(...) TS_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TS_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace app {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex until it goes out of scope or `unlock` lets it go earlier.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  ~MutexLock() RELEASE() {
    if (mu_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_->unlock();
    mu_ = nullptr;
  }

 private:
  Mutex* mu_;
};

}  // namespace app
