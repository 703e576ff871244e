#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/fs.hpp"

extern char** environ;

namespace uc::process {

namespace {

using Clock = std::chrono::steady_clock;

// After a SIGKILL a child normally goes at once; one stuck in the kernel (a
// read from a dead network share) goes only when that call returns. We wait
// this long and then leave the reaping to a thread of its own, so no caller
// waits on such a child.
constexpr std::chrono::milliseconds kAfterKill{3000};

Status make_pipe(fs::Fd& read_end, fs::Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fs::os_error(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fs::os_error(errno);
  return {};
}

// The child's standard descriptors are filled with dup2 from these; one
// that already sat at 0, 1 or 2 would be overwritten before it is copied.
Status lift_above_standard(fs::Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fs::os_error(errno);
  fd.reset(moved);
  return {};
}

// Where argv[0] is looked for: itself when it names a folder, otherwise
// each PATH entry in turn (an empty entry is the current folder), as the
// shell does. Built before the fork: the child may not allocate.
std::vector<std::string> exec_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = dirs.find(':', i);
    std::string_view dir = dirs.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Clears close-on-exec on the descriptors the child is to keep; in the
// child only, since its descriptor table is its own (no CLONE_FILES).
bool clear_cloexec(const int* fds, size_t n, int& failure) {
  for (size_t i = 0; i < n; ++i) {
    if (::fcntl(fds[i], F_SETFD, 0) != 0) {
      failure = errno;
      return false;
    }
  }
  return true;
}

struct ChildPlan {
  pid_t parent = 0;
  int in = -1, out = -1, err = -1;  // become 0, 1, 2
  const char* cwd = nullptr;
  const int* inherit = nullptr;  // kept open across exec, under the same numbers
  size_t inherit_count = 0;
  std::vector<const char*> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int* exec_error = nullptr;  // set by the child when it could not start the program
};

// The child, between the start and exec. It shares our memory and runs on
// a stack of its own while the starting thread waits (as posix_spawn does):
// system calls only, no allocation, nothing of ours changed but
// `exec_error`.
//
// Built with ThreadSanitizer it gets a copy of our memory instead, as a
// fork's child: the sanitizer takes every clone for a fork and, in the
// child, stops checking the thread that started it and counts the process
// as forked from many threads (a thread started afterwards ends it), which
// a child that shares our memory would say of us. `exec_error` is then a
// page the two share.
#if defined(__SANITIZE_THREAD__)
#define UC_CHILD_COPIES_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UC_CHILD_COPIES_MEMORY 1
#endif
#endif
#ifdef UC_CHILD_COPIES_MEMORY
constexpr int kChildFlags = CLONE_VFORK | SIGCHLD;
#else
constexpr int kChildFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif
int become_child(void* arg) {
  ChildPlan& p = *static_cast<ChildPlan*>(arg);
  int failure = 0;
  // Its own process group, so a kill reaches whatever it starts as well.
  ::setpgid(0, 0);
  // Dies with the thread that started it (the app's own end included); a
  // parent that died before this line is caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != p.parent) ::_exit(127);

  // The app ignores SIGPIPE and may block signals: the child starts with
  // the defaults, as it would from a terminal. Its signal table is its own.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // dup2 clears close-on-exec on the copy only; every other descriptor of
  // ours stays closed in the child.
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) {
    failure = errno;
  } else if (!clear_cloexec(p.inherit, p.inherit_count, failure)) {
    // failure holds the reason
  } else if (p.cwd && ::chdir(p.cwd) != 0) {
    failure = errno;
  } else {
    // As the shell looks along PATH: a folder without the program, or one
    // we may not enter, passes to the next; "permission denied" is kept
    // when no later folder has it.
    auto go_on = [](int e) { return e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT; };
    bool denied = false;
    for (const char* c : p.candidates) {
      ::execve(c, p.argv, p.envp);
      failure = errno;
      if (failure == EACCES) {
        denied = true;
      } else if (!go_on(failure)) {
        break;
      }
    }
    if (denied && go_on(failure)) failure = EACCES;
  }
  *p.exec_error = failure == 0 ? EINVAL : failure;
  ::_exit(127);
}

struct Stream {
  fs::Fd fd;
  const std::function<bool(std::string_view)>* callback;
  std::string* kept;
  bool* truncated;
  size_t keep_limit;
  bool open = true;
};

enum class Drained { Ok, Refused, Failed };

// Reads what is there without blocking.
Drained drain(Stream& s) {
  char buf[65536];
  while (s.open) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::Ok;
      s.open = false;
      return Drained::Failed;
    }
    if (n == 0) {
      s.open = false;
      return Drained::Ok;
    }
    std::string_view piece(buf, static_cast<size_t>(n));
    if (s.callback && *s.callback) {
      if (!(*s.callback)(piece)) return Drained::Refused;
    } else {
      size_t room = s.keep_limit > s.kept->size() ? s.keep_limit - s.kept->size() : 0;
      if (piece.size() > room) *s.truncated = true;
      s.kept->append(piece.substr(0, std::min(room, piece.size())));
    }
  }
  return Drained::Ok;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Whether the child has ended, without reaping it: while it stays a zombie
// its id cannot pass to another process, so its group can still be killed.
enum class Exit { Running, Ended, Gone };  // Gone: reaped by someone else
Exit exit_state(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return Exit::Gone;
  }
  return info.si_pid == pid ? Exit::Ended : Exit::Running;
}
bool has_exited(pid_t pid) { return exit_state(pid) != Exit::Running; }

