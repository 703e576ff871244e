/*
 * Creates temporary ".partial" files under random names in an opened folder and gives each to a
 * PartialFile that owns its descriptor and name until it is published under its final name.
 * Creation records the file's identity, so later checks (still_ours) and the removal in drop only
 * touch the very file made here, never another one left under the same name. A PartialFile removes
 * its file on destruction or move-assignment unless it was created with keep set or was published.
 */
#include "core/raws/partial_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <random>

#include "common/text.hpp"
#include "core/raws/pick.hpp"

namespace uc::raws {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One generator per thread, seeded once from four random_device draws; callers take values from it
// but never share it across threads.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return rng;
}

// Each character is drawn uniformly from kAlphabet, so n characters give 62 to the n possible
// names.
std::string draw(std::mt19937_64& rng, int n) {
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += kAlphabet[pick(rng)];
  return out;
}

}  // namespace

std::string random_name_part(int n) { return draw(thread_rng(), n); }

// The target's own file is dropped first, so it is removed unless kept or published, before the
// other object's state is taken over.
PartialFile& PartialFile::operator=(PartialFile&& o) noexcept {
  if (this != &o) {
    drop();
    file_ = std::move(o.file_);
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    keep_ = o.keep_;
    published_ = o.published_;
    id_ = o.id_;
    o.name_.clear();
    o.published_ = true;  // the moved-from object owns nothing to remove
  }
  return *this;
}

PartialFile::~PartialFile() { drop(); }

// Stat does not follow links, and both device and inode must equal those recorded at creation, so
// a file swapped in under the same name fails this test.
bool PartialFile::still_ours() const {
  if (!dir_.valid() || name_.empty()) return false;
  auto st = dir_.stat_nofollow(name_);
  return st.ok() && *st && S_ISREG((*st)->st_mode) && fs::identity_of(**st) == id_;
}

void PartialFile::drop() {
  // Only a file that is still the one created here is removed: whatever
  // another program put under the name in the meantime stays.
  if (!published_ && !keep_ && still_ours()) (void)dir_.unlink(name_);
  // Setting published_ makes a second drop (for example, a destructor after a move-assignment) a
  // no-op.
  published_ = true;
  file_.reset();
}

Status PartialFile::close() {
  // Releasing first means drop will not close the descriptor again. EINTR from close counts as
  // success.
  int fd = file_.release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fs::os_error(errno);
  return {};
}

Result<PartialFile> create_partial_file(const fs::Dir& dir, std::string_view prefix, int random_length, bool keep) {
  const std::string& folder = dir.path();
  // A private generator seeded from the thread one gives this call its own name sequence.
  std::mt19937_64 rng(thread_rng()());
  for (uint32_t attempt = 0; attempt < kMaxPartialAttempts; ++attempt) {
    // After three names were already taken, the generator is reseeded from getrandom if it returns
    // all eight bytes; otherwise the current sequence goes on.
    if (attempt == 3) {
      uint64_t seed;
      if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) rng.seed(seed);
    }
    std::string name = std::string(prefix) + draw(rng, random_length) + ".partial";
    auto created = dir.create_new(name, 0666, O_RDWR);
    if (!created.ok()) return Error(created.error().text() + " at path " + quoted_path(fs::join(folder, name)));
    // An empty result means the name exists; a real error has already returned above.
    if (!*created) continue;  // taken: try another name
    PartialFile pf;
    pf.file_ = std::move(**created);
    struct stat st;
    if (::fstat(pf.file_.get(), &st) != 0) {
      int err = errno;
      (void)dir.unlink(name);
      // The name was unlinked here, so the object must not try again when it is destroyed.
      pf.published_ = true;
      return Error(os_error_text(err) + " at path " + quoted_path(fs::join(folder, name)));
    }
    pf.dir_ = dir;
    pf.name_ = std::move(name);
    pf.path_ = fs::join(folder, pf.name_);
    pf.keep_ = keep;
    pf.id_ = fs::identity_of(st);
    return pf;
  }
  return Error("too many temporary files exist at path " + quoted_path(folder));
}

Result<PartialFile> create_partial_file(const std::string& folder, std::string_view prefix, int random_length,
                                        bool keep) {
  auto dir = fs::Dir::open(folder);
  if (!dir.ok()) return Error(dir.error().text() + " at path " + quoted_path(folder));
  return create_partial_file(*dir, prefix, random_length, keep);
}

Status publish_partial_file(PartialFile& pf, const std::string& target_name, bool replace) {
  // published_ is set only on success; on failure the partial file stays owned and drop may still
  // remove it.
  TRY_VOID(replace ? pf.dir_.rename_replace(pf.name_, target_name) : pf.dir_.publish_noreplace(pf.name_, target_name));
  pf.published_ = true;
  return {};
}

}  // namespace uc::raws
