#include "common/drives.hpp"

#include "common/fs.hpp"
#include "common/pool.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace uc::drives {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a space, a tab, a line feed and a backslash of a mount
// point as "\040", "\011", "\012" and "\134".
std::optional<std::string> decode_mount_point(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  if (out.empty() || out.front() != '/' || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Whether `path` lies on `mount` by its text.
bool lies_on(std::string_view path, std::string_view mount) {
  if (mount == "/") return !path.empty() && path.front() == '/';
  return path.size() >= mount.size() && path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

// When a look last moved on, as its clock's count.
using Progress = std::atomic<Clock::rep>;

struct Entry {
  std::string drive;
  Call call;
  Clock::time_point since;
  Owner owner;
  std::thread::id thread;
  // A look's: written by its thread without the registry's lock.
  std::shared_ptr<Progress> progress;
};

struct Registry {
  std::mutex mu;
  uint64_t next = 0;
  std::unordered_map<uint64_t, Entry> calls;
  // Taken alone, never with `mu`; the listeners run with neither held.
  std::mutex listeners_mu;
  struct Listener {
    std::weak_ptr<const void> alive;
    std::function<void()> call;
  };
  std::vector<std::shared_ptr<const Listener>> listeners;
};

// Drops the listeners whose owner has gone (under `listeners_mu`).
void drop_gone(Registry& r) {
  std::erase_if(r.listeners, [](const auto& l) { return l->alive.expired(); });
}

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads left blocked may end after main
  return *r;
}

thread_local Owner t_owner;
// This thread's hook, run as each of its calls comes back (AfterEachCall).
thread_local const std::function<void()>* t_after_call = nullptr;
// The progress of the look this thread runs, if it runs one.
thread_local Progress* t_progress = nullptr;

Clock::time_point last_progress(const Progress& p) { return Clock::time_point(Clock::duration(p.load())); }

bool owner_stopped(const Owner& owner) { return owner && owner->load(); }

// A read outstanding for `after` or longer, or a look that has not moved
// on for that long.
bool stalled(const Entry& e, Clock::time_point now, Clock::duration after) {
  if (e.call == Call::Look) return e.progress && now - last_progress(*e.progress) >= after;
  return e.call == Call::Read && now - e.since >= after;
}
bool holds_back(const Entry& e, Clock::time_point now, Clock::duration after) {
  return stalled(e, now, after) || owner_stopped(e.owner);
}

struct Table {
  std::mutex mu;
  int fd = -1;
  std::shared_ptr<const std::vector<std::string>> mounts;
};

Table& table() {
  static Table* t = new Table();
  return *t;
}

std::shared_ptr<const std::vector<std::string>> just_root() {
  static const auto root = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"/"});
  return root;
}

// The whole file from its start; nothing on a failure.
std::optional<std::string> read_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

void add_once(std::vector<std::string>& out, const std::string& drive) {
  if (std::find(out.begin(), out.end(), drive) == out.end()) out.push_back(drive);
}

// The drives of the outstanding calls that `pick` picks, each once.
template <class Pick>
std::vector<std::string> drives_where(Pick pick) {
  Registry& r = registry();
  std::vector<std::string> out;
  std::lock_guard lk(r.mu);
  for (const auto& [id, e] : r.calls)
    if (pick(e)) add_once(out, e.drive);
  return out;
}

}  // namespace

std::vector<std::string> parse_mountinfo(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // "36 35 98:0 /root /mount/point options ...": the fifth field.
    std::string_view rest = line;
    bool found = true;
    for (int skip = 0; skip < 4 && found; ++skip) {
      const size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) found = false;
      else rest = rest.substr(sp + 1);
    }
    if (!found) continue;
    std::string_view field = rest.substr(0, rest.find(' '));
    if (auto point = decode_mount_point(field)) out.push_back(std::move(*point));
  }
  return out;
}

std::string mount_of(std::string_view path, const std::vector<std::string>& mounts) {
  const std::string* best = nullptr;
  for (const auto& m : mounts)
    if ((!best || m.size() > best->size()) && lies_on(path, m)) best = &m;
  return best ? *best : std::string("/");
}

std::vector<std::string> mounts_within(const std::string& drive, const std::vector<std::string>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts)
    if (m != drive && lies_on(m, drive)) add_once(out, m);
  return out;
}

