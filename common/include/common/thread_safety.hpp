// The program's locks as Clang's thread-safety analysis sees them. The clang
// build of the application (the one scripts/fuzz.sh makes) runs the
// analysis over app_lib with every finding an error; under g++ every
// annotation here is nothing.
//
// The order. Where two locks are held at once they are taken in this order,
// outermost first:
//
//   job change -> engine step -> engine slot -> queue -> settings -> leaf
//
// Each place in the order is a level: a capability of its own kind with one
// instance (`lock_level<...>`), which the analysis holds while any lock of
// that level is held. The application's locks (src/state/app_state.hpp)
// hold their level; the upload queue's lock (core/engine/queue.hpp) is the
// queue level. A lock's real mutex lives with the value it guards; the level
// is what the analysis reasons about, so it holds across every path to a
// lock, whichever object it is reached through.
//
// A function that takes a lock of some level, itself or through anything it
// calls, declares TAKES_<LEVEL>: it requires that neither that level nor any
// level after it is held (negative requirements, -Wthread-safety-negative).
// The analysis then checks, in every function of app_lib:
//   - a call made while a level the callee takes (or one after it) is held
//     is an error, however deep the callee takes it;
//   - a caller that does not itself declare what its callees take is an
//     error, so the requirement climbs every call chain up to the entry
//     points (the commands' handlers, the tickers, the workers' callbacks),
//     which are called through pointers and declare it themselves;
//   - two locks taken in one function against the order, or two locks of
//     one level held at once (the leaves: no leaf is ever taken under
//     another), are errors (-Wthread-safety-beta);
//   - a value guarded by a level read or written without it;
//   - a call that waits (WAITS: the service, a folder's listing, a file's
//     stat) made while any lock of the order is held, or from a caller
//     that does not say it waits.
// It cannot see a lock taken and kept past the function that took it (the
// one case is app::HoldPastScope; a holder kept in a std::optional or made
// by new does not compile: ScopeBound, below), a call through a function
// pointer or std::function, or code outside app_lib (core's own use of the
// queue, the waits inside core and footage).
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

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
#define REQUIRES(...) TS_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TS_ATTRIBUTE(no_thread_safety_analysis)

namespace uc {

// The levels, each its own kind so that a finding names it.
#define UC_LOCK_LEVEL(Name, kind)                             \
  struct CAPABILITY(kind) Name {                              \
    const Name& operator!() const { return *this; }           \
  }
UC_LOCK_LEVEL(JobChangeLevel, "job change lock");
UC_LOCK_LEVEL(EngineStepLevel, "engine step");
UC_LOCK_LEVEL(EngineSlotLevel, "engine slot lock");
UC_LOCK_LEVEL(QueueLevel, "queue lock");
UC_LOCK_LEVEL(SettingsLevel, "settings lock");
UC_LOCK_LEVEL(LeafLevel, "leaf lock");
#undef UC_LOCK_LEVEL

template <class Level>
inline Level lock_level;
template <>
inline JobChangeLevel lock_level<JobChangeLevel>;
template <>
inline EngineStepLevel lock_level<EngineStepLevel> ACQUIRED_AFTER(lock_level<JobChangeLevel>);
template <>
inline EngineSlotLevel lock_level<EngineSlotLevel> ACQUIRED_AFTER(lock_level<EngineStepLevel>);
template <>
inline QueueLevel lock_level<QueueLevel> ACQUIRED_AFTER(lock_level<EngineSlotLevel>);
template <>
inline SettingsLevel lock_level<SettingsLevel> ACQUIRED_AFTER(lock_level<QueueLevel>);
template <>
inline LeafLevel lock_level<LeafLevel> ACQUIRED_AFTER(lock_level<SettingsLevel>);

// The order as a list, and from it the levels after each, for code generic
// over a level (Locked<>, its Guard and LevelMutex): the five places after
// it, the last level standing in for those past the end (a requirement
// said twice is said once).
using LockOrder = std::tuple<JobChangeLevel, EngineStepLevel, EngineSlotLevel, QueueLevel, SettingsLevel, LeafLevel>;

template <class Level, std::size_t I = 0>
constexpr std::size_t order_index() {
  if constexpr (std::is_same_v<std::tuple_element_t<I, LockOrder>, Level>)
    return I;
  else
    return order_index<Level, I + 1>();
}

template <class Level, std::size_t K>
using LevelAfter =
    std::tuple_element_t<std::min(order_index<Level>() + K, std::tuple_size_v<LockOrder> - 1), LockOrder>;

template <class Level>
struct LevelsAfter {
  using a = LevelAfter<Level, 1>;
  using b = LevelAfter<Level, 2>;
  using c = LevelAfter<Level, 3>;
  using d = LevelAfter<Level, 4>;
  using e = LevelAfter<Level, 5>;
};
static_assert(std::tuple_size_v<LockOrder> == 6, "LevelsAfter names the five places after the first level");

}  // namespace uc

