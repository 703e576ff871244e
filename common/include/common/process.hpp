// Child processes from an argument vector, never through a shell: standard
// input from /dev/null, standard output and error drained together (so a
// chatty child cannot block on a full pipe), every other descriptor closed
// on exec, an optional time limit and stop flag, and a stop that kills the
// child and reaps it.
//
// Each child leads a process group of its own, and a kill reaches the whole
// group. The limit and the stop flag hold until the child has ended, also
// after it closed its output. A child dies with the thread that started it
// (and so with the app): `run` returns only once its child is gone, so the
// calling thread outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace uc::process {

struct Options {
  // Zero: no limit. Past it the child is killed and reaped; `timed_out`.
  std::chrono::milliseconds time_limit{0};
  // Polled at least every 100 ms; once true the child is killed and reaped;
  // `stopped`. Already true at the call: nothing is started, `stopped`.
  const std::atomic<bool>* stop = nullptr;
  // When set, each piece of standard output/error goes here as it arrives
  // instead of being kept in the outcome. Returning false kills the child
  // (`stopped`).
  std::function<bool(std::string_view)> on_stdout;
  std::function<bool(std::string_view)> on_stderr;
  // Bytes kept of each stream that has no callback; the rest is dropped and
  // the stream marked truncated.
  size_t keep_limit = 16u << 20;
  // Working folder of the child; empty: ours.
  std::string cwd;
  // Descriptors of ours (each above 2) that the child inherits under the
  // same numbers, though they are close-on-exec here: an open file handed
  // over as /dev/fd/N, so the child never opens a name of its own.
  std::vector<int> inherit_fds;
};

struct Outcome {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, 0 for a normal exit
  bool timed_out = false;
  bool stopped = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  // Reading one of the child's pipes failed: the child was killed, and what
  // was read is only a part of its output.
  bool read_failed = false;
  bool success() const { return exit_code == 0 && !timed_out && !stopped && !read_failed; }
};

// Runs argv[0] (looked up in PATH when it has no slash) with argv. The
// error says why the child could not be started ("could not start {argv0}:
// No such file or directory (os error 2)"); everything after the start is in
// the outcome.
Result<Outcome> run(const std::vector<std::string>& argv, const Options& options = {});

// Raises this process's soft limit of open files to its hard limit, as
// servers do at start-up: the usual soft limit of 1,024 is soon reached by
// a program whose calls to a drive that stopped answering keep their
// descriptors until it answers. Answers the soft limit now in force; the
// error is the system's.
Result<uint64_t> raise_open_file_limit();

}  // namespace uc::process
