/*
 * Serves the `choose_folder` command: the page's optional purpose word picks a title, then the
 * system folder dialog runs on the pool. It answers the chosen path as text, or null when nothing
 * was chosen.
 */
#include "src/commands/choose_folder.hpp"

#include "common/text.hpp"
#include "src/commands/table.hpp"

namespace app {

std::string_view folder_dialog_title(const std::optional<std::string>& purpose) {
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {"raw_source", "Choose the folder with the original RAW files"},
      {"raw_destination", "Choose where to collect the selected RAW files"},
      {"backup_card", "Choose the memory card to back up"},
      {"backup_drive", "Choose the drive or folder to copy the card to"},
      {"footage_source", "Choose the folder with the wedding's video footage"},
      {"footage_destination", "Choose where to save the project for your editing software"},
      {"footage_tools", "Choose the folder that has ffmpeg and ffprobe"},
      {"look_source", "Choose the folder of clips to apply the look to"},
      {"look_destination", "Choose where to save the graded copies"},
  };
  if (purpose) {
    // A scan over the nine pairs where only an exact, case-sensitive match counts, so
    // "Backup_card" gets the upload title.
    for (const auto& [word, title] : kTitles)
      if (*purpose == word) return title;
  }
  return "Choose the folder or memory card to upload";
}

namespace {

void cmd_choose_folder(Ctx& ctx) {
  auto purpose = ARG(ctx, ctx.args.opt_text("purpose"));
  // The title is copied into an owned string before the pool lambda captures it.
  std::string title(folder_dialog_title(purpose));
  App& app = ctx.app;
  ctx.pool([&app, title]() -> uc::Result<uc::Json> {
    auto chosen = app.shell.choose_folder(title);
    // A dialog closed without a choice answers null, not an error.
    if (!chosen) return uc::Json(nullptr);
    return uc::Json(uc::lossy_utf8(*chosen));
  });
}

}  // namespace

CommandTable choose_folder_commands() {
  static constexpr CommandEntry kTable[] = {
      {"choose_folder", cmd_choose_folder, /*dialog=*/true},
  };
  return kTable;
}

}  // namespace app