void reap(pid_t pid, int& wstatus) {
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

// Waits up to `limit` for the child to end; true when it has.
bool wait_exit(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int nap = 1;
  while (!has_exited(pid)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(nap, left)) * 1000);
      nap = std::min(nap * 2, 50);
    }
  }
  return true;
}

// Kills the child's group (and the child itself, should it have left the
// group) and reaps it. A child that does not go within kAfterKill is left
// to a thread that reaps it whenever it goes: false.
bool kill_and_reap(pid_t pid, int pidfd, int& wstatus) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  if (wait_exit(pid, pidfd, kAfterKill)) {
    reap(pid, wstatus);
    return true;
  }
  try {
    std::thread([pid] {
      int st;
      reap(pid, st);
    }).detach();
  } catch (const std::system_error&) {
    // Left a zombie when it finally goes; nothing more can be done.
  }
  return false;
}

// A child started: its id and the read ends of its standard output and
// error (non-blocking).
struct Started {
  pid_t pid = -1;
  fs::Fd out, err;
};

// Starts `argv` with its standard input from /dev/null, its output and
// error into two pipes and the descriptors of `options` kept; every failure
// is "could not start {program}: {reason}".
Result<Started> start_child(const std::vector<std::string>& argv, const Options& options) {
  const std::string start_failure = "could not start " + argv[0];
  fs::Fd out_r, out_w, err_r, err_w;
  fs::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) return fs::os_error(errno).context(start_failure);
  for (auto [r, w] : {std::pair{&out_r, &out_w}, {&err_r, &err_w}}) {
    if (auto st = make_pipe(*r, *w); !st.ok()) return std::move(st).error().context(start_failure);
  }
  for (auto* fd : {&null_in, &out_w, &err_w}) {
    if (auto st = lift_above_standard(*fd); !st.ok()) return std::move(st).error().context(start_failure);
  }
  for (auto* fd : {&out_r, &err_r}) {
    if (auto st = set_nonblocking(fd->get()); !st.ok()) return std::move(st).error().context(start_failure);
  }
  // Descriptors handed to the child under their own numbers (an open
  // output file named /dev/fd/N): never one of the standard three.
  for (int fd : options.inherit_fds) {
    if (fd <= 2) return fs::os_error(EBADF).context(start_failure);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> candidates = exec_candidates(argv[0]);

  ChildPlan plan;
  plan.parent = ::getpid();
  plan.in = null_in.get();
  plan.out = out_w.get();
  plan.err = err_w.get();
  plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  plan.inherit = options.inherit_fds.data();
  plan.inherit_count = options.inherit_fds.size();
  for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
  plan.argv = args.data();
  plan.envp = environ;

  // Until it execs, the child runs in our address space on a stack of its
  // own while this thread waits: a start as cheap as posix_spawn's, which
  // has no place for the parent-death signal.
  constexpr size_t kChildStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fs::os_error(errno).context(start_failure);
  int exec_error = 0;
  plan.exec_error = &exec_error;
#ifdef UC_CHILD_COPIES_MEMORY
  void* shared = ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    const int e = errno;
    ::munmap(stack, kChildStack);
    return fs::os_error(e).context(start_failure);
  }
  plan.exec_error = static_cast<int*>(shared);
#endif
  // Signals stay blocked across the start, so none reaches one of our
  // handlers inside the child before it has set the defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(become_child, static_cast<char*>(stack) + kChildStack, kChildFlags, &plan);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
