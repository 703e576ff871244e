// The states of the three long-job features, registered by the setup step
// beside AppState: a shared stop flag (set and read without a lock) and the
// feature's status behind one lock. Exactly one job of each kind runs at a
// time. The features fill in their status records.
#pragma once

#include <atomic>
#include <memory>

#include "src/jobs/look_state.hpp"
#include "src/state/locked.hpp"

namespace app {

struct FootageStatus {};
struct BackupStatus {};

template <class Status>
struct FeatureState {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Locked<Status> status;
};

struct FootageState : FeatureState<FootageStatus> {};
struct BackupState : FeatureState<BackupStatus> {};

}  // namespace app
