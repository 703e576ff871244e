// The state every command and both tickers reach, created once by the setup
// step and living as long as the process.
//
// Lock discipline: each Locked<> guards one value and is held only while
// that value is read, copied, changed or replaced; the settings lock also
// while the settings are saved, the engine lock also while statistics are
// gathered or an engine is stopped and replaced, the watcher lock while a
// watcher is stopped and replaced. No code holds two of these locks at once.
// The queue's own lock is the innermost of the program but for one step: a
// start saves its job before its rows are committed, taking the settings
// lock inside the queue lock. So no code waits for the queue lock while it
// holds the settings lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "src/state/settings.hpp"
#include "src/state/locked.hpp"

namespace uc {
class UploadQueue;
class ApiClient;
class EngineHandle;
class WatcherHandle;
}  // namespace uc

namespace app {

struct AppState {
  AppState(std::string settings_path, std::shared_ptr<uc::UploadQueue> queue, Settings settings)
      : settings_path(std::move(settings_path)), queue(std::move(queue)), settings(std::move(settings)) {}

  const std::string settings_path;  // "settings.json" in the private data folder
  const std::shared_ptr<uc::UploadQueue> queue;

  // Writers take the lock, change the value, call Settings::save with
  // settings_path and release the lock.
  Locked<Settings> settings;
  // The pending company-selection token of an unfinished sign-in.
  Locked<std::optional<std::string>> selection;
  // The running upload engine and folder watcher (null when none runs).
  Locked<std::shared_ptr<uc::EngineHandle>> engine;
  // Serialises stopping and replacing the engine. An old engine is taken
  // out of its slot under the engine lock and waited for under this one
  // alone, so statistics, the session and the progress ticker never wait
  // for a stopping engine. Never taken while the engine lock is held.
  std::mutex engine_swap;
  Locked<std::shared_ptr<uc::WatcherHandle>> watcher;
  // One change of the upload job at a time: `start`, `resume_pending`,
  // `cancel_job`, the camera's start and disconnect and sign-out each hold
  // it from their first look at the job to the last worker put in place.
  // Without it a command that read the job before another replaced it
  // could leave a watcher of the old job running beside the new one, which
  // queues the old job's photos again once their completed rows are gone.
  // Nobody holds it across a call to the service or a folder's listing:
  // `start` lists its folder first, `camera_pair` holds it for its checks
  // and stop and again for its second look and its clearing, the camera's
  // start lets it go before its heartbeat. The heartbeat takes it for the
  // look at the pairing and the stop that a refused heartbeat makes.
  // Taken before every other lock; never by a worker or watcher, and by no
  // ticker but the heartbeat, which nothing holding it waits for.
  std::mutex job_change;
  // The last camera-heartbeat problem to show.
  Locked<std::optional<std::string>> camera_error;
};

// A deep copy of the settings taken under the settings lock; readers work on
// it so no lock is held while they do.
Settings settings_snapshot(AppState& state);

// A client for the signed-in user from `api_base` and the saved token, or
// "not signed in" when the token is absent or empty.
uc::Result<std::shared_ptr<uc::ApiClient>> signed_in_client(AppState& state);

}  // namespace app
