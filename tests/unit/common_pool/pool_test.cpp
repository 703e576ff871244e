// The worker pool and its task groups: named threads, named from their
// birth, bounded and grown on demand; a group whose task or owner throws
// ends its work and hands the exception on; the one-at-a-time view of tasks
// run side by side.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/pool.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using uc::PoolOptions;
using uc::TaskGroup;
using uc::ThreadPool;

namespace {

using support::threads_named;

using support::Gate;

// How many run at once, at most.
struct Concurrency {
  std::atomic<int> now{0}, most{0};
  void enter() {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void leave() { --now; }
};

// Waits, at most 20 s, until `flag` is raised; answers whether it was.
bool sees(const std::atomic<bool>& flag) {
  return support::wait_until([&] { return flag.load(); }, 20s, 1ms);
}

}  // namespace

// A reader that looks the moment the spawn has returned (a test counting
// threads, a debugger) finds the thread under its own name, though the
// thread has done nothing yet: a thread that named itself would still show
// its spawner's name until first scheduled, which on a busy machine can be
// long after the command that started it has answered. The body too runs
// under its name from its first step. Linux keeps 15 bytes: a longer name is
// shortened there (given whole, the system would refuse it and leave the
// spawner's).
TEST(NamedThread, CarriesItsNameFromTheMomentTheSpawnReturns) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"named-at-birth", "named-at-birth"},
      {"fifteen-bytes-a", "fifteen-bytes-a"},
      {"sixteen-bytes-ab", "sixteen-bytes-a"},
      {"a-name-well-beyond-the-limit", "a-name-well-bey"},
  };
  auto name_of = [](pthread_t t) {
    // For another thread glibc reads /proc/self/task/<tid>/comm, with the id
    // the system gave the thread at its creation.
    char buf[16] = {};
    return pthread_getname_np(t, buf, sizeof buf) == 0 ? std::string(buf) : std::string("(unreadable)");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::string seen_by_body;
    std::atomic<bool> past_gate{false};
    std::thread t = uc::start_named_thread(c.name, [&] {
      seen_by_body = name_of(pthread_self());
      gate.wait_for(20s);
      past_gate = true;
    });
    EXPECT_EQ(name_of(t.native_handle()), c.shown);
    EXPECT_EQ(threads_named(c.shown), 1u);
    EXPECT_FALSE(past_gate.load());
    gate.open();
    t.join();
    EXPECT_TRUE(past_gate.load());
    EXPECT_EQ(seen_by_body, c.shown);
  }
}

TEST(ThreadPool, NamedThreadsGrowToTheLimitAndSubmitNeverWaits) {
  Gate gate;
  Concurrency c;
  std::atomic<int> done{0};
  {
    ThreadPool pool(PoolOptions{"pool-test-a", 3});
    EXPECT_EQ(pool.threads(), 0u);  // started on demand
    for (int i = 0; i < 9; ++i)
      ASSERT_TRUE(pool.submit([&] {
        c.enter();
        gate.wait_for(20s);
        c.leave();
        ++done;
      }));
    // Every submit returned while the tasks wait at the gate.
    ASSERT_TRUE(support::wait_until([&] { return c.now.load() == 3; }, 20s));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(threads_named("pool-test-a"), 3u);
    EXPECT_EQ(done.load(), 0);
    gate.open();
    // The pool's end runs what is still queued, then joins its threads.
  }
  EXPECT_EQ(done.load(), 9);
  EXPECT_EQ(c.most.load(), 3);
  // Joined; the system may list a joined thread a moment longer.
  EXPECT_TRUE(support::wait_until([&] { return threads_named("pool-test-a") == 0; }, 20s));
}

TEST(ThreadPool, IdleThreadsBeyondTheMinimumLeave) {
  ThreadPool pool(PoolOptions{"pool-test-b", 4, 1, 20ms});
  ASSERT_TRUE(pool.start(4).ok());
  EXPECT_EQ(pool.threads(), 4u);
  EXPECT_TRUE(support::wait_until([&] { return pool.threads() == 1; }, 20s));
  EXPECT_TRUE(support::wait_until([&] { return threads_named("pool-test-b") == 1; }, 20s));
  // Work still finds a thread, and more are started for it.
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
  EXPECT_TRUE(support::wait_until([&] { return ran.load() == 4; }, 20s));
}

TEST(ThreadPool, ATaskMayDropThePoolItRunsOn) {
  auto pool = std::make_unique<ThreadPool>(PoolOptions{"pool-test-c", 2});
  std::atomic<bool> dropped{false};
  ASSERT_TRUE(pool->submit([&] {
    pool.reset();
    dropped = true;
  }));
  EXPECT_TRUE(sees(dropped));
  EXPECT_TRUE(support::wait_until([&] { return threads_named("pool-test-c") == 0; }, 20s));
}

