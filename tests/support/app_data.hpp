// The application's records and data folder as the tests start from them:
// settings at a studio service (signed in or not), the fixture wedding's
// upload job, a paired camera, and the private data folder a command host
// is handed.
//
//   support::DataHome data(root + "/data");          // data.home: XDG_DATA_HOME
//   data.save(support::signed_in(fake->http_base()));
//   host::CommandHost host(data.home, root + "/host.log");
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "src/app/setup.hpp"
#include "src/state/settings.hpp"

namespace support {

// Settings at the studio service `api_base`, signed out.
inline app::Settings signed_out(const std::string& api_base) {
  app::Settings s;
  s.api_base = api_base;
  return s;
}

// Signed in there with the token the fake studio service accepts.
inline app::Settings signed_in(const std::string& api_base) {
  app::Settings s = signed_out(api_base);
  s.token = "test-token";
  return s;
}

// The fixture wedding's job on `folder` (function "Haldi" of "Asha & Vikram",
// as the fake studio service knows them): an `app::JobInfo`, or the
// arguments of a start (`app::StartArgs`).
template <class Job = app::JobInfo>
Job wedding_job(const std::string& folder) {
  Job j;
  j.folder = folder;
  j.wedding_id = "w1";
  j.wedding_title = "Asha & Vikram";
  j.function_id = "f1";
  j.function_name = "Haldi";
  return j;
}

// The command `start`'s request for that job on `folder`.
inline uc::Json start_args(const std::string& folder, bool include_raw = false, bool watch_exports = false) {
  return {{"args",
           {{"folder", folder},
            {"wedding_id", "w1"},
            {"wedding_title", "Asha & Vikram"},
            {"function_id", "f1"},
            {"function_name", "Haldi"},
            {"include_raw", include_raw},
            {"watch_exports", watch_exports}}}};
}

// A camera paired to that function.
inline app::CameraCredential paired_camera() {
  app::CameraCredential c;
  c.upload_token = "cam-token";
  c.session.id = "s1";
  c.session.function_id = "f1";
  c.session.wedding_id = "w1";
  c.session.function_name = "Haldi";
  c.session.wedding_title = "Asha & Vikram";
  c.session.label = "Camera A";
  c.session.status = "active";
  return c;
}

// The application's data folder below `home`, made private as the
// application makes it; `home` is what a command host gets as
// XDG_DATA_HOME.
struct DataHome {
  explicit DataHome(std::string home_folder)
      : home(std::move(home_folder)), dir(home + "/" + app::kAppIdentifier) {
    if (auto st = app::create_private_dirs(dir); !st.ok()) throw std::runtime_error(st.error().text());
  }

  std::string settings_path() const { return dir + "/settings.json"; }
  std::string queue_path() const { return dir + "/queue.sqlite"; }
  // Writes the settings file as the application does.
  void save(const app::Settings& s) const {
    if (auto st = s.save(settings_path()); !st.ok()) throw std::runtime_error(st.error().text());
  }
  app::Settings saved() const { return app::Settings::load(settings_path()); }

  std::string home, dir;
};

}  // namespace support
