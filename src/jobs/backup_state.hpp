// The card backup's managed state, registered by the setup step after
// AppState: its stop flag and status live in the long-job runner.
#pragma once

#include "core/backup/backup.hpp"
#include "src/jobs/job.hpp"

namespace app {

using BackupJob = Job<uc::backup::BackupStatus>;

inline uc::Json backup_status_json(const uc::backup::BackupStatus& s) { return uc::backup::to_json(s); }

struct BackupState {
  BackupJob job{"backup-progress", backup_status_json};
};

}  // namespace app
