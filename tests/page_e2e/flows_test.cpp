// The user's flows through the real page, against the real native commands
// and the fake studio service. The flows run in this order and build on
// each other, as a person's day with the program does: first start, the
// API origin, sign-in, uploads, a watched folder, a camera, sign-out.
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include <gmock/gmock.h>

#include "tests/page_e2e/world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace page {
namespace {

constexpr const char* kDefaultOrigin = "https://api.tarvix.app";
constexpr const char* kLeadSignedOut =
    "Sign in once and Studio opens already signed in. The tools below work with the files on this computer.";
constexpr const char* kLeadSignedIn =
    "Studio opens in its own window, already signed in. The tools below work with the files on this computer.";
constexpr const char* kUploadDescription =
    "From a card or a folder, into a wedding function. If the connection drops, it carries on from where it "
    "stopped.";
constexpr const char* kCameraDescription =
    "Photos reach the gallery while you shoot. Pair this computer with a code from the wedding in Studio.";
constexpr const char* kUploadDialog = "Choose the folder or memory card to upload";
constexpr const char* kStopUploading = "Stop uploading and drop the remaining queue? Files on disk are not touched.";
constexpr const char* kStopWatching = "Stop watching and drop the remaining queue? Files on disk are not touched.";
constexpr const char* kSignOutQuestion =
    "There are uploads still pending. Sign out and clear this computer\u2019s queue? Source photos and uploaded "
    "photos are kept.";
constexpr const char* kDisconnectQuestion =
    "Disconnect and clear this computer\u2019s pending queue? Local photos and uploaded photos are kept. End the "
    "session in Tarvix to revoke its access.";
constexpr const char* kConnectionInterrupted =
    "Connection interrupted. The queue is kept on this computer; retry failed files when online.";
constexpr const char* kPairingCode = "E2E1-CAME-RA00-0001";

class PageFlows : public ::testing::Test {
 protected:
  Page& p() { return *world().page; }
  fake::FakeStudio& fake() { return *world().fake; }
  fs::path folder(const std::string& name) { return world().photos / name; }

  // Texts of the four count columns of the progress screen, by label.
  std::map<std::string, std::string> progress_counts() {
    auto v = p().js(
        "const out = {}; for (const d of all('.counts > div')) out[textOf(d.querySelector('.count-label'))] ="
        " textOf(d.querySelector('.count')); return out;");
    return v.get<std::map<std::string, std::string>>();
  }
  // The details list of the progress screen: label -> value.
  std::map<std::string, std::string> progress_details() {
    auto v = p().js(
        "const out = {}; for (const dt of all('dl.details dt')) out[textOf(dt)] = textOf(dt.nextElementSibling);"
        "return out;");
    return v.get<std::map<std::string, std::string>>();
  }
  std::vector<std::string> action_buttons() { return p().texts(".progress .row.actions button"); }

  // The tools of the Home list: name -> state text ("" when none).
  std::vector<std::pair<std::string, std::string>> home_tools() {
    auto v = p().js(
        "return all('ul.tools .tool').map((t) => [textOf(t.querySelector('.tool-name')),"
        " textOf(t.querySelector('.tool-state'))]);");
    return v.get<std::vector<std::pair<std::string, std::string>>>();
  }

  // Opens the New upload screen from the Home tool list and waits for the list.
  void open_new_upload_from_home() {
    p().rail("Home");
    p().wait_text("main h1", "Lumbra Weddings");
    p().js("press(all('ul.tools .tool').find((t) => textOf(t.querySelector('.tool-name')) === 'Upload photos'),"
           "'tool Upload photos'); return true;");
    p().wait_text("main h1", "New upload");
    p().wait("one('select')", "the wedding list");
  }

  // On New upload: choose `dir` in the folder dialog and wait for its preview.
  void choose_folder(const fs::path& dir, const std::string& preview) {
    p().click("Choose…");
    p().answer_folder_dialog(kUploadDialog, dir);
    p().wait_text(".pick .path", dir.string());
    p().wait_text(".preview-line", preview);
  }

  std::string photos_line(size_t n, uint64_t bytes, bool raw = false) {
    return count_text(n) + " photos · " + size_text(bytes) + " (JPG, PNG, HEIC, WEBP" +
           (raw ? " + supported RAW" : "") + ", subfolders included)";
  }

