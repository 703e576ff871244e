// The command table. A command is listed once its work is built; any other
// name is answered "Command {} not found" by the shell.
#include <array>

#include "src/camera/camera.hpp"
#include "src/commands/account.hpp"
#include "src/commands/backup.hpp"
#include "src/commands/choose_folder.hpp"
#include "src/commands/job.hpp"
#include "src/commands/queue_control.hpp"
#include "src/commands/session.hpp"
#include "src/commands/signout.hpp"
#include "src/commands/upload.hpp"
#include "src/lib/dispatch.hpp"

namespace app {
namespace {

constexpr CommandEntry kCommands[] = {
    // Application shell
    {"choose_folder", cmd_choose_folder, /*dialog=*/true},
    // Web service client and account
    {"login_request", cmd_login_request},
    {"login_verify", cmd_login_verify},
    {"select_company", cmd_select_company},
    {"me", cmd_me},
    {"session", cmd_session},
    {"sign_out", cmd_sign_out},
    {"set_api_base", cmd_set_api_base},
    {"list_functions", cmd_list_functions},
    {"open_studio", cmd_open_studio},
    // Upload pipeline: start, preview, resume and cancel of a job
    {"start", cmd_start},
    {"preview_folder", cmd_preview_folder},
    {"resume_pending", cmd_resume_pending},
    {"cancel_job", cmd_cancel_job},
    // Upload pipeline: queue control and statistics
    {"pause", cmd_pause},
    {"resume", cmd_resume},
    {"retry_failed", cmd_retry_failed},
    {"failed_list", cmd_failed_list},
    {"stats", cmd_stats},
    // Upload pipeline: camera tether mode
    {"camera_pair", cmd_camera_pair},
    {"camera_start", cmd_camera_start},
    {"camera_disconnect", cmd_camera_disconnect},
};

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name == name) return &e;
  for (size_t i = 0; i < kBackupCommandCount; ++i)
    if (kBackupCommands[i].name == name) return &kBackupCommands[i];
  return nullptr;
}

}  // namespace app