// "Neither this level nor any after it is held."
#define NOT_FROM_LEAF NOT_FROM_LEVEL(::uc::LeafLevel)
#define NOT_FROM_SETTINGS NOT_FROM_LEVEL(::uc::SettingsLevel)
#define NOT_FROM_QUEUE NOT_FROM_LEVEL(::uc::QueueLevel)
#define NOT_FROM_ENGINE_SLOT NOT_FROM_LEVEL(::uc::EngineSlotLevel)
#define NOT_FROM_ENGINE_STEP NOT_FROM_LEVEL(::uc::EngineStepLevel)
#define NOT_FROM_JOB_CHANGE NOT_FROM_LEVEL(::uc::JobChangeLevel)
// The same for a level given as a type (templates).
#define NOT_FROM_LEVEL(L)                                                                       \
  !::uc::lock_level<L>, !::uc::lock_level<typename ::uc::LevelsAfter<L>::a>,                    \
      !::uc::lock_level<typename ::uc::LevelsAfter<L>::b>, !::uc::lock_level<typename ::uc::LevelsAfter<L>::c>, \
      !::uc::lock_level<typename ::uc::LevelsAfter<L>::d>, !::uc::lock_level<typename ::uc::LevelsAfter<L>::e>

// What a function takes, itself or through its callees.
#define TAKES_JOB_CHANGE REQUIRES(NOT_FROM_JOB_CHANGE)
#define TAKES_ENGINE_STEP REQUIRES(NOT_FROM_ENGINE_STEP)
#define TAKES_ENGINE_SLOT REQUIRES(NOT_FROM_ENGINE_SLOT)
#define TAKES_QUEUE_LOCK REQUIRES(NOT_FROM_QUEUE)
#define TAKES_SETTINGS_LOCK REQUIRES(NOT_FROM_SETTINGS)
#define TAKES_LEAF_LOCK REQUIRES(NOT_FROM_LEAF)
// What a function needs held: job change, for the operations that change
// the job, its workers, the pairing, the sign-in or the server address.
#define HOLDS_JOB_CHANGE REQUIRES(::uc::lock_level<::uc::JobChangeLevel>)
// A call that waits: for the studio service (every call and upload of its
// client), for a folder's listing (the scan, the walk, a look at a chosen
// folder) or for a file's metadata (the stat of a photo). Such a call can
// take as long as a server or a drive that stops answering lets it, so no
// lock of the order may be held across it: job change, which every job
// command takes, nor any other, each of which a command, a ticker or a
// worker waits for in turn. The calls declare it where they are declared
// (core/api, core/scan, common/fs.hpp, common/walk.hpp), so a call under any
// lock of the order does not compile, and every caller in app_lib says it
// waits too, up to the commands' handlers (TAKES_JOB_CHANGE says it
// already: the two requirements are the same).
#define WAITS REQUIRES(NOT_FROM_JOB_CHANGE)

namespace uc {

// A holder of a lock for its own scope (a guard, a job change lock): the
// analysis follows it only as a local variable of the function that made
// it. A holder kept anywhere else would hold its lock where the analysis
// sees none held, so these places are refused by the build: a new-expression
// (`new`, std::make_unique) and a std::optional (below).
struct ScopeBound {
  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;
};
template <class T>
concept BoundToScope = std::is_base_of_v<ScopeBound, T>;

// A mutex of the order that the analysis sees on every path: taking it is
// taking its level. It is not a standard lockable (no lock()/unlock()), so
// no std::lock_guard or std::unique_lock, which the analysis does not see
// through, can take it around the order; a scoped holder of its level
// calls `take` and `give_back`.
template <class Level>
class LevelMutex {
 public:
  LevelMutex() = default;
  LevelMutex(const LevelMutex&) = delete;
  LevelMutex& operator=(const LevelMutex&) = delete;

  // The primitive itself: what the analysis knows of it is what it says.
  void take() ACQUIRE(lock_level<Level>) REQUIRES(NOT_FROM_LEVEL(Level)) NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void give_back() RELEASE(lock_level<Level>) NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace uc

// No std::optional of a scope's holder: declared, never defined.
namespace std {
template <class T>
  requires ::uc::BoundToScope<T>
class optional<T>;
}  // namespace std