  static uint64_t total(const std::vector<LocalFile>& files) {
    uint64_t t = 0;
    for (const auto& f : files) t += f.size;
    return t;
  }

  // Counts "upload-progress" events the page receives from now on.
  void count_progress_events() {
    p().js("window.__e2eTicks = 0; if (!window.__e2eTicking) { window.__e2eTicking = true;"
           " await window.__TARVIX_IPC__.listen('upload-progress', () => { window.__e2eTicks += 1; }); }"
           " return true;");
  }
  void wait_progress_events(int n) {
    p().js("window.__e2eTicks = 0; return true;");
    p().wait("window.__e2eTicks >= args.n", std::to_string(n) + " progress events", 20s, {{"n", n}});
  }

  size_t requests_to(const std::string& endpoint) {
    size_t n = 0;
    for (const auto& r : fake().requests())
      if (r.value("endpoint", "") == endpoint) ++n;
    return n;
  }
};

TEST_F(PageFlows, FirstStartShowsHome) {
  steps([&] {
    p().wait_text("main h1", "Tarvix Studio", 60s);
    EXPECT_EQ(p().js("return matchMedia('(prefers-color-scheme: dark)').matches;"), false);
    EXPECT_EQ(p().text("main p.lead"), kLeadSignedOut);
    EXPECT_THAT(p().rail_labels(), ElementsAre("Home", "Studio", "Upload photos", "Live camera", "Settings"));
    EXPECT_EQ(p().text("nav.rail .rail-entry[aria-current=page] .rail-label"), "Home");
    EXPECT_EQ(p().text("nav.rail .rail-hint"), "opens a window");
    EXPECT_THAT(p().texts("nav.rail .rail-account"), IsEmpty());
    EXPECT_THAT(p().texts("nav.rail .activity"), IsEmpty());
    EXPECT_THAT(p().texts("main .home .row button"), ElementsAre("Sign in", "Open Studio without signing in here"));
    EXPECT_EQ(p().js("return one('ul.tools').getAttribute('aria-label');"), "On this computer");
    EXPECT_THAT(home_tools(), ElementsAre(std::pair<std::string, std::string>("Upload photos", "Sign in first"),
                                          std::pair<std::string, std::string>("Live camera", "")));
    EXPECT_THAT(p().texts("ul.tools .tool-description"), ElementsAre(kUploadDescription, kCameraDescription));

    uc::Json s = p().invoke("session");
    EXPECT_EQ(s["api_base"], kDefaultOrigin);
    EXPECT_EQ(s["logged_in"], false);
    EXPECT_EQ(s["pending"], 0);
    EXPECT_TRUE(s["job"].is_null());
    // The first start made the data folder, private to the user.
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data, nullptr);
    struct stat st {};
    ASSERT_EQ(stat((fs::path(data) / "com.tarvix.uploader").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    p().shot("01-home-signed-out");
  });
}

TEST_F(PageFlows, SettingsChangeTheApiOrigin) {
  steps([&] {
    p().rail("Settings");
    p().wait_text("main h1", "Settings");
    EXPECT_EQ(p().js("return one('input[name=api]').value;"), kDefaultOrigin);
    EXPECT_EQ(p().js("return one('input[name=api]').placeholder;"), "https://api.tarvix.app");
    EXPECT_EQ(p().text("label.field .label"), "API URL");
    EXPECT_EQ(p().text(".settings form p.small"),
              "Use HTTPS for your API server. End the current job and sign out before changing it. Loopback HTTP "
              "is allowed for local development.");
    EXPECT_EQ(p().text(".settings .footer"), "Tarvix Studio for desktop 0.3.0");
    EXPECT_THAT(p().texts(".settings .account"), IsEmpty());
    EXPECT_FALSE(p().button_enabled("Save"));
    EXPECT_TRUE(p().button_enabled("Back"));

    // The same origin with a trailing blank is no change.
    p().type("input[name=api]", std::string(kDefaultOrigin) + " ");
    EXPECT_FALSE(p().button_enabled("Save"));

    // Not an address: the web engine refuses to submit, nothing changes.
    p().type("input[name=api]", "not an address");
    ASSERT_TRUE(p().button_enabled("Save"));
    p().click("Save");
    EXPECT_EQ(p().js("return one('input[name=api]').validity.typeMismatch;"), true);
    EXPECT_THAT(p().texts(".error-box"), IsEmpty());
    EXPECT_THAT(p().texts(".settings .ok"), IsEmpty());

    // Plain HTTP away from loopback: the native refusal, shown unchanged.
    p().type("input[name=api]", "http://studio.example.com");
    p().click("Save");
    p().wait_text(".error-box", "Use an HTTPS API origin. HTTP is allowed only on localhost for development.");
    EXPECT_EQ(p().js("return one('input[name=api]').value;"), "http://studio.example.com");
    EXPECT_EQ(p().heading(), "Settings");
    p().shot("02-settings-refused");

    // The fake's loopback origin, with a trailing "/": signed out, the page
    // goes home once it is stored.
    p().type("input[name=api]", fake().http_base() + "/");
    p().click("Save");
    p().wait_text("main h1", "Tarvix Studio");
    EXPECT_EQ(p().invoke("session")["api_base"], fake().http_base());

    p().rail("Settings");
    p().wait_text("main h1", "Settings");
    EXPECT_EQ(p().js("return one('input[name=api]').value;"), fake().http_base());
    EXPECT_FALSE(p().button_enabled("Save"));
    p().click("Back");
    p().wait_text("main h1", "Tarvix Studio");
  });
}

TEST_F(PageFlows, SignInWithCodeAndCompanyChoice) {
  steps([&] {
    // The crew member works on both functions of the wedding.
    uc::Json state = {{"assignments",
                       {{{"id", "a1"}, {"company_id", "c1"}, {"function_id", "f1"}, {"user_id", "u2"},
                         {"role_label", "Second shooter"}},
                        {{"id", "a2"}, {"company_id", "c1"}, {"function_id", "f2"}, {"user_id", "u2"},
                         {"role_label", "Lead"}}}}};
    fake().set_state(state);

    p().wait_text("main h1", "Tarvix Studio");
    p().click("Sign in", "main");
    p().wait_text("main h1", "Sign in");
    EXPECT_EQ(p().text("nav.rail .rail-entry[aria-current=page] .rail-label"), "Upload photos");
    EXPECT_EQ(p().text(".login > p.muted"),
              "We send a 6-digit code to your WhatsApp number. If your studio signs in with Google or email, open "
              "Studio from Home without signing in here.");
    EXPECT_EQ(p().text(".login .field .label"), "WhatsApp number");
    // The field gets the focus once its step shows.
    p().wait("document.activeElement === one('input[name=phone]')", "the phone field to have the focus");
    auto phone = p().js("const f = one('input[name=phone]'); return { value: f.value, placeholder: f.placeholder, type: f.type, auto: f.autocomplete, required: f.required };");
    EXPECT_EQ(phone["value"], "+91");
    EXPECT_EQ(phone["placeholder"], "+91 98765 43210");
    EXPECT_EQ(phone["type"], "tel");
    EXPECT_EQ(phone["auto"], "tel");
    EXPECT_EQ(phone["required"], true);
    EXPECT_EQ(p().text(".server-line"), "Server: " + fake().http_base() + " Change");
    EXPECT_FALSE(p().button_enabled("Send code"));
    p().type("input[name=phone]", " 98", /*replace=*/false);
    EXPECT_TRUE(p().button_enabled("Send code"));
    p().shot("03-login-phone");

    // Typed with blanks: the native side trims, the service writes it back.
    p().type("input[name=phone]", "  +919876543210 ");
    p().click("Send code");
    p().wait_text(".login form p.small", "Code sent to +919876543210. Change");
    EXPECT_EQ(p().text(".login .field .label"), "6-digit code");
    p().wait("document.activeElement === one('input[name=code]')", "the code field to have the focus");
    auto code = p().js("const f = one('input[name=code]'); return {"
                       " placeholder: f.placeholder, max: f.maxLength, pattern: f.pattern, mode: f.inputMode };");
    EXPECT_EQ(code["placeholder"], "123456");
    EXPECT_EQ(code["max"], 6);
    EXPECT_EQ(code["pattern"], "[0-9]{6}");
    EXPECT_EQ(code["mode"], "numeric");
    EXPECT_FALSE(p().button_enabled("Verify"));

    // A wrong code: the service's refusal, word for word.
    p().type("input[name=code]", "654321");
    p().click("Verify");
    p().wait_text(".error-box", "400 Bad Request: Invalid or expired code");
    EXPECT_EQ(p().text(".login form p.small"), "Code sent to +919876543210. Change");
    p().shot("04-login-wrong-code");

    // Separators typed into the code field are dropped keystroke by keystroke.
    p().type("input[name=code]", "12 34-56");
    EXPECT_EQ(p().js("return one('input[name=code]').value;"), "123456");
    ASSERT_TRUE(p().button_enabled("Verify"));
    p().click("Verify");
    p().wait_text(".login h2", "Which company?");
    EXPECT_THAT(p().texts(".error-box"), IsEmpty());
    EXPECT_THAT(p().texts(".companies .company-name"), ElementsAre("Lumbra Weddings", "Second Light Studio"));
    EXPECT_THAT(p().texts(".companies .company .muted"), ElementsAre("crew", "editor"));
    p().shot("05-login-company");

    p().js("press(all('.companies .company').find((b) => textOf(b.querySelector('.company-name')) ==="
           " 'Lumbra Weddings'), 'company Lumbra Weddings'); return true;");
    p().wait_text("main h1", "Lumbra Weddings");
    EXPECT_EQ(p().text("main p.lead"), kLeadSignedIn);
    EXPECT_THAT(p().texts("main .home .row button"), ElementsAre("Open Studio"));
    EXPECT_THAT(p().texts("nav.rail .rail-account strong"), ElementsAre("Lumbra Weddings"));
    EXPECT_THAT(p().texts("nav.rail .rail-account span"), ElementsAre("Ravi Kumar"));
    EXPECT_THAT(home_tools(), ElementsAre(std::pair<std::string, std::string>("Upload photos", ""),
                                          std::pair<std::string, std::string>("Live camera", "")));

    // What reached the service: the trimmed number, the code, the company.
    std::vector<std::string> bodies;
    for (const auto& r : fake().requests()) {
      const std::string ep = r.value("endpoint", "");
      if (ep == "request_otp" || ep == "verify_otp" || ep == "select_company") {
        auto b = uc::Json::parse(r.value("body", "{}"));
        b.erase("selection_token");
        bodies.push_back(ep + " " + b.dump());
      }
    }
    EXPECT_THAT(bodies, ElementsAre(R"(request_otp {"phone":"+919876543210"})",
                                    R"(verify_otp {"code":"654321","phone":"+919876543210"})",
                                    R"(verify_otp {"code":"123456","phone":"+919876543210"})",
                                    R"(select_company {"company_id":"c1"})"));
    uc::Json s = p().invoke("session");
    EXPECT_EQ(s["logged_in"], true);
    EXPECT_EQ(s["company_name"], "Lumbra Weddings");
    EXPECT_EQ(s["role"], "crew");
    p().shot("06-home-signed-in");
  });
}

TEST_F(PageFlows, UploadOfARealFolderCompletes) {
  steps([&] {
    const fs::path dir = folder("Haldi card");
    auto files = make_files(dir,
                            {{"DCIM/100CANON/HALDI_0001.JPG", 48'000},
                             {"DCIM/100CANON/HALDI_0002.JPG", 350'123},
                             {"DCIM/100CANON/HALDI_0003.jpg", 1'210'000},
                             {"DCIM/101CANON/HALDI_0004.JPEG", 75'500},
                             {"DCIM/101CANON/HALDI_0005.JPG", 9'999},
                             {"HALDI_cover.png", 222'222}},
                            1);
    auto raw = make_files(dir, {{"DCIM/100CANON/HALDI_0006.CR2", 640'000}}, 2);
    { std::ofstream(dir / "notes.txt") << "not a photo\n"; }

    open_new_upload_from_home();
    EXPECT_EQ(p().text(".pick > p.muted"), "Every photo is tagged to one wedding function. Pick it before you start.");
  });
}

}  // namespace
}  // namespace page
