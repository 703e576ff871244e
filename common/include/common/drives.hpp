// The drives photos are read from, and which of them do not answer.
//
// A card reader or a network share that stops answering holds every call
// that reaches it (a stat, an open, a read, a close, a listing) in the
// kernel until it answers again, which may be never. Nothing can take such
// a call back: what the program can do is not make another one beside it,
// and not keep the photos of other drives waiting for it.
//
// A photo's drive is the mount its path lies on, found in this process's
// mount table (/proc/self/mountinfo) from the path's text alone: a drive is
// never asked where it is. It is also what the user recognises of a card or
// a share ("/media/asha/EOS_DIGITAL").
//
// Each call of the upload engine, its workers and the folder watcher that
// reaches a photo's drive is an `Op` here while it lasts, with the thread
// that makes it and the owner it belongs to (an engine, a watcher: see
// `OwnedBy`). A drive is
// - not answering while a read of it has been outstanding for longer than
//   a threshold (`kNotAnsweringAfter` in the product: a few seconds, far
//   longer than any one read of a photo from a drive that answers);
// - held back while it is not answering, or while a call that an owner
//   since stopped made there has not come back: nobody waits for that call
//   any more, and a new owner that made one beside it would only add
//   another thread blocked in the kernel, for as long as the drive stays
//   dead, however often the user tries again.
// The engine takes no photo of a held-back drive and the watcher lists no
// folder of one; both go on by themselves once its calls come back.
//
// Nothing here waits for a drive, and every lock here is a leaf held for a
// few lookups only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/thread_safety.hpp"

namespace uc::drives {

using Clock = std::chrono::steady_clock;

// How long a read of a photo may stay outstanding before its drive counts
// as not answering.
inline constexpr std::chrono::seconds kNotAnsweringAfter{3};

// The mount points of a mountinfo text (the fifth field of each line, the
// kernel's octal escapes such as "\040" for a space decoded), in the order
// of the text. A line without that field, or whose field is not an absolute
// path, or holds a NUL once decoded, is left out.
std::vector<std::string> parse_mountinfo(std::string_view text);

// The mount among `mounts` that `path` lies on by its text: the longest
// that is the path itself or is followed in it by a '/'. "/" when none is
// (a path that is not absolute).
std::string mount_of(std::string_view path, const std::vector<std::string>& mounts);
// The mounts of `mounts` that lie strictly inside `drive` (mounted on a
// folder of it), each once.
std::vector<std::string> mounts_within(const std::string& drive, const std::vector<std::string>& mounts);

// This process's mount table, read again whenever the kernel reports that
// it changed (a card mounted, a share unmounted). Just "/" when it cannot
// be read.
std::shared_ptr<const std::vector<std::string>> mount_table();
// mount_of on this process's mount table.
std::string drive_of(std::string_view path);

// Who the calls of a thread belong to: set once its owner has been stopped
// and waits for them no more.
using Owner = std::shared_ptr<const std::atomic<bool>>;

// Names the owner of the calls this thread makes while it lives (none
// outside of one: such a call never holds a drive back for being left).
class OwnedBy {
 public:
  explicit OwnedBy(Owner owner);
  ~OwnedBy();
  OwnedBy(const OwnedBy&) = delete;
  OwnedBy& operator=(const OwnedBy&) = delete;

 private:
  Owner previous_;
};

enum class Call {
  // A stat, open, read or close of one photo: a drive is not answering
  // when one of these stays outstanding past the threshold.
  Read,
  // A folder's listing and the look at what it found, which may last long
  // on a large folder of a slow share: it holds its drive back only once
  // its owner has been stopped.
  Listing,
  // A command's look at a folder or a file the user chose (the way to it,
  // its listing, its photos: see `look_on`). It moves on with every entry
  // it looks at, so it counts as not answering only once it has made no
  // progress for the threshold, however long a large folder takes.
  Look,
};

// One call to `drive` made by this thread, from construction to
// destruction.
class Op {
 public:
  explicit Op(const std::string& drive, Call call = Call::Read);
  ~Op();
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

