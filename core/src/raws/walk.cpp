/*
 * Walks the tree below root depth-first, using an explicit stack of open folders and reading one
 * entry per step. Subfolders are opened relative to their parent's descriptor with O_NOFOLLOW.
 * Each entry goes to entry before its folder is entered. Each failure goes to error as "IO error…"
 * and is skipped unless error itself fails.
 */
#include "raws/walk.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace uc::raws {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Open {
  std::unique_ptr<DIR, DirCloser> dir;
  std::string rel;
  int depth;
};

Error walk_error(const std::string& root, const std::string& rel, int err) {
  // An empty rel names the root itself.
  return Error("IO error for operation on " + lossy_utf8(rel.empty() ? root : fs::join(root, rel)) + ": " +
               os_error_text(err));
}

}  // namespace

Status walk_tree(const std::string& root, const std::function<Status(const WalkEntry&)>& entry,
                 const std::function<Status(const Error&)>& error) {
  std::vector<Open> stack;
  {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If fdopendir fails, the descriptor is still ours and is closed here.
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      return error(walk_error(root, "", err));
    }
    stack.push_back(Open{std::unique_ptr<DIR, DirCloser>(d), "", 0});
  }
  while (!stack.empty()) {
    Open& top = stack.back();
    errno = 0;
    const dirent* e = ::readdir(top.dir.get());
    if (!e) {
      int err = errno;
      // rel is copied before the pop, which destroys top.
      std::string rel = top.rel;
      stack.pop_back();
      if (err != 0) TRY_VOID(error(walk_error(root, rel, err)));
      continue;
    }
    const std::string_view name(e->d_name);
    // A leading dot skips "." and "..", and also every hidden entry with everything inside it.
    if (name[0] == '.') continue;  // hidden, and "." and ".."
    const int parent_fd = ::dirfd(top.dir.get());
    WalkEntry we;
    we.rel = top.rel.empty() ? std::string(name) : top.rel + "/" + std::string(name);
    // name views the tail of we.rel, so it is valid only while we.rel is unchanged; the move into
    // the stack comes after entry returns.
    we.name = std::string_view(we.rel).substr(we.rel.size() - name.size());
    we.depth = top.depth + 1;
    we.type = e->d_type;
    we.parent_fd = parent_fd;
    // When the listing gives no type, fstatat without following decides, so a link shows as DT_LNK
    // and is never entered.
    if (we.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(parent_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        TRY_VOID(error(walk_error(root, we.rel, errno)));
        continue;
      }
      we.type = IFTODT(st.st_mode);
    }
    // A failing entry callback ends the walk before its folder is opened.
    TRY_VOID(entry(we));
    if (we.type == DT_DIR) {
      int fd = ::openat(parent_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (!d) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        TRY_VOID(error(walk_error(root, we.rel, err)));
        continue;
      }
      // `top` may move when the stack grows; nothing uses it after this.
      stack.push_back(Open{std::unique_ptr<DIR, DirCloser>(d), std::move(we.rel), we.depth});
    }
  }
  return {};
}

}  // namespace uc::raws