#ifdef UC_CHILD_COPIES_MEMORY
  exec_error = *plan.exec_error;
  ::munmap(shared, sizeof(int));
#endif
  if (pid < 0) return fs::os_error(clone_error).context(start_failure);
  if (exec_error != 0) {
    int wstatus;
    reap(pid, wstatus);
    return fs::os_error(exec_error).context(start_failure);
  }
  Started started;
  started.pid = pid;
  started.out = std::move(out_r);
  started.err = std::move(err_r);
  return started;
}

// Takes the child's output until it ends, a stop or a refusing callback
// asks for its end, the time limit passes or its pipes cannot be watched
// or read any more (each noted in `outcome`). True when the child is to be
// killed; false once it has ended (`state`: reaped by us, or by someone
// else).
bool watch_child(pid_t pid, const fs::Fd& pidfd, Stream (&streams)[2], const Options& options, Outcome& outcome,
                 Exit& state) {
  const auto started = Clock::now();
  const bool limited = options.time_limit.count() > 0;
  int nap = 1;
  // Until the child has ended, whether or not it still holds its pipes, the
  // limit and the stop flag apply.
  for (;;) {
    if ((state = exit_state(pid)) != Exit::Running) {
      // Take what is buffered and finish; something it started that still
      // holds a pipe is not waited for (its group is killed after).
      for (auto& s : streams) {
        Drained d = drain(s);
        if (d == Drained::Refused) outcome.stopped = true;
        if (d == Drained::Failed) outcome.read_failed = true;
        s.open = false;
      }
      return false;
    }
    if (options.stop && options.stop->load()) {
      outcome.stopped = true;
      return true;
    }
    int wait_ms = 100;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + options.time_limit - Clock::now());
      if (left.count() <= 0) {
        outcome.timed_out = true;
        return true;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
    }
    pollfd fds[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open) continue;
      fds[n] = {streams[i].fd.get(), POLLIN, 0};
      which[n++] = i;
    }
    if (pidfd.valid()) {
      fds[n] = {pidfd.get(), POLLIN, 0};
      which[n++] = 2;
    } else if (!streams[0].open && !streams[1].open) {
      // Nothing announces the end: look again soon, then less often.
      wait_ms = std::min(wait_ms, nap);
      nap = std::min(nap * 2, 100);
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      outcome.stopped = true;  // cannot watch the child any more: end it rather than hang
      return true;
    }
    bool end_now = false;
    for (nfds_t k = 0; k < n && ready > 0; ++k) {
      if (fds[k].revents == 0) continue;
      if (which[k] == 2) continue;  // the loop's own check sees the end
      Drained d = drain(streams[which[k]]);
      if (d == Drained::Refused) {
        outcome.stopped = true;
        end_now = true;
      } else if (d == Drained::Failed) {
        // What the child writes can no longer be read: end it rather than
        // hand on a part of its output as if it were all.
        outcome.read_failed = true;
        end_now = true;
      }
    }
    if (end_now) return true;
  }
}

}  // namespace

Result<Outcome> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return Error("could not start the program: no program named");
  Outcome outcome;
  if (options.stop && options.stop->load()) {
    outcome.stopped = true;  // asked to stop before anything started
    return outcome;
  }
  Started child = TRY(start_child(argv, options));
  const pid_t pid = child.pid;
  fs::Fd pidfd(open_pidfd(pid));
  Stream streams[2] = {
      {std::move(child.out), &options.on_stdout, &outcome.out, &outcome.out_truncated, options.keep_limit},
      {std::move(child.err), &options.on_stderr, &outcome.err, &outcome.err_truncated, options.keep_limit},
  };

  int wstatus = 0;
  Exit state = Exit::Running;
  if (watch_child(pid, pidfd, streams, options, outcome, state)) {
    if (!kill_and_reap(pid, pidfd.get(), wstatus)) {
      outcome.exit_code = -1;  // still going away: it was sent SIGKILL
      outcome.term_signal = SIGKILL;
      return outcome;
    }
  } else {
    // The child has ended; whatever it left running in its group goes too.
    if (state == Exit::Ended) ::kill(-pid, SIGKILL);
    reap(pid, wstatus);
  }
  if (WIFEXITED(wstatus)) {
    outcome.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    outcome.exit_code = -1;
    outcome.term_signal = WTERMSIG(wstatus);
  }
  return outcome;
}

Result<uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fs::os_error(errno);
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fs::os_error(errno);
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace uc::process