// A task that throws ends the group's work: the tasks not started are
// dropped, the running ones see the cancel flag and the hooks release what
// they wait on, and `wait` hands the exception on once they have ended.
TEST(TaskGroup, ATaskThatThrowsCancelsTheRestAndIsRethrown) {
  ThreadPool pool(PoolOptions{"pool-test-d", 2});
  Gate released, throw_now;
  std::atomic<int> hooks{0}, started{0};
  std::atomic<bool> waiter_saw_cancel{false}, waiter_ended{false};
  TaskGroup group(pool);
  group.on_cancel([&] {
    ++hooks;
    released.open();
  });
  group.spawn([&] {
    ++started;
    // Waits on what only the hook releases.
    ASSERT_TRUE(released.wait_for(20s));
    waiter_saw_cancel = group.cancelled();
    waiter_ended = true;
  });
  group.spawn([&] {
    ++started;
    ASSERT_TRUE(throw_now.wait_for(20s));
    throw std::runtime_error("disk on fire");
  });
  ASSERT_TRUE(support::wait_until([&] { return started.load() == 2; }, 20s));
  // Both threads are taken: these wait in the queue.
  for (int i = 0; i < 5; ++i) group.spawn([&] { ++started; });
  throw_now.open();
  ASSERT_TRUE(sees(group.cancel_flag()));
  try {
    group.wait();
    ADD_FAILURE() << "the task's exception was not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  EXPECT_TRUE(waiter_ended.load());
  EXPECT_TRUE(waiter_saw_cancel.load());
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(started.load(), 2) << "a task queued before the cancel ran";
  EXPECT_EQ(group.unfinished(), 0u);
  // Nothing runs after a cancel; the exception, once handed on, is not
  // thrown again by the group's end.
  group.spawn([&] { ++started; });
  group.wait();
  EXPECT_EQ(started.load(), 2);
}

// The owner's own code throws while the group's tasks wait on it (a
// progress callback, say): the group's end cancels, waits for every task,
// and lets the exception go on to the caller.
TEST(TaskGroup, AnExceptionLeavingTheOwnersScopeEndsTheTasksFirst) {
  ThreadPool pool(PoolOptions{"pool-test-e", 3});
  std::atomic<int> started{0}, ended{0};
  std::atomic<bool> hook{false};
  try {
    TaskGroup group(pool);
    group.on_cancel([&] { hook = true; });
    for (int i = 0; i < 3; ++i)
      group.spawn([&] {
        ++started;
        // A child run that ends only on the cancel flag.
        sees(group.cancel_flag());
        std::this_thread::yield();
        ++ended;
      });
    ASSERT_TRUE(support::wait_until([&] { return started.load() == 3; }, 20s));
    throw std::logic_error("the callback failed");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "the callback failed");
    EXPECT_TRUE(hook.load());
    EXPECT_EQ(ended.load(), 3) << "the exception went on before the tasks ended";
  }
}

// A group left without `wait` still hands a task's exception on.
TEST(TaskGroup, ItsEndRethrowsWhatWaitDidNot) {
  ThreadPool pool(PoolOptions{"pool-test-f", 1});
  EXPECT_THROW(
      {
        TaskGroup group(pool);
        group.spawn([] { throw std::runtime_error("lost?"); });
      },
      std::runtime_error);
}

// A task no thread has taken runs on the waiting owner: here the pool's one
// thread waits for what the second task does.
TEST(TaskGroup, TheOwnerRunsWhatNoThreadTook) {
  ThreadPool pool(PoolOptions{"pool-test-g", 1});
  TaskGroup group(pool);
  std::atomic<bool> second_ran{false}, first_saw_it{false};
  std::atomic<bool> first_started{false};
  std::thread::id second_thread;
  group.spawn([&] {
    first_started = true;
    first_saw_it = sees(second_ran);
  });
  ASSERT_TRUE(sees(first_started));
  group.spawn([&] {
    second_thread = std::this_thread::get_id();
    second_ran = true;
  });
  EXPECT_EQ(group.queued(), 1u);
  group.wait();
  EXPECT_TRUE(first_saw_it.load());
  EXPECT_EQ(second_thread, std::this_thread::get_id());
}

// ---- run_in_order ----

