/*
 * Keeps the settings in memory and their file in step: a save that succeeds records the saved
 * values as the file's, and one that fails puts memory back to them. An undoable save also keeps
 * the file's previous values for a single undo.
 */
#include "src/state/app_state.hpp"

#include <utility>

#include "core/api/client.hpp"

namespace app {

void StoredSettings::set_sign_in(const JobChange&, std::optional<SignIn> sign_in) {
  if (!sign_in) {
    s_.token.reset();
    s_.user_name.reset();
    s_.company_name.reset();
    s_.role.reset();
    return;
  }
  s_.token = std::move(sign_in->token);
  s_.user_name = std::move(sign_in->user_name);
  s_.company_name = std::move(sign_in->company_name);
  s_.role = std::move(sign_in->role);
}

uc::Status StoredSettings::save(const JobChange&) {
  auto saved = s_.save(path_);
  if (!saved.ok()) {
    s_ = on_file_.clone();
    return saved;
  }
  on_file_ = s_.clone();
  before_undoable_.reset();
  return {};
}

uc::Result<SettingsSave> StoredSettings::save_undoable(const JobChange&) {
  auto saved = s_.save_undoable(path_);
  if (!saved.ok()) {
    s_ = on_file_.clone();
    return saved;
  }
  // The file's old values become what `undo` restores, and the values just saved become the
  // file's.
  before_undoable_ = std::exchange(on_file_, s_.clone());
  return saved;
}

uc::Status StoredSettings::undo(const JobChange&, SettingsSave& saved) {
  // Only the latest undoable save can be taken back: an undo or a plain save clears it, so a
  // second undo is refused.
  if (!before_undoable_) return uc::Error("settings: no save to take back");
  s_ = std::move(*before_undoable_);
  before_undoable_.reset();
  on_file_ = s_.clone();
  // Should the file not go back, the next save writes these values over it.
  return saved.undo(s_);
}

Settings settings_snapshot(AppState& state) {
  return state.settings.with([](const StoredSettings& s) { return s.values().clone(); });
}

uc::Result<std::shared_ptr<uc::ApiClient>> signed_in_client(AppState& state) {
  Settings s = settings_snapshot(state);
  if (!s.token || s.token->empty()) return uc::Error("not signed in");
  return uc::ApiClient::create(s.api_base, std::move(s.token));
}

}  // namespace app