 private:
  uint64_t id_;
};

// Runs `hook` on this thread as each call it makes comes back, while this
// lives: after the call has left the registry (its drive no longer counts
// it) and after the listeners of `on_answer`, with no lock of the registry
// held. The hook may wait; it is not run for calls it makes itself. The
// upload engine holds a worker left behind there until it may send again.
class AfterEachCall {
 public:
  explicit AfterEachCall(std::function<void()> hook);
  ~AfterEachCall();
  AfterEachCall(const AfterEachCall&) = delete;
  AfterEachCall& operator=(const AfterEachCall&) = delete;

 private:
  const std::function<void()> hook_;
  const std::function<void()>* previous_;
};

// The drives with a read outstanding for `after` or longer, or a look that
// has made no progress for that long, each once.
std::vector<std::string> not_answering(Clock::duration after);
// The drives held back: those not answering after `after`, and those with
// a call outstanding whose owner has been stopped; each once.
std::vector<std::string> held_back(Clock::duration after);
bool is_held_back(const std::string& drive, Clock::duration after);
// When the oldest call that `thread` has outstanding began; nothing when it
// has none.
std::optional<Clock::time_point> call_since(std::thread::id thread);

// How long a call lasts before its end is news: a drive it may have held
// back can be looked at again.
inline constexpr std::chrono::milliseconds kLongCall{100};

// Runs `listener` (on the thread of the call, holding no lock of this
// registry, `alive` kept alive meanwhile) each time a call comes back that
// may have held its drive back: one whose owner has been stopped, or one
// outstanding for `kLongCall` or more. Dropped once `alive` has gone.
void on_answer(std::weak_ptr<const void> alive, std::function<void()> listener);

// Looks of commands. A command that looks at what the user chose (a start's
// listing of its folder, a preview, the tether folder, the heartbeat's look
// at it, a retry's look at the failed files) must not wait for a drive that
// does not answer: the thread it runs on is one of a pool every other
// command needs, and the user may ask again and again. So a look runs on a
// thread of its own, booked as a `Call::Look` on its drive, and the command
// waits for it only while it moves on. What a dead drive keeps is bounded:
// a drive where a look hangs gets no new look, and one with
// `kLooksPerDrive` looks outstanding gets no more until one comes back.
inline constexpr size_t kLooksPerDrive = 4;

// Marks that this thread's look moved on (an entry listed or looked at).
// Nothing outside of a look.
void progressed();

// The refusal texts of a look at `what` (a folder or a file, as the user
// knows it, cut by path_head).
std::string not_answering_text(const std::string& what);
std::string busy_text(const std::string& what);

// Runs `body` on a thread of its own booked as a look at `drive`, and
// answers what it answered; `what` names the folder or file in a refusal.
// Refused at once, without a thread, when a look there hangs or the drive
// has `kLooksPerDrive` looks outstanding; given up, with the same words, once
// the look has made no progress for `stall_after` (a call that hangs): the
// thread is left to end when the drive answers, and what it finds then is
// dropped. `body` may so outlive this call: it must own what it uses.
Status look_on(const std::string& drive, const std::string& what, Clock::duration stall_after,
               std::function<Status()> body) WAITS;

// The same for a folder the user chose, first followed to where it really
// lies: each step of the way (a link to a card, a "..") is booked on the
// drive it reaches, and `body` is handed the path with every link and ".."
// resolved, so that what it finds is booked on the drive it is really on
// and a card reached through a link on the local disk holds up nothing of
// that disk. A path that cannot be followed to its end (missing, not a
// folder, not readable) is handed over as given, for `body` to find why.
Status look_at_folder(const std::string& folder, Clock::duration stall_after,
                      std::function<Status(const std::string& real)> body) WAITS;

// The typed forms: the result is kept where a look given up can still
// write it.
template <class T>
Result<T> look_on(const std::string& drive, const std::string& what, Clock::duration stall_after,
                  std::function<Result<T>()> body) WAITS {
  auto out = std::make_shared<std::optional<Result<T>>>();
  Status st = look_on(drive, what, stall_after, [out, body = std::move(body)]() -> Status {
    out->emplace(body());
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return std::move(**out);
}
template <class T>
Result<T> look_at_folder(const std::string& folder, Clock::duration stall_after,
                         std::function<Result<T>(const std::string& real)> body) WAITS {
  auto out = std::make_shared<std::optional<Result<T>>>();
  Status st = look_at_folder(folder, stall_after, [out, body = std::move(body)](const std::string& real) -> Status {
    out->emplace(body(real));
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return std::move(**out);
}

}  // namespace uc::drives
