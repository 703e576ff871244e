#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"

extern char** environ;

namespace uc::process {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a posix_spawn_file_actions_t / posix_spawnattr_t for the length of a start.
struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};
struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

Status make_pipe(fs::Fd& read_end, fs::Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fs::os_error(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  // Our end never blocks: the loop reads only what poll announced and drains
  // what is left after the child is gone.
  int flags = ::fcntl(fds[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) return fs::os_error(errno);
  return {};
}

void reap(pid_t pid, int& wstatus) {
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

// The child leads its own process group, so a kill also reaches whatever it
// started (a shell's children hold the pipes too).
void kill_and_reap(pid_t pid, int& wstatus) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  reap(pid, wstatus);
}

struct Stream {
  fs::Fd fd;
  const std::function<bool(std::string_view)>* callback;
  std::string* kept;
  bool* truncated;
  size_t keep_limit;
  bool open = true;
};

// Reads what is there. Returns false when a callback asked to stop.
bool drain(Stream& s) {
  char buf[65536];
  while (s.open) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      s.open = false;  // a read error ends the stream like an end of file
      return true;
    }
    if (n == 0) {
      s.open = false;
      return true;
    }
    std::string_view piece(buf, static_cast<size_t>(n));
    if (s.callback && *s.callback) {
      if (!(*s.callback)(piece)) return false;
    } else {
      size_t room = s.keep_limit > s.kept->size() ? s.keep_limit - s.kept->size() : 0;
      if (piece.size() > room) *s.truncated = true;
      s.kept->append(piece.substr(0, std::min(room, piece.size())));
    }
  }
  return true;
}

}  // namespace

Result<Outcome> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return Error("could not start the program: no program named");
  const std::string start_failure = "could not start " + argv[0];

  fs::Fd out_r, out_w, err_r, err_w;
  if (auto p = make_pipe(out_r, out_w); !p.ok()) return std::move(p).error().context(start_failure);
  if (auto p = make_pipe(err_r, err_w); !p.ok()) return std::move(p).error().context(start_failure);

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy only; every pipe end of ours stays closed in the child.
  posix_spawn_file_actions_adddup2(&actions.a, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.a, err_w.get(), 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, options.cwd.c_str());
  // A dup2 onto itself clears close-on-exec in the child alone.
  for (int fd : options.inherit_fds) {
    if (fd <= 2) return fs::os_error(EBADF).context(start_failure);
    posix_spawn_file_actions_adddup2(&actions.a, fd, fd);
  }

  // The program's own ignored SIGPIPE and blocked signals must not pass on:
  // a child writing to a closed pipe should end as it would from a terminal.
  Attr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp looks argv[0] up in PATH only when it has no slash, and
  // reports a failed exec as its own result.
  int rc = ::posix_spawnp(&pid, args[0], &actions.a, &attr.a, args.data(), environ);
  if (rc != 0) return fs::os_error(rc).context(start_failure);
  out_w.reset();
  err_w.reset();

  Outcome outcome;
  Stream streams[2] = {
      {std::move(out_r), &options.on_stdout, &outcome.out, &outcome.out_truncated, options.keep_limit},
      {std::move(err_r), &options.on_stderr, &outcome.err, &outcome.err_truncated, options.keep_limit},
  };

  const auto started = Clock::now();
  const bool limited = options.time_limit.count() > 0;
  int wstatus = 0;
  bool reaped = false;

  while (streams[0].open || streams[1].open) {
    if (options.stop && options.stop->load()) {
      outcome.stopped = true;
      break;
    }
    int wait_ms = 100;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + options.time_limit - Clock::now());
      if (left.count() <= 0) {
        outcome.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
    }
    pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open) continue;
      fds[n] = {streams[i].fd.get(), POLLIN, 0};
      which[n++] = i;
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      outcome.stopped = true;  // cannot watch the child any more: end it rather than hang
      break;
    }
    bool asked_to_stop = false;
    for (nfds_t k = 0; k < n && ready > 0; ++k) {
      if (fds[k].revents == 0) continue;
      if (!drain(streams[which[k]])) asked_to_stop = true;
    }
    if (asked_to_stop) {
      outcome.stopped = true;
      break;
    }
    // A child that has ended while something it started still holds a pipe:
    // take what is buffered and finish instead of waiting for that one.
    if (!reaped) {
      pid_t w;
      while ((w = ::waitpid(pid, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (w == pid) {
        reaped = true;
        for (auto& s : streams) {
          if (!drain(s)) outcome.stopped = true;
          s.open = false;
        }
      }
    }
  }

  if (!reaped) {
    if (outcome.stopped || outcome.timed_out) {
      kill_and_reap(pid, wstatus);
    } else {
      reap(pid, wstatus);
    }
  }
  if (WIFEXITED(wstatus)) {
    outcome.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    outcome.exit_code = -1;
    outcome.term_signal = WTERMSIG(wstatus);
  }
  return outcome;
}

}  // namespace uc::process