std::shared_ptr<const std::vector<std::string>> mount_table() {
  Table& t = table();
  std::lock_guard lk(t.mu);
  if (t.fd < 0) {
    t.fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (t.fd < 0) return just_root();  // tried again next time
    t.mounts.reset();
  }
  // The kernel marks the table's file as changed (POLLPRI) once per change
  // of the mount table after the last poll.
  pollfd p{t.fd, POLLPRI, 0};
  const bool changed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
  if (!t.mounts || changed) {
    auto text = read_from_start(t.fd);
    std::vector<std::string> mounts = text ? parse_mountinfo(*text) : std::vector<std::string>{};
    if (mounts.empty()) return t.mounts ? t.mounts : just_root();
    t.mounts = std::make_shared<const std::vector<std::string>>(std::move(mounts));
  }
  return t.mounts;
}

std::string drive_of(std::string_view path) { return mount_of(path, *mount_table()); }

OwnedBy::OwnedBy(Owner owner) : previous_(std::exchange(t_owner, std::move(owner))) {}

OwnedBy::~OwnedBy() { t_owner = std::move(previous_); }

Op::Op(const std::string& drive, Call call) {
  Registry& r = registry();
  Entry e{drive, call, Clock::now(), t_owner, std::this_thread::get_id(), nullptr};
  std::lock_guard lk(r.mu);
  id_ = ++r.next;
  r.calls.emplace(id_, std::move(e));
}

// Takes a call out of the registry; tells the listeners when its end may
// let its drive go on.
void end_call(uint64_t id) {
  Registry& r = registry();
  Owner owner;  // let go outside the lock
  bool news = false;
  {
    std::lock_guard lk(r.mu);
    auto it = r.calls.find(id);
    if (it != r.calls.end()) {
      news = owner_stopped(it->second.owner) || Clock::now() - it->second.since >= kLongCall;
      owner = std::move(it->second.owner);
      r.calls.erase(it);
    }
  }
  if (news) {
    std::vector<std::shared_ptr<const Registry::Listener>> listeners;
    {
      std::lock_guard lk(r.listeners_mu);
      drop_gone(r);
      listeners = r.listeners;
    }
    for (const auto& l : listeners)
      if (auto alive = l->alive.lock()) l->call();
  }
  // Last, once the call no longer counts against its drive: the hook may
  // wait. Unset while it runs, so that a call it made would not run it again.
  if (const std::function<void()>* hook = std::exchange(t_after_call, nullptr)) {
    (*hook)();
    t_after_call = hook;
  }
}

Op::~Op() { end_call(id_); }

AfterEachCall::AfterEachCall(std::function<void()> hook)
    : hook_(std::move(hook)), previous_(std::exchange(t_after_call, &hook_)) {}

AfterEachCall::~AfterEachCall() { t_after_call = previous_; }

void on_answer(std::weak_ptr<const void> alive, std::function<void()> listener) {
  Registry& r = registry();
  auto l = std::make_shared<const Registry::Listener>(Registry::Listener{std::move(alive), std::move(listener)});
  std::lock_guard lk(r.listeners_mu);
  drop_gone(r);
  r.listeners.push_back(std::move(l));
}

std::vector<std::string> not_answering(Clock::duration after) {
  const auto now = Clock::now();
  return drives_where([&](const Entry& e) { return stalled(e, now, after); });
}

std::vector<std::string> held_back(Clock::duration after) {
  const auto now = Clock::now();
  return drives_where([&](const Entry& e) { return holds_back(e, now, after); });
}

bool is_held_back(const std::string& drive, Clock::duration after) {
  const auto now = Clock::now();
  return !drives_where([&](const Entry& e) { return e.drive == drive && holds_back(e, now, after); }).empty();
}

std::optional<Clock::time_point> call_since(std::thread::id thread) {
  Registry& r = registry();
  std::optional<Clock::time_point> oldest;
  std::lock_guard lk(r.mu);
  for (const auto& [id, e] : r.calls)
    if (e.thread == thread && (!oldest || e.since < *oldest)) oldest = e.since;
  return oldest;
}

