// The footage commands: the tool check, the folder preview and the footage
// job (start, status, stop, clear, reveal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "footage/run/job_plan.hpp"
#include "src/dispatch/dispatch.hpp"

namespace app {
namespace footage_job {

// The footage job's arguments (under `args`).
struct StartArgs {
  std::string folder;
  std::string destination;
  std::string title;
  std::vector<footage::Day> days;
  std::optional<std::string> tools_folder;
};
template <class V, uc::RecordOf<StartArgs> R>
void fields(V& v, R& r) {
  v.path("folder", r.folder);
  v.path("destination", r.destination);
  v.text("title", r.title);
  v.list("days", r.days, "Day");
  v.opt_path("tools_folder", r.tools_folder);
}

uc::Result<StartArgs> start_args_from_json(const uc::Json& j);

}  // namespace footage_job

}  // namespace app
