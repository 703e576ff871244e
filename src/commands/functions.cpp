// The command `list_functions`: the weddings and their functions the
// signed-in user may upload to.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/api/client.hpp"
#include "src/commands/table.hpp"
#include "src/state/app_state.hpp"

namespace app {
namespace {

// One flat row per function; the wedding's fields repeat on each of its rows, and the optional
// date, start time and venue go through json_or_null.
uc::Json function_row(const uc::WeddingOut& w, const uc::FunctionOut& f) {
  uc::Json row = uc::Json::object();
  row["wedding_id"] = w.id;
  row["wedding_title"] = w.title;
  row["couple_names"] = w.couple_names;
  row["wedding_status"] = w.status;
  row["function_id"] = f.id;
  row["function_name"] = f.name;
  row["date"] = uc::json_or_null(f.date);
  row["start_time"] = uc::json_or_null(f.start_time);
  row["venue"] = uc::json_or_null(f.venue);
  row["position"] = f.position;
  row["photo_count"] = f.photo_count;
  return row;
}

}  // namespace

// The settings are read only for a snapshot of the role; a failed weddings or assignments call
// ends the whole list with that error and its context.
uc::Result<uc::Json> list_functions(AppState& state) TAKES_SETTINGS_LOCK WAITS {
  auto client = TRY(signed_in_client(state));
  const std::optional<std::string> role = settings_snapshot(state).role;

  auto weddings = client->weddings();
  if (!weddings.ok()) return std::move(weddings).error().context("list weddings");

  std::optional<std::unordered_set<std::string>> assigned;
  // Only the role "crew" is filtered, down to the functions in its own assignments; any other
  // role, or none, sees every function.
  if (role && *role == "crew") {
    auto assignments = client->my_assignments();
    if (!assignments.ok()) return std::move(assignments).error().context("list assignments");
    assigned.emplace();
    for (const auto& a : *assignments) assigned->insert(a.function_id);
  }

  uc::Json rows = uc::Json::array();
  for (auto& wedding : *weddings) {
    auto& functions = wedding.functions;
    // Sorted in place by position; stable_sort keeps the service's order among equal positions, so
    // x(2), y(1), z(1) give y, z, x.
    std::stable_sort(functions.begin(), functions.end(),
                     [](const uc::FunctionOut& a, const uc::FunctionOut& b) { return a.position < b.position; });
    for (const auto& f : functions) {
      // A wedding with no assigned function gives no rows at all.
      if (assigned && !assigned->count(f.id)) continue;
      rows.push_back(function_row(wedding, f));
    }
  }
  return rows;
}

namespace {

void cmd_list_functions(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state]() TAKES_SETTINGS_LOCK WAITS { return list_functions(*state); });
}

}  // namespace

CommandTable functions_commands() {
  static constexpr CommandEntry kTable[] = {
      {"list_functions", cmd_list_functions},
  };
  return kTable;
}

}  // namespace app