namespace {

enum class Admission { Yes, NotAnswering, Busy };

// Books the look `id` (0: a new one) at `drive`, unless a look there hangs
// or the drive has its share of looks outstanding. A look
// moved to another drive (a link followed) is counted there from then on.
Admission book_look(uint64_t& id, const std::string& drive, Clock::duration after,
                    const std::shared_ptr<Progress>& progress) {
  Registry& r = registry();
  const auto now = Clock::now();
  std::lock_guard lk(r.mu);
  size_t looks = 0;
  for (const auto& [other, e] : r.calls) {
    if (e.drive != drive || other == id || e.call != Call::Look) continue;
    // Only a look that hangs says a look would: a read of one photo that
    // does not come back (a bad sector, a file held by another program)
    // leaves the drive's folders as listable as before.
    if (stalled(e, now, after)) return Admission::NotAnswering;
    ++looks;
  }
  if (looks >= kLooksPerDrive) return Admission::Busy;
  progress->store(now.time_since_epoch().count());
  if (id != 0) {
    auto it = r.calls.find(id);
    if (it != r.calls.end()) {
      it->second.drive = drive;
      return Admission::Yes;
    }
  }
  id = ++r.next;
  r.calls.emplace(id, Entry{drive, Call::Look, now, nullptr, std::this_thread::get_id(), progress});
  return Admission::Yes;
}

Status refusal(Admission a, const std::string& what) {
  return Error(a == Admission::Busy ? busy_text(what) : not_answering_text(what));
}

// What a look and the command waiting for it share.
struct LookRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status result;
  std::shared_ptr<Progress> progress = std::make_shared<Progress>(0);
  uint64_t id = 0;  // the booking, ended by the look's thread
};

// Runs `body` on a look thread for the booking in `run`, and waits for it
// while it moves on.
Status run_look(const std::shared_ptr<LookRun>& run, const std::string& what, Clock::duration after,
                std::function<Status()> body) {
  try {
    std::thread t = start_named_thread("folder-look", [run, body = std::move(body)]() mutable {
      t_progress = run->progress.get();
      Status st;
      try {
        st = body();
      } catch (const std::exception& e) {
        st = Error(std::string("could not finish: ") + e.what());
      }
      body = nullptr;  // what it owns goes before its look is let go
      t_progress = nullptr;
      end_call(run->id);
      std::lock_guard lk(run->mu);
      run->result = std::move(st);
      run->done = true;
      run->cv.notify_all();
    });
    t.detach();
  } catch (const std::exception& e) {
    end_call(run->id);
    return Error(std::string("could not start a thread for the look at ") + path_head(what) + ": " + e.what());
  }
  std::unique_lock lk(run->mu);
  for (;;) {
    if (run->done) return std::move(run->result);
    const auto deadline = last_progress(*run->progress) + after;
    if (Clock::now() >= deadline) return Error(not_answering_text(what));
    run->cv.wait_until(lk, deadline);
  }
}

}  // namespace

void progressed() {
  if (t_progress) t_progress->store(Clock::now().time_since_epoch().count());
}

std::string not_answering_text(const std::string& what) {
  return path_head(what) + " is not answering; try again once it answers.";
}

std::string busy_text(const std::string& what) {
  return path_head(what) + " is still being read for earlier requests; try again in a moment.";
}

Status look_on(const std::string& drive, const std::string& what, Clock::duration stall_after,
               std::function<Status()> body) {
  auto run = std::make_shared<LookRun>();
  if (auto a = book_look(run->id, drive, stall_after, run->progress); a != Admission::Yes) return refusal(a, what);
  return run_look(run, what, stall_after, std::move(body));
}

Status look_at_folder(const std::string& folder, Clock::duration stall_after,
                      std::function<Status(const std::string& real)> body) {
  auto run = std::make_shared<LookRun>();
  // The drive the text names is asked first, so that a folder on a drive
  // known not to answer is refused without a thread.
  if (auto a = book_look(run->id, drive_of(folder), stall_after, run->progress); a != Admission::Yes)
    return refusal(a, folder);
  auto follow = [run, folder, stall_after, body = std::move(body)]() -> Status {
    Status refused;
    auto real = fs::real_path(folder, [&](const std::string& step) -> Status {
      const Admission a = book_look(run->id, drive_of(step), stall_after, run->progress);
      if (a == Admission::Yes) return {};
      refused = refusal(a, folder);
      return refused;
    });
    if (!refused.ok()) return refused;
    if (real.ok()) {
      const Admission a = book_look(run->id, drive_of(*real), stall_after, run->progress);
      if (a != Admission::Yes) return refusal(a, folder);
    }
    return body(real.ok() ? *real : folder);
  };
  return run_look(run, folder, stall_after, std::move(follow));
}

}  // namespace uc::drives
