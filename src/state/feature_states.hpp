// The states of the three long-job features, registered by the setup step
// beside AppState: a shared stop flag (set and read without a lock) and the
// feature's status behind one lock. Exactly one job of each kind runs at a
// time. The features fill in their status records.
#pragma once

#include <atomic>
#include <memory>

#include "core/backup/backup.hpp"
#include "src/jobs/job.hpp"
#include "src/state/locked.hpp"

namespace app {

struct FootageStatus {};
struct LookStatus {};

template <class Status>
struct FeatureState {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Locked<Status> status;
};

struct FootageState : FeatureState<FootageStatus> {};
// The card backup: its stop flag and status live in the job runner.
using BackupJob = Job<uc::backup::BackupStatus>;
inline uc::Json backup_status_json(const uc::backup::BackupStatus& s) { return uc::backup::to_json(s); }
struct BackupState {
  BackupJob job{"backup-progress", backup_status_json};
};
struct LookState : FeatureState<LookStatus> {};

}  // namespace app
