#include "src/app/setup.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/engine/queue.hpp"
#include "src/commands/table.hpp"
#include "src/jobs/backup_state.hpp"
#include "src/jobs/footage_state.hpp"
#include "src/jobs/look_state.hpp"
#include "src/state/app_state.hpp"
#include "src/state/settings.hpp"
#include "src/upload/tickers.hpp"

namespace app {

namespace {

constexpr const char* kLogTarget = "lumbra_uploader_lib::state";

uc::Result<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return uc::Error("the home folder of the user could not be found");
}

// Whether the saved origin may move forward to the current default: nothing
// depends on it yet (empty queue, nobody signed in, no job, no camera) and it
// is the former default, byte for byte apart from trailing slashes.
bool origin_moves_forward(const Settings& s, uint64_t queue_rows) {
  if (queue_rows != 0) return false;
  if (s.token && !s.token->empty()) return false;
  if (s.job || s.camera) return false;
  std::string_view base = s.api_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base == kFormerDefaultApiBase;
}

// One running instance per data folder: two would reserve and upload every
// queued file twice. The lock lives as long as the process (the system
// releases it when the process ends, however it ends); a process that sets
// up twice keeps the one it took.
uc::Status hold_instance_lock(const std::string& folder) {
  static std::mutex mu;
  static std::set<std::string> held;
  std::lock_guard lk(mu);
  if (held.count(folder)) return {};
  const std::string path = folder + "/instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return uc::fs::os_error(errno).context("open " + uc::lossy_utf8(path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return uc::Error("Tarvix Studio is already running with the data folder " + uc::lossy_utf8(folder) +
                       ". Use the window that is open, or close it first.");
    return uc::fs::os_error(err).context("lock " + uc::lossy_utf8(path));
  }
  held.insert(folder);  // the descriptor stays open for the life of the process
  return {};
}

}  // namespace

uc::Result<std::string> private_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = home_folder();
    if (!home.ok()) return std::move(home).error().context("app data dir");
    base = *home + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kAppIdentifier;
}

uc::Status setup(App& app) TAKES_QUEUE_LOCK {
  const std::string folder = TRY(private_data_folder());
  if (auto st = create_private_dirs(folder); !st.ok())
    return std::move(st).error().context("create private app data directory");
  TRY_VOID(hold_instance_lock(folder));

  const std::string settings_path = folder + "/settings.json";
  Settings settings = Settings::load(settings_path);

  auto opened = uc::open_queue(folder + "/queue.sqlite");
  if (!opened.ok()) return std::move(opened).error().context("open queue");
  std::shared_ptr<uc::UploadQueue> queue = std::move(opened).value();

  const uc::QueueCounts counts = TRY(uc::queue_counts(*queue));

  if (origin_moves_forward(settings, counts.total)) {
    settings.api_base = kDefaultApiBase;
    TRY_VOID(settings.save(settings_path));
  }

  auto recovered = queue->recover_mid_flight();
  if (!recovered.ok()) return std::move(recovered).error().context("recover queue");
  if (*recovered > 0)
    LOG_INFO(kLogTarget, "re-queued {} file(s) left mid-flight by the previous run", *recovered);

  // The dispatcher knows no command of its own: it answers from the joined
  // table of the command files.
  app.commands = command_table();
  // The first value registered is kept. The jobs belong to the application
  // from here on; their commands are handed them by the command tables.
  if (!app.state) {
    app.state = std::make_shared<AppState>(settings_path, queue, std::move(settings));
    app.state->stall_after = app.timings.stall_after;
  }
  app.managed.put(std::make_shared<FootageState>(app.shell));
  app.managed.put(std::make_shared<BackupState>(app.shell));
  app.managed.put(std::make_shared<LookState>(app.shell));

  TRY_VOID(start_tickers(app));
  return {};
}

}  // namespace app