// Tasks end in whatever order; the owner sees them one at a time: `before(j)`
// only once every task before j has ended, `settled(k)` never ahead, and
// never more tasks at once than the pool has threads.
TEST(RunInOrder, ReportsAsAOneAtATimeRunWhileTasksRunSideBySide) {
  ThreadPool pool(PoolOptions{"pool-test-h", 3});
  constexpr size_t kCount = 12;
  std::mutex mu;
  std::vector<bool> ended(kCount, false);
  std::vector<int> results(kCount, -1);
  std::vector<size_t> befores;
  std::vector<std::string> faults;
  size_t last_settled = 0;
  Concurrency c;
  std::atomic<bool> stop{false};
  const bool finished = uc::run_in_order(
      pool, kCount, stop,
      [&](size_t j) {
        std::lock_guard lk(mu);
        for (size_t i = 0; i < j; ++i)
          if (!ended[i]) faults.push_back("before(" + std::to_string(j) + ") ahead of task " + std::to_string(i));
        befores.push_back(j);
      },
      [&](size_t j, const std::atomic<bool>&) {
        c.enter();
        // Even tasks take longer, so later ones overtake them.
        if (j % 2 == 0) std::this_thread::sleep_for(2ms);
        results[j] = int(j) * 10;
        {
          std::lock_guard lk(mu);
          ended[j] = true;
        }
        c.leave();
      },
      [&](size_t k) {
        if (k < last_settled) faults.push_back("settled went back");
        last_settled = k;
        for (size_t i = 0; i < k; ++i)
          if (results[i] != int(i) * 10) faults.push_back("settled(" + std::to_string(k) + ") before task " + std::to_string(i) + "'s result");
      });
  EXPECT_TRUE(finished);
  EXPECT_EQ(faults, std::vector<std::string>{});
  std::vector<size_t> serial;
  for (size_t j = 0; j < kCount; ++j) serial.push_back(j);
  EXPECT_EQ(befores, serial);
  EXPECT_EQ(last_settled, kCount);
  EXPECT_LE(c.most.load(), 3);
  EXPECT_GE(c.most.load(), 1);
}

// A stop while a task hangs: its cancel flag ends it (as a child run is
// killed), the answer is false, and no report went past where a one-at-a-time
// run stands.
TEST(RunInOrder, AStopEndsTheRunningTasksThroughTheirCancelFlag) {
  ThreadPool pool(PoolOptions{"pool-test-i", 2});
  std::atomic<bool> stop{false}, hung{false}, hang_ended{false}, reported_hang{false};
  std::vector<size_t> befores;
  // Stops once the hanging task's turn has been reported, as a user stops
  // a run that seems stuck.
  std::thread stopper([&] {
    if (sees(hung) && sees(reported_hang)) stop = true;
  });
  const bool finished = uc::run_in_order(
      pool, 6, stop,
      [&](size_t j) {
        befores.push_back(j);
        if (j == 1) reported_hang = true;
      },
      [&](size_t j, const std::atomic<bool>& cancel) {
        if (j != 1) return;
        hung = true;
        hang_ended = sees(cancel);
      },
      [](size_t) {});
  stopper.join();
  EXPECT_FALSE(finished);
  EXPECT_TRUE(hang_ended.load());
  EXPECT_EQ(befores, (std::vector<size_t>{0, 1}));
}

// The owner's callback throws while a task runs: the task is told to end,
// and the exception reaches the caller only once it has. Task 0 ends only
// once task 1 runs, so task 1 runs by the time `before(1)` is called.
TEST(RunInOrder, AThrowingCallbackEndsTheTasksThenGoesOn) {
  ThreadPool pool(PoolOptions{"pool-test-j", 2});
  std::atomic<bool> stop{false}, running{false}, task_ended{false};
  struct Case {
    const char* what;
    bool in_before;
  } cases[] = {{"before", true}, {"settled", false}};
  for (const auto& c : cases) {
    running = false;
    task_ended = false;
    try {
      uc::run_in_order(
          pool, 3, stop,
          [&](size_t j) {
            if (c.in_before && j == 1) throw std::runtime_error(c.what);
          },
          [&](size_t j, const std::atomic<bool>& cancel) {
            if (j == 0) sees(running);
            if (j != 1) return;
            running = true;
            task_ended = sees(cancel);
          },
          [&](size_t) {
            if (!c.in_before && running.load()) throw std::runtime_error(c.what);
          });
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.what);
      EXPECT_TRUE(task_ended.load()) << c.what << ": the exception went on while a task ran";
    }
  }
}

// A task that throws: the others are told to end and the exception reaches
// the caller.
TEST(RunInOrder, ATaskThatThrowsIsRethrown) {
  ThreadPool pool(PoolOptions{"pool-test-k", 2});
  std::atomic<bool> stop{false}, other_ended{false};
  EXPECT_THROW(uc::run_in_order(
                   pool, 4, stop, [](size_t) {},
                   [&](size_t j, const std::atomic<bool>& cancel) {
                     if (j == 0) other_ended = sees(cancel);
                     if (j == 1) throw std::runtime_error("probe failed");
                   },
                   [](size_t) {}),
               std::runtime_error);
  EXPECT_TRUE(other_ended.load());
}
