// The card backup's managed state, registered by the setup step after
// AppState: its stop flag and its BackupStatus (a record of the backup
// library, with its JSON), sent as "backup-progress".
#pragma once

#include "core/backup/backup.hpp"
#include "src/jobs/job_runner.hpp"

namespace app {

struct BackupState : JobRunner<uc::backup::BackupStatus, &uc::backup::BackupStatus::report> {
  explicit BackupState(ShellServices& shell) : JobRunner(shell, "backup-progress", &uc::backup::to_json) {}
};

}  // namespace app
