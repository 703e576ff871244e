/*
 * Supplies the studio windows used when the application has none of its own. A reporting
 * implementation turns each request into a shell event and never holds a window, and the lookup
 * prefers `app.studio`.
 */
#include "src/studio/studio_windows.hpp"

#include "src/dispatch/app.hpp"
#include "src/dispatch/shell_services.hpp"

namespace app {
namespace {

class ReportingStudioWindows final : public StudioWindows {
 public:
  explicit ReportingStudioWindows(ShellServices& shell) : shell_(shell) {}

  // Never reports a window, so callers go on to `open`.
  std::optional<uc::Status> focus_existing() override { return std::nullopt; }

  uc::Status open(const StudioWindowPlan& plan) override {
    shell_.emit("host:studio-open", uc::Json{{"page", plan.page},
                                             {"studio", plan.studio},
                                             {"origin", plan.origin},
                                             {"startup_script", plan.startup_script.has_value()}});
    return {};
  }

  void forget_token() override { shell_.emit("host:studio-forget", nullptr); }

 private:
  ShellServices& shell_;
};

}  // namespace

std::shared_ptr<StudioWindows> make_reporting_studio_windows(ShellServices& shell) {
  return std::make_shared<ReportingStudioWindows>(shell);
}

std::shared_ptr<StudioWindows> studio_windows(App& app) {
  if (app.studio) return app.studio;
  // Without `app.studio`, each call makes a new reporting object.
  return make_reporting_studio_windows(app.shell);
}

void forget_studio_token(App& app) { studio_windows(app)->forget_token(); }

}  // namespace app
