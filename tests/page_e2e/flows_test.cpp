// The user's flows through the real page, against the real native commands
// and the fake studio service. The flows run in this order and build on
// each other, as a person's day with the program does: first start, the
// API origin, sign-in, uploads, a watched folder, a camera, sign-out.
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>

#include "core/engine/engine.hpp"
#include "tests/page_e2e/world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace page {
namespace {

// The origin the session reports before anything is saved. FirstStartShowsHome compares `api_base`
// with it, and SettingsChangeTheApiOrigin expects it in the field and as the placeholder, so both
// checks assume no origin was stored before the run.
constexpr const char* kDefaultOrigin = "https://api.tarvix.app";
// Compared word for word with the Home lead while signed out, both at first start and after
// sign-out, so any change to the page's copy must be made here too.
constexpr const char* kLeadSignedOut =
    "Sign in once and Studio opens already signed in. The tools below work with the files on this computer.";
// The Home lead once signed in. It differs from the signed-out lead only in its first sentence, so
// a mix-up between the two states shows up as an exact-text mismatch.
constexpr const char* kLeadSignedIn =
    "Studio opens in its own window, already signed in. The tools below work with the files on this computer.";
// The tool descriptions are matched in Home list order by FirstStartShowsHome; a reworded
// description on the page fails that single ElementsAre check.
constexpr const char* kUploadDescription =
    "From a card or a folder, into a wedding function. If the connection drops, it carries on from where it "
    "stopped.";
constexpr const char* kCameraDescription =
    "Photos reach the gallery while you shoot. Pair this computer with a code from the wedding in Studio.";
constexpr const char* kBackupDescription =
    "Copies a memory card to one or two drives, then reads every copy back to prove it matches the card.";
constexpr const char* kRawsDescription =
    "Copies the RAW files behind the client\u2019s picks into one folder, or marks them with stars for Lightroom.";
constexpr const char* kFootageDescription =
    "Sorts raw footage by function, lines the cameras up by sound, and writes a project for Premiere Pro or DaVinci "
    "Resolve.";
constexpr const char* kLookDescription =
    "Writes graded copies of clips through a .cube LUT, ready for teasers. The originals are not changed.";
// The stop question is waited for by exact text before `answer_confirm`, so the flows only answer
// once this very dialog is showing.
constexpr const char* kStopUploading = "Stop uploading and drop the remaining queue? Files on disk are not touched.";
// The watching job's stop question differs from the upload one only in its first word, which tells
// the two job kinds apart.
constexpr const char* kStopWatching = "Stop watching and drop the remaining queue? Files on disk are not touched.";
// Shown only while uploads are pending: KeyboardSignInAndSettings signs out with nothing pending
// and expects no question at all.
constexpr const char* kSignOutQuestion =
    "There are uploads still pending. Sign out and clear this computer\u2019s queue? Source photos and uploaded "
    "photos are kept.";
// The inline card question of the live camera screen; unlike the stop questions it is read from
// `.confirm-card p`, not from the modal.
constexpr const char* kDisconnectQuestion =
    "Disconnect and clear this computer\u2019s pending queue? Local photos and uploaded photos are kept. End the "
    "session in Tarvix to revoke its access.";
// Shown in the connection box while heartbeats fail; the camera flow waits for it after adding the
// heartbeat fault and expects no error box once the fault is cleared.
constexpr const char* kConnectionInterrupted =
    "Connection interrupted. The queue is kept on this computer; retry failed files when online.";
// Nineteen characters counting the hyphens, so it fits the pairing field's 16 to 32 length. The
// camera flow registers it at the fake for function f1 before pairing.
constexpr const char* kPairingCode = "E2E1-CAME-RA00-0001";
// The upload engine's workers, as the app runs it: PUTs in flight at most.
const int kEngineWorkers = static_cast<int>(uc::EngineConfig{}.workers);

// Holds no state of its own: every helper reaches through `world()`, so the page, the fake service
// and the photos folder persist from one TEST_F to the next, and each flow starts where the
// previous one left the app.
class PageFlows : public ::testing::Test {
 protected:
  // Dereferences the shared page without a check; a flow that runs without a page built crashes
  // here instead of failing cleanly.
  Page& p() { return *world().page; }
  fake::FakeStudio& fake() { return *world().fake; }
  // Only builds the path under the shared photos root. `make_files` or `fs::create_directories`
  // make the folder on disk.
  fs::path folder(const std::string& name) { return world().photos / name; }

  // Texts of the four count columns of the progress screen, by label.
  std::map<std::string, std::string> progress_counts() {
    // Keys the object by the count label, so the map reads, for example,
    // {"Done":"6","Failed":"0","In flight":"0","Queued":"0"}. Two columns with the same label
    // would collapse into one entry.
    auto v = p().js(
        "const out = {}; for (const d of all('.counts > div')) out[textOf(d.querySelector('.count-label'))] ="
        " textOf(d.querySelector('.count')); return out;");
    return v.get<std::map<std::string, std::string>>();
  }
  // The details list of the progress screen: label -> value.
  std::map<std::string, std::string> progress_details() {
    // Pairs each `dt` with the element right after it, so it relies on the details list
    // alternating term and value.
    auto v = p().js(
        "const out = {}; for (const dt of all('dl.details dt')) out[textOf(dt)] = textOf(dt.nextElementSibling);"
        "return out;");
    return v.get<std::map<std::string, std::string>>();
  }
  using Options = std::vector<std::pair<std::string, std::string>>;
  // The options of the n-th drop-down: value and text.
  Options options(int n) {
    // `n` indexes the page's `.dropdown` elements: 0 is the wedding list and 1 is the function
    // list, the two that `wait_for_pick` waits for. The value is the option's `data-value` and the
    // text is what the user reads.
    auto v = p().js("return Array.from(all('.dropdown')[args.n].querySelectorAll('[role=option]'))"
                    ".map((o) => [o.dataset.value, textOf(o)]);",
                    {{"n", n}});
    return v.get<Options>();
  }
  // Button texts in DOM order, so ElementsAre checks both which actions show and the order they
  // are in.
  std::vector<std::string> action_buttons() { return p().texts(".progress .row.actions button"); }

  // The tools of the Home list: name -> state text ("" when none).
  std::vector<std::pair<std::string, std::string>> home_tools() {
    // Pairs are kept in DOM order, which lets flows index the list, as in `home_tools()[1]` for
    // the upload tool while signed in with all tools shown.
    auto v = p().js(
        "return all('ul.tools .tool').map((t) => [textOf(t.querySelector('.tool-name')),"
        " textOf(t.querySelector('.tool-state'))]);");
    return v.get<std::vector<std::pair<std::string, std::string>>>();
  }

  // Opens the New upload screen from the Home tool list and waits for the list.
  void open_new_upload_from_home() {
    // Goes Home first and waits for the signed-in heading, so the tool list is the signed-in one
    // before the tool is pressed.
    p().rail("Home");
    p().wait_text("main h1", "Lumbra Weddings");
    // Finds the tool by its name rather than its position, because the list loses entries while a
    // folder is watched or a camera is paired.
    p().js("press(all('ul.tools .tool').find((t) => textOf(t.querySelector('.tool-name')) === 'Upload photos'),"
           "'tool Upload photos'); return true;");
    wait_for_pick();
  }
  // Opens New upload through the rail; from a finished job by its "New upload".
  void open_new_upload() {
    // The rail entry opens whichever upload screen fits the current job. A job that is still
    // running shows none of the three headings, so this wait fails after 30s.
    p().rail("Upload photos");
    p().wait("['New upload', 'All uploaded', 'Finished with failures'].includes(textOf(one('main h1')))",
             "the upload screen", 30s);
    // From a finished job only the "New upload" button leads to the pick screen; on an empty queue
    // the screen is already there.
    if (p().heading() != "New upload") p().click("New upload");
    wait_for_pick();
  }
  void wait_for_pick() {
    // The heading can come before the wedding list has loaded, so the second wait also requires
    // both drop-downs and at least one function option.
    p().wait_text("main h1", "New upload");
    p().wait("all('.dropdown').length === 2 && all('.dropdown')[1].querySelectorAll('[role=option]').length > 0",
             "the wedding list");
  }

  // On New upload: choose `dir` in the folder dialog and wait for its preview.
  void choose_folder(const fs::path& dir, const std::string& preview) {
    // The folder dialog is answered outside the page. The path shows first, and the preview line
    // follows once the folder has been scanned, so both are awaited before the caller reads either
    // one.
    p().click("Choose…");
    p().answer_folder_dialog(kUploadDialog, dir);
    p().wait_text(".pick .path", dir.string());
    p().wait_text(".preview-line", preview);
  }

  std::string photos_line(size_t n, uint64_t bytes, bool raw = false) {
    // For example, the six photos of the first upload, 48,000 + 350,123 + 1,210,000 + 75,500 +
    // 9,999 + 222,222 = 1,915,844 bytes, give `count_text(6) + " photos · " + size_text(1915844) +
    // " (JPG, PNG, HEIC, WEBP, subfolders included)"`. With `raw`, " + supported RAW" comes before
    // the subfolder note.
    return count_text(n) + " photos · " + size_text(bytes) + " (JPG, PNG, HEIC, WEBP" +
           (raw ? " + supported RAW" : "") + ", subfolders included)";
  }

  static uint64_t total(const std::vector<LocalFile>& files) {
    // Sums in 64 bits, so large test folders do not wrap.
    uint64_t t = 0;
    for (const auto& f : files) t += f.size;
    return t;
  }

  // Counts "upload-progress" events the page receives from now on.
  void count_progress_events() {
    // The listener is added only once per page, guarded by the `__e2eTicking` flag, so calling
    // this again does not stack listeners; every call resets the counter to zero.
    p().js("window.__e2eTicks = 0; if (!window.__e2eTicking) { window.__e2eTicking = true;"
           " await window.__TARVIX_IPC__.listen('upload-progress', () => { window.__e2eTicks += 1; }); }"
           " return true;");
  }
  void wait_progress_events(int n) {
    // Resetting first means the wait counts only events that arrive after this call, which lets
    // PauseAndResume take two separate windows of events back to back.
    p().js("window.__e2eTicks = 0; return true;");
    p().wait("window.__e2eTicks >= args.n", std::to_string(n) + " progress events", 20s, {{"n", n}});
  }

  // The fake's request log covers the whole run, so counts grow across flows. A caller either
  // compares two readings or relies on no earlier flow having used that endpoint.
  size_t requests_to(const std::string& endpoint) {
    size_t n = 0;
    for (const auto& r : fake().requests())
      if (r.value("endpoint", "") == endpoint) ++n;
    return n;
  }
};

// Must run first: it expects the default origin, no sign-in, no pending queue and a freshly made
// data folder.
TEST_F(PageFlows, FirstStartShowsHome) {
  steps([&] {
    p().wait_text("main h1", "Tarvix Studio", 60s);
    // The screenshots and the page are expected in the light scheme; a test environment that
    // prefers dark fails here.
    EXPECT_EQ(p().js("return matchMedia('(prefers-color-scheme: dark)').matches;"), false);
    EXPECT_EQ(p().text("main p.lead"), kLeadSignedOut);
    EXPECT_THAT(p().rail_labels(), ElementsAre("Home", "Studio", "Back up a card", "Upload photos", "Live camera", "Collect RAWs",
                                                "Sort video", "Video look", "Settings"));
    EXPECT_EQ(p().text("nav.rail .rail-entry[aria-current=page] .rail-label"), "Home");
    EXPECT_EQ(p().text("nav.rail .rail-hint"), "opens a window");
    EXPECT_THAT(p().texts("nav.rail .rail-account"), IsEmpty());
    EXPECT_THAT(p().texts("nav.rail .activity"), IsEmpty());
    EXPECT_THAT(p().texts("main .home .row button"), ElementsAre("Sign in", "Open Studio without signing in here"));
    EXPECT_EQ(p().js("return one('ul.tools').getAttribute('aria-label');"), "On this computer");
    using Tool = std::pair<std::string, std::string>;
    EXPECT_THAT(home_tools(), ElementsAre(Tool("Back up a card", ""), Tool("Upload photos", "Sign in first"),
                                          Tool("Live camera", ""), Tool("Collect selected RAWs", ""),
                                          Tool("Sort video", ""), Tool("Apply a look to video", "")));
    EXPECT_THAT(p().texts("ul.tools .tool-description"),
                ElementsAre(kBackupDescription, kUploadDescription, kCameraDescription, kRawsDescription,
                            kFootageDescription, kLookDescription));

    // Reads the native session directly, so the page and the native state are checked against each
    // other.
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

// Leaves the stored origin pointing at the fake's loopback address; every later flow talks to the
// fake only because of this.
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
    // The listener is added in the capture phase, so it counts any submit event even if the page's
    // own handler stops it; zero therefore means the browser's URL validation blocked the submit
    // itself.
    p().js("window.__e2eSubmits = 0; one('.settings form').addEventListener('submit', () => window.__e2eSubmits++,"
           " { capture: true }); return true;");
    p().click("Save");
    EXPECT_EQ(p().js("return window.__e2eSubmits;"), 0) << "the form was submitted";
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
    // The trailing "/" typed above is dropped when the origin is stored: `api_base` equals
    // `http_base()` without it.
    EXPECT_EQ(p().invoke("session")["api_base"], fake().http_base());

    // Reopening Settings shows the stored value. Since the field then equals it, Save stays
    // disabled.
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
    // Seeds the fake with two assignments of user u2 in company c1, one on each function.
    fake().set_state(state);

    p().wait_text("main h1", "Tarvix Studio");
    // Scoped to `main`, so only the Home button is matched. The rail then highlights "Upload
    // photos" while the sign-in screen is shown.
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
    // With replace off the text is appended to the prefilled "+91". Save being disabled before
    // proves the prefix alone does not count as a number.
    p().type("input[name=phone]", " 98", /*replace=*/false);
    EXPECT_TRUE(p().button_enabled("Send code"));
    p().shot("03-login-phone");

    // "Change" on the server line leads to Settings; back on Sign in the
    // screen starts again at the phone step with "+91".
    p().click("Change", ".server-line");
    p().wait_text("main h1", "Settings");
    p().rail("Upload photos");
    p().wait_text("main h1", "Sign in");
    EXPECT_EQ(p().js("return one('input[name=phone]').value;"), "+91");

    // Typed with blanks: the native side trims, the service writes it back.
    p().type("input[name=phone]", "  +919876543210 ");
    p().click("Send code");
    p().wait_text(".login form p.small", "Code sent to +919876543210. Change");
    // "Change" goes back to the number as the service wrote it; the code
    // typed so far stays.
    p().wait("document.activeElement === one('input[name=code]')", "the code field to have the focus");
    // Two digits typed before going back: after the code is sent again, "12" is still there, so
    // going back to the number keeps the code step's input.
    p().type("input[name=code]", "12");
    p().click("Change", ".login form");
    p().wait("one('input[name=phone]')", "the phone step again");
    EXPECT_EQ(p().js("return one('input[name=phone]').value;"), "+919876543210");
    p().click("Send code");
    p().wait_text(".login form p.small", "Code sent to +919876543210. Change");
    EXPECT_EQ(p().js("return one('input[name=code]').value;"), "12");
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
    // Two companies are offered, with their roles shown in the same order as their names.
    EXPECT_THAT(p().texts(".companies .company-name"), ElementsAre("Lumbra Weddings", "Second Light Studio"));
    EXPECT_THAT(p().texts(".companies .company .muted"), ElementsAre("crew", "editor"));
    p().shot("05-login-company");

    // Presses the company by its name, so the choice does not depend on the order of the list.
    p().js("press(all('.companies .company').find((b) => textOf(b.querySelector('.company-name')) ==="
           " 'Lumbra Weddings'), 'company Lumbra Weddings'); return true;");
    p().wait_text("main h1", "Lumbra Weddings");
    EXPECT_EQ(p().text("main p.lead"), kLeadSignedIn);
    EXPECT_THAT(p().texts("main .home .row button"), ElementsAre("Open Studio"));
    EXPECT_THAT(p().texts("nav.rail .rail-account strong"), ElementsAre("Lumbra Weddings"));
    EXPECT_THAT(p().texts("nav.rail .rail-account span"), ElementsAre("Ravi Kumar"));
    using Tool = std::pair<std::string, std::string>;
    EXPECT_THAT(home_tools(), ElementsAre(Tool("Back up a card", ""), Tool("Upload photos", ""), Tool("Live camera", ""),
                                          Tool("Collect selected RAWs", ""), Tool("Sort video", ""),
                                          Tool("Apply a look to video", "")));

    // What reached the service: the trimmed number, the code, the company.
    std::vector<std::string> bodies;
    // Keeps only the sign-in endpoints. `selection_token` is erased because its value is not
    // predictable, and `dump()` writes keys in sorted order, which is why "code" comes before
    // "phone" in the expected bodies.
    for (const auto& r : fake().requests()) {
      const std::string ep = r.value("endpoint", "");
      if (ep == "request_otp" || ep == "verify_otp" || ep == "select_company") {
        auto b = uc::Json::parse(r.value("body", "{}"));
        b.erase("selection_token");
        bodies.push_back(ep + " " + b.dump());
      }
    }
    // Two request_otp entries, because "Change" followed by "Send code" asks for a code again; the
    // two verify_otp entries are the wrong code and then the right one.
    EXPECT_THAT(bodies, ElementsAre(R"(request_otp {"phone":"+919876543210"})",
                                    R"(request_otp {"phone":"+919876543210"})",
                                    R"(verify_otp {"code":"654321","phone":"+919876543210"})",
                                    R"(verify_otp {"code":"123456","phone":"+919876543210"})",
                                    R"(select_company {"company_id":"c1"})"));
    // The native session agrees with the page: signed in, with the chosen company and its role.
    uc::Json s = p().invoke("session");
    EXPECT_EQ(s["logged_in"], true);
    EXPECT_EQ(s["company_name"], "Lumbra Weddings");
    EXPECT_EQ(s["role"], "crew");
    p().shot("06-home-signed-in");
  });
}

TEST_F(PageFlows, UploadOfARealFolderCompletes) {
  steps([&] {
    // A card layout with two subfolders. Lower-case and `.JPEG` extensions and a PNG at the root
    // all count as photos; the CR2 counts only with RAW files on, and the text file never counts.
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

    // The service fails the list once: the error with "Retry", no drop-downs.
    fake().add_fault({{"endpoint", "weddings"}, {"status", 503}, {"body", {{"detail", "Down for maintenance"}}}});
    p().rail("Home");
    p().wait_text("main h1", "Lumbra Weddings");
    p().js("press(all('ul.tools .tool').find((t) => textOf(t.querySelector('.tool-name')) === 'Upload photos'),"
           "'tool Upload photos'); return true;");
    p().wait_text(".pick .error-box", "list weddings: 503 Service Unavailable: Down for maintenance Retry", 30s);
    EXPECT_THAT(p().texts(".pick .dropdown"), IsEmpty());
    p().shot("07-pick-list-failed");
    p().click("Retry", ".pick .error-box");
    wait_for_pick();
    EXPECT_THAT(p().texts(".error-box"), IsEmpty());

    // A card of RAW files only: nothing to upload unless RAW files are included.
    const fs::path raw_only = folder("RAW card");
    // Two RAW files of 51,000 and 52,000 bytes: with RAW on, the preview reads 2 photos and
    // 103,000 bytes.
    make_files(raw_only, {{"RAW_0001.NEF", 51'000}, {"RAW_0002.NEF", 52'000}}, 11);
    choose_folder(raw_only, "No JPG/PNG/HEIC/WEBP files in this folder. Enable RAW to include camera originals.");
    EXPECT_EQ(p().js("return one('.preview-line').classList.contains('warn');"), true);
    EXPECT_FALSE(p().button_enabled("Start uploading to Mehendi"));
    p().shot("07-pick-raw-only");
    p().check("Include camera RAW files", true);
    p().wait_text(".preview-line", photos_line(2, 103'000, true));
    EXPECT_EQ(p().js("return one('.preview-line').classList.contains('warn');"), false);
    EXPECT_TRUE(p().button_enabled("Start uploading to Mehendi"));
    // RAW is turned off again, and the pick screen is reopened from Home so the following checks
    // see it fresh: no folder chosen and the first function selected.
    p().check("Include camera RAW files", false);
    p().rail("Home");
    open_new_upload_from_home();
    EXPECT_EQ(p().text(".pick > p.muted"), "Every photo is tagged to one wedding function. Pick it before you start.");
    EXPECT_THAT(p().texts(".pick .field .label"), ElementsAre("Wedding", "Function", "Folder or memory card"));
    // A single wedding; its functions come in the wedding's order, not the alphabet, and the first
    // one is selected by default, which names the start button after it.
    EXPECT_EQ(options(0), (Options{{"w1", "Asha & Vikram — Asha & Vikram"}}));
    // Functions in their wedding's order, with date and photo count.
    EXPECT_EQ(options(1),
              (Options{{"f2", "Mehendi · 28 Feb 2025 · 12 photos"}, {"f1", "Haldi · 1 Mar 2025"}}));
    EXPECT_EQ(p().js("return all('.dropdown-button')[1].value;"), "f2");
    EXPECT_EQ(p().text(".pick .folder"), "Nothing chosen");
    EXPECT_THAT(p().texts(".pick label.check"),
                ElementsAre("Watch a Lightroom Classic export folder", "Include camera RAW files"));
    EXPECT_FALSE(p().button_enabled("Start uploading to Mehendi"));

    // Choosing f1 in the second drop-down renames the start button, so the wait for the new name
    // confirms the choice reached the page.
    p().select(".dropdown", "f1", 1);
    p().wait("buttonIn('Start uploading to Haldi', 'main')", "the start button to name Haldi");
    EXPECT_FALSE(p().button_enabled("Start uploading to Haldi"));
    p().shot("07-pick-nothing-chosen");

    choose_folder(dir, photos_line(files.size(), total(files)));
    EXPECT_EQ(p().js("return one('.preview-line').classList.contains('warn');"), false);
    // RAW files count only when asked for.
    p().check("Include camera RAW files", true);
    // One more photo and 640,000 more bytes: 7 photos and 2,555,844 bytes with RAW on.
    p().wait_text(".preview-line", photos_line(files.size() + 1, total(files) + raw[0].size, true));
    p().check("Include camera RAW files", false);
    p().wait_text(".preview-line", photos_line(files.size(), total(files)));
    EXPECT_EQ(p().text(".pick .path"), dir.string());
    EXPECT_EQ(p().js("return one('.pick .path').title;"), dir.string());
    ASSERT_TRUE(p().button_enabled("Start uploading to Haldi"));
    p().shot("08-pick-ready", false, "", ".pick .actions-bar button");

    p().click("Start uploading to Haldi");
    // Up to 60s for the whole folder; the heading changes only once the job is done.
    p().wait_text("main h1", "All uploaded", 60s);
    EXPECT_EQ(p().text(".progress .header-row p.small"), "Asha & Vikram · Haldi");
    EXPECT_EQ(p().text(".progress .percent"), "100%");
    auto bar = p().js("const b = one('.progress .bar'); return { done: b.classList.contains('bar-done'),"
                      " now: b.getAttribute('aria-valuenow'), width: b.firstElementChild.style.width };");
    EXPECT_EQ(bar["done"], true);
    EXPECT_EQ(bar["now"], "100");
    EXPECT_EQ(bar["width"], "100%");
    using Map = std::map<std::string, std::string>;
    // Every file done and nothing in flight, queued or failed.
    EXPECT_EQ(progress_counts(), (Map{{"Done", count_text(files.size())}, {"In flight", "0"}, {"Queued", "0"},
                                      {"Failed", "0"}}));
    const std::string t = size_text(total(files));
    // Speed, ETA and Current show "—" once nothing is moving; Transferred shows the total on both
    // sides.
    EXPECT_EQ(progress_details(), (Map{{"Transferred", t + " of " + t}, {"Speed", "—"}, {"ETA", "—"},
                                       {"Current", "—"}, {"Folder", dir.string()}}));
    EXPECT_THAT(action_buttons(), ElementsAre("New upload"));
    EXPECT_THAT(p().texts(".error-box"), IsEmpty());
    // The activity line follows the next progress event, which may come a
    // tick after the screen's own answer.
    p().wait("all('nav.rail .activity').length === 0", "the activity line to go once every file is uploaded");
    expect_received(files, "f1");
    // Only the photos went: not the RAW file, not the notes.
    EXPECT_EQ(requests_to("put"), files.size());
    p().shot("09-progress-all-uploaded");
  });
}

TEST_F(PageFlows, PauseAndResume) {
  steps([&] {
    const fs::path dir = folder("Mehendi export");
    std::vector<std::pair<std::string, uint64_t>> list;
    // Twelve files from 157,919 to 245,028 bytes, in steps of 7,919, so every file has its own
    // size.
    for (int i = 1; i <= 12; ++i) list.emplace_back("MEH_" + std::to_string(100 + i) + ".jpg", 150'000 + i * 7'919);
    auto files = make_files(dir, list, 3);

    // From the finished job: "New upload" offers the same wedding, function and folder.
    open_new_upload();
    p().wait("one('.preview-line')", "the preview of the last folder");
    EXPECT_EQ(p().text(".pick .path"), (world().photos / "Haldi card").string());
    EXPECT_EQ(p().js("return all('.dropdown-button')[1].value;"), "f1");

    // The service holds every PUT until the flow lets them go, so the job is
    // still uploading when it is paused, however long the steps before take.
    fake().hold("put");
    choose_folder(dir, photos_line(files.size(), total(files)));
    p().click("Start uploading to Haldi");
    p().wait_text("main h1", "Uploading", 30s);
    // The second count column is "In flight"; at least one file must be moving before the workers
    // are counted.
    p().wait("Number(textOf(all('.counts .count')[1])) > 0", "files in flight");
    // Each of the engine's workers holds a PUT: none is between two files
    // when the pause comes.
    p().wait_for([&] { return fake().held("put") == kEngineWorkers; },
                 std::to_string(kEngineWorkers) + " PUTs held at the service", 30s);
    EXPECT_THAT(action_buttons(), ElementsAre("Pause", "Stop"));
    p().shot("10-progress-uploading", false, "", ".progress .actions-bar button");

    p().click("Pause");
    p().wait_text("main h1", "Paused");
    EXPECT_THAT(action_buttons(), ElementsAre("Resume", "Stop"));
    // Paused, "Resume" becomes the primary button, in the place "Pause" had.
    EXPECT_EQ(p().js("return one('.row.actions .btn-primary') === buttonIn('Resume', 'main');"), true);
    auto details = progress_details();
    EXPECT_EQ(details["Speed"], "—");
    EXPECT_EQ(details["ETA"], "—");

    // The PUTs running at the pause end; while paused no new file starts:
    // the PUTs the service saw stay the same across several progress events.
    fake().release_holds();
    p().wait_for([&] { return p().invoke("stats")["uploading"] == 0; }, "the PUTs running at the pause to end");
    count_progress_events();
    wait_progress_events(3);
    // Snapshot taken between two windows of progress events. Events keep coming while paused, so
    // an unchanged PUT count across four more of them shows no file started.
    const size_t puts_paused = requests_to("put");
    wait_progress_events(4);
    EXPECT_EQ(requests_to("put"), puts_paused);
    const uc::Json stats = p().invoke("stats");
    EXPECT_EQ(stats["paused"], true);
    EXPECT_GT(stats["queued"].get<int>(), 0);
    // Fewer files finished than the folder holds, which proves the pause left work queued rather
    // than the job simply finishing.
    EXPECT_LT(stats["completed"].get<int>() + stats["uploaded"].get<int>(), static_cast<int>(files.size()));
    p().shot("11-progress-paused");

    // Home meanwhile: the activity line in the rail and on Home, the upload tool in progress.
    p().rail("Home");
    p().wait_text("main h1", "Lumbra Weddings");
    // Built from the same stats snapshot as the checks above; for example completed 3 of total 12
    // gives "Upload paused: 3 of 12". A file finishing after the snapshot would change the
    // expected text.
    const std::string line = "Upload paused: " + std::to_string(stats["completed"].get<int>()) + " of " +
                             std::to_string(stats["total"].get<int>());
    p().wait_text("nav.rail .activity-text", line);
    EXPECT_EQ(p().text("main .home p.small[role=status]"), line);
    // Index 1 is the upload tool in the full signed-in tool list.
    EXPECT_EQ(home_tools()[1], (std::pair<std::string, std::string>("Upload photos", "In progress")));
    p().shot("12-home-activity");

    // The activity line leads back to the job.
    p().js("press(one('nav.rail button.activity'), 'activity line'); return true;");
    p().wait_text("main h1", "Paused");
    // The holds were released earlier, so the remaining PUTs go through and the job completes.
    p().click("Resume");
    p().wait_text("main h1", "All uploaded", 60s);
    EXPECT_EQ(progress_counts()["Done"], count_text(files.size()));
    expect_received(files, "f1");
  });
}

TEST_F(PageFlows, FailedFileIsRetried) {
  steps([&] {
    const fs::path dir = folder("Sangeet");
    auto files = make_files(dir,
                            {{"SANGEET_01.JPG", 90'001}, {"SANGEET_02.JPG", 120'002}, {"SANGEET_03.JPG", 60'003},
                             {"SANGEET_04.JPG", 33'004}},
                            4);
    open_new_upload();
    // The service refuses the first PUT for good.
    fake().add_fault({{"endpoint", "put"}, {"status", 403}, {"body", "Request has expired"},
                      {"content_type", "text/plain"}});
    choose_folder(dir, photos_line(files.size(), total(files)));
    p().click("Start uploading to Haldi");
    p().wait_text("main h1", "Finished with failures", 60s);
    using Map = std::map<std::string, std::string>;
    // Three done and one failed, and the Failed column, the fourth, is marked bad.
    EXPECT_EQ(progress_counts(), (Map{{"Done", "3"}, {"In flight", "0"}, {"Queued", "0"}, {"Failed", "1"}}));
    EXPECT_EQ(p().js("return all('.counts .count')[3].classList.contains('bad');"), true);
    p().wait_text(".failed-card h2", "Failed (1)");
    // The refused file is looked up through `failed_list`, because which file's PUT comes first
    // depends on the workers.
    auto failed = p().invoke("failed_list");
    ASSERT_EQ(failed.size(), 1u);
    const std::string name = failed[0]["filename"];
    const LocalFile* bad = nullptr;
    for (const auto& f : files)
      if (f.path.filename() == name) bad = &f;
    ASSERT_NE(bad, nullptr) << name;
    // One attempt: a 403 is not retried on its own, it waits for the user.
    EXPECT_EQ(p().text(".failed-list li > div:first-child"),
              name + " · " + size_text(bad->size) + " · 1 attempt(s)");
    EXPECT_EQ(p().js("return one('.failed-list strong').title;"), bad->path.string());
    EXPECT_EQ(p().text(".failed-list .failure-reason"), "upload: 403 Forbidden: Request has expired");
    EXPECT_THAT(action_buttons(), ElementsAre("New upload", "Stop"));
    p().shot("13-progress-failed", false, "", ".progress .actions-bar button, .failed-card .header-row button");

    // Scoped to the failed card. The fault was used up on the first PUT, so the retry goes through
    // and all four files end done.
    p().click("Retry all", ".failed-card");
    p().wait_text("main h1", "All uploaded", 60s);
    p().wait("!one('.failed-card')", "the failed card to go");
    EXPECT_EQ(progress_counts()["Done"], "4");
    expect_received(files, "f1");
  });
}

TEST_F(PageFlows, StopAnsweredNoThenYes) {
  steps([&] {
    const fs::path dir = folder("Reception");
    std::vector<std::pair<std::string, uint64_t>> list;
    for (int i = 1; i <= 9; ++i) list.emplace_back("RECEPTION_" + std::to_string(i) + ".JPG", 80'000 + i);
    auto files = make_files(dir, list, 5);
    open_new_upload();
    // Held PUTs: the job is still uploading at both answers to the question.
    fake().hold("put");
    choose_folder(dir, photos_line(files.size(), total(files)));
    p().click("Start uploading to Haldi");
    p().wait_text("main h1", "Uploading", 30s);

    p().click("Stop");
    p().wait_text(".modal #confirm-question", kStopUploading);
    EXPECT_THAT(p().texts(".modal button"), ElementsAre("No", "Yes"));
    // Dropping the queue is the dangerous answer: the safe one is the
    // default and has the focus.
    EXPECT_EQ(p().js("return [one('.modal .btn-primary'), one('.modal .btn-danger')].map(textOf);"),
              uc::Json::parse(R"(["No", "Yes"])"));
    EXPECT_FOCUS(p(), "button No");
    // The question is modal: the page behind it cannot be clicked.
    EXPECT_THROW(p().click("Pause"), StepFailed);
    p().shot("14-progress-stop-question", false, "", ".modal button");
    // "No" keeps the job: the session still has it and a pending queue.
    p().answer_confirm(false);
    EXPECT_EQ(p().heading(), "Uploading");
    uc::Json s = p().invoke("session");
    EXPECT_GT(s["pending"].get<int>(), 0);
    EXPECT_FALSE(s["job"].is_null());

    p().click("Stop");
    p().wait_text(".modal #confirm-question", kStopUploading);
    // "Yes" drops the job; the held PUTs are released only afterwards, when no job is left to take
    // them.
    p().answer_confirm(true);
    p().wait_text("main h1", "New upload");
    fake().release_holds();
    s = p().invoke("session");
    EXPECT_EQ(s["pending"], 0);
    EXPECT_TRUE(s["job"].is_null());
    // The engine's stats agree that nothing is queued.
    EXPECT_EQ(p().invoke("stats")["total"], 0);
    // With the job gone, New upload starts from nothing.
    EXPECT_EQ(p().text(".pick .folder"), "Nothing chosen");
    // Files on disk are not touched.
    for (const auto& f : files) EXPECT_EQ(fs::file_size(f.path), f.size) << f.path;
  });
}

// A wedding of a 120-character title with a 56-character function, among
// 40 more, and a folder of a 303-character path: nothing runs sideways,
// the drop-down stays usable from the keyboard, the folder keeps its name
// in sight, and the main actions stay in reach.
constexpr const char* kActiveInView =
    "const l = one('.dropdown-list'), o = one('.dropdown-option.is-active');"
    "const a = l.getBoundingClientRect(), b = o.getBoundingClientRect();"
    "return b.top >= a.top - 1 && b.bottom <= a.bottom + 1;";

TEST_F(PageFlows, LongNamesStayInsideThePane) {
  steps([&] {
    // Guards on the test data lengths, so the layout checks below measure the sizes the flow is
    // about.
    ASSERT_EQ(std::string(kLongTitle).size(), 120u);
    ASSERT_EQ(std::string(kLongFunction).size(), 56u);
    const LongWeddings long_weddings;
    const fs::path dir = long_folder("Card 07 Sangeet", 12);
    // A 303-character path, built by `long_folder` from the folder name and the number 12.
    ASSERT_EQ(dir.string().size(), 303u);

    // New upload built afresh, so it lists the weddings as they are now.
    p().rail("Home");
    p().wait_text("main h1", "Lumbra Weddings");
    open_new_upload();
    // Forty-two weddings: the first one, the long title, and forty more.
    EXPECT_EQ(options(0).size(), 42u);
    // The keyboard alone: Tab from the heading to the wedding drop-down,
    // open it, type the start of the long title, choose it.
    EXPECT_FOCUS(p(), "h1 New upload");
    // After navigation the focus is on the heading, so one Tab reaches the wedding drop-down.
    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "button Asha & Vikram — Asha & Vikram");
    // Down opens the list and moves the focus into it.
    p().key(GDK_KEY_Down);
    EXPECT_FOCUS(p(), "listbox");
    // The open list stays inside the window and scrolls.
    auto list = p().js("const l = one('.dropdown-list'); const r = l.getBoundingClientRect();"
                       "return { inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,"
                       " scrolls: l.scrollHeight > l.clientHeight };");
    EXPECT_EQ(list["inside"], true);
    EXPECT_EQ(list["scrolls"], true);
    p().shot("25-pick-wedding-list-open");
    // Type-ahead: the two letters move the active option to the long title's entry, which the next
    // check reads by its full text.
    p().key(GDK_KEY_G);
    p().key(GDK_KEY_r);
    EXPECT_EQ(p().js("return textOf(one('.dropdown-option.is-active'));"),
              std::string(kLongTitle) + " — Aanya & Siddharth");
    // The active option is scrolled into the list's view.
    EXPECT_EQ(p().js(kActiveInView), true);
    // Return chooses the wedding and closes the list. The function drop-down then shows that
    // wedding's one function, with its count in the page's digit grouping (1,23,456 for 123456).
    p().key(GDK_KEY_Return);
    EXPECT_EQ(p().js("return all('.dropdown-button')[0].value;"), kLongWeddingId);
    EXPECT_EQ(p().js("return all('.dropdown-button')[1].value;"), kLongFunctionId);
    EXPECT_FOCUS(p(), "button " + std::string(kLongTitle) + " — Aanya & Siddharth");
    EXPECT_THAT(options(1), ElementsAre(std::pair<std::string, std::string>(
                                kLongFunctionId, std::string(kLongFunction) + " · 21 Nov 2025 · 1,23,456 photos")));
    // Opened again, the list shows the chosen option whole; Escape closes
    // it without changing the choice.
    p().key(GDK_KEY_Down);
    EXPECT_EQ(p().js(kActiveInView), true);
    p().key(GDK_KEY_Home);
    p().key(GDK_KEY_Escape);
    EXPECT_EQ(p().js("return !one('.dropdown-list') && all('.dropdown-button')[0].value;"), kLongWeddingId);

    choose_folder(dir, photos_line(kLongFolderPhotos, kLongFolderBytes));
    // The path is cut in the middle: its last component shows whole.
    auto path = p().js("const t = one('.pick .path-tail'), h = one('.pick .path-head');"
                       "return { tail: textOf(t), whole: t.scrollWidth <= t.clientWidth + 1,"
                       " cut: h.scrollWidth > h.clientWidth, title: one('.pick .path').title };");
    EXPECT_EQ(path["tail"], "/Card 07 Sangeet");
    EXPECT_EQ(path["whole"], true);
    EXPECT_EQ(path["cut"], true);
    EXPECT_EQ(path["title"], dir.string());
    const std::string start = "Start uploading to " + std::string(kLongFunction);
    ASSERT_TRUE(p().button_enabled(start));
    // The button's title repeats its text, so a start button cut short by the long function name
    // can still be read in full.
    EXPECT_EQ(p().js("return one('.pick .actions-bar button').title;"), start);
    p().shot("26-pick-long-names", false, "", ".pick .actions-bar button");

    // Held PUTs keep the job uploading until it is stopped. The start
    // first waits on the folder's listing, held as a dead share holds it.
    fake().hold("put");
    start_while_the_listing_waits(p(), start, dir, "26b-pick-reading-folder");
    p().wait_text("main h1", "Uploading", 30s);
    EXPECT_EQ(p().text(".progress .header-row p.small"), std::string(kLongTitle) + " · " + kLongFunction);
    EXPECT_EQ(p().js("return textOf(one('.progress .details .path-tail'));"), "/Card 07 Sangeet");
    p().shot("27-progress-long-names", false, "", ".progress .actions-bar button");
    p().click("Stop");
    p().wait_text(".modal #confirm-question", kStopUploading);
    p().answer_confirm(true);
    p().wait_text("main h1", "New upload", 30s);
    fake().release_holds();
  });
}

TEST_F(PageFlows, WatchedExportFolder) {
  steps([&] {
    const fs::path dir = folder("Lightroom export");
    // Created empty, so the watched folder starts with nothing to upload.
    fs::create_directories(dir);
    open_new_upload();
    p().select(".dropdown", "f1", 1);
    p().check("Watch a Lightroom Classic export folder", true);
    // Watching hides the RAW option, which leaves the watch box as the only check.
    EXPECT_THAT(p().texts(".pick label.check"), ElementsAre("Watch a Lightroom Classic export folder"));
    EXPECT_THAT(p().texts(".pick .card p.small.muted"),
                ::testing::Contains(
                    "Choose a folder for this wedding function only. Start watching, then export JPEGs to that folder "
                    "from Lightroom Classic. Existing supported photos and new exports will upload, including files "
                    "in subfolders."));
    // An empty folder is no warning when watching, and the start button stays enabled.
    choose_folder(dir, "No supported photos yet. You can start watching now.");
    EXPECT_EQ(p().js("return one('.preview-line').classList.contains('warn');"), false);
    ASSERT_TRUE(p().button_enabled("Start watching for Haldi"));
    p().shot("15-pick-watch-empty-folder");

    p().click("Start watching for Haldi");
    p().wait_text("main h1", "Watching Lightroom exports", 30s);
    EXPECT_THAT(action_buttons(), ElementsAre("Pause", "Stop watching"));
    EXPECT_THAT(p().texts(".progress p.small.muted"),
                ::testing::Contains("Export JPEGs from Lightroom Classic to this folder. Keep this app open. New "
                                    "exports still queue while uploads are paused."));
    // While a folder is watched there is no live camera to offer.
    EXPECT_THAT(p().rail_labels(), ElementsAre("Home", "Studio", "Back up a card", "Upload photos", "Collect RAWs", "Sort video",
                                                "Video look", "Settings"));

    // Lightroom exports three photos, then two more into a subfolder.
    auto first = make_files(dir, {{"LR_0001.jpg", 210'000}, {"LR_0002.jpg", 190'500}, {"LR_0003.jpg", 205'250}}, 6);
    p().wait_text(".progress p.small.muted", "Watching the folder: 3 new file(s) added since start.", 30s);
    p().wait("textOf(all('.counts .count')[0]) === '3'", "three files done", 30s);
    auto second = make_files(dir, {{"Day 2/LR_0004.jpg", 99'999}, {"Day 2/LR_0005.png", 88'888}}, 7);
    p().wait_text(".progress p.small.muted", "Watching the folder: 5 new file(s) added since start.", 30s);
    p().wait("textOf(all('.counts .count')[0]) === '5'", "five files done", 30s);
    p().wait_text("main h1", "Watching Lightroom exports");
    expect_received(first, "f1");
    expect_received(second, "f1");
    p().shot("16-progress-watching");

    // Home while watching: no live camera, the upload tool says so.
    p().rail("Home");
    p().wait_text("main h1", "Lumbra Weddings");
    using Tool = std::pair<std::string, std::string>;
    // Five tools, with no live camera, and the upload tool's state names the watch.
    EXPECT_THAT(home_tools(), ElementsAre(Tool("Back up a card", ""), Tool("Upload photos", "Watching a folder"),
                                          Tool("Collect selected RAWs", ""), Tool("Sort video", ""),
                                          Tool("Apply a look to video", "")));
    p().shot("17-home-watching");

    p().rail("Upload photos");
    p().wait_text("main h1", "Watching Lightroom exports");
    p().click("Pause");
    // A paused watch has its own heading, and the stop button still reads "Stop watching".
    p().wait_text("main h1", "Uploads paused");
    EXPECT_THAT(action_buttons(), ElementsAre("Resume", "Stop watching"));
    p().click("Stop watching");
    p().wait_text(".modal #confirm-question", kStopWatching);
    p().answer_confirm(true);
    p().wait_text("main h1", "New upload");
    EXPECT_TRUE(p().invoke("session")["job"].is_null());
    EXPECT_EQ(p().text(".pick .folder"), "Nothing chosen");
    // Stopping the watch restores the full rail.
    EXPECT_THAT(p().rail_labels(), ElementsAre("Home", "Studio", "Back up a card", "Upload photos", "Live camera", "Collect RAWs",
                                                "Sort video", "Video look", "Settings"));
  });
}

// Local hour and minute of a service time stamp such as 2025-03-05T10:20:30Z.
std::string local_hh_mm(const std::string& stamp) {
  // The stamp must end in "Z" with whole seconds: `strptime` fails on anything else and the
  // function returns "(unreadable …)", which fails the caller's text comparison. `timegm` reads
  // the parsed fields as UTC, and `localtime_r` moves them into the machine's zone; for example
  // 10:20 UTC in a zone five and a half hours ahead gives "15:50".
  std::tm tm{};
  if (!strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return "(unreadable " + stamp + ")";
  time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  // Eight bytes holds "HH:MM" and its terminator.
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &local);
  return buf;
}

TEST_F(PageFlows, LiveCameraPairStartHeartbeatFailureDisconnect) {
  steps([&] {
    // Reads the fake's pairing codes, adds this one for function f1, and writes the whole map
    // back, so codes that were already there stay.
    uc::Json codes = fake().control("GET", "/__control/state")["pairing_codes"];
    codes[kPairingCode] = {{"function_id", "f1"}, {"label", "Camera A"}};
    fake().set_state({{"pairing_codes", codes}});
    const fs::path tether = folder("Tether");
    // One photo is already in the folder before watching starts; it must still be uploaded.
    auto existing = make_files(tether, {{"CAM_0001.JPG", 157'286}}, 8);

    p().rail("Live camera");
    p().wait_text("main h1", "Live camera");
    EXPECT_EQ(p().text(".camera > p.muted"),
              "Connect your camera by USB to its tethering software. Tarvix watches the folder where that software "
              "saves JPEGs.");
    EXPECT_EQ(p().text(".camera form h2"), "Pair with a wedding function");
    EXPECT_EQ(p().text(".camera form p.small"),
              "In Studio, open the wedding or event, choose Live camera and create a pairing code for the function or "
              "session. Paste it here within 10 minutes.");
    EXPECT_THAT(p().texts(".camera form .field .label"), ElementsAre("Pairing code", "Laptop name"));
    auto field = p().js("const f = one('input[name=pairing-code]'); return { auto: f.getAttribute('autocomplete'),"
                        " min: f.minLength, max: f.maxLength, spell: f.spellcheck, placeholder: f.placeholder,"
                        " laptop: one('input[name=laptop-name]').value };");
    EXPECT_EQ(field["auto"], "off");
    // The field's length limits; the 15-character code below falls under the minimum.
    EXPECT_EQ(field["min"], 16);
    EXPECT_EQ(field["max"], 32);
    EXPECT_EQ(field["spell"], false);
    EXPECT_EQ(field["placeholder"], "XXXX-XXXX-XXXX-XXXX");
    EXPECT_EQ(field["laptop"], "Wedding laptop");
    EXPECT_EQ(p().text(".camera form p.small.muted:last-of-type"),
              "Connecting to " + fake().http_base() + ". This code grants uploads for one function only.");
    EXPECT_EQ(p().text(".checklist summary"), "Before the first shot");
    EXPECT_EQ(p().js("return one('.checklist').open;"), true);
    EXPECT_EQ(p().texts(".checklist ol li").size(), 4u);
    EXPECT_FALSE(p().button_enabled("Check selected folder"));
    EXPECT_EQ(p().text(".checklist p.small.muted"), "Pair above and choose a folder to check it.");
    EXPECT_TRUE(p().has_button("Back", "main"));
    p().shot("18-camera-not-paired", /*bottom=*/true);

    // A code of 15 characters never reaches the service.
    p().type("input[name=pairing-code]", "E2E1-CAME-RA000");
    p().click("Pair camera");
    // The count below can only be trusted after a round trip through the native side, which gives
    // any stray pair request time to reach the fake's log.
    p().invoke("session");  // one more round trip through the native side
    EXPECT_EQ(requests_to("pair_camera"), 0u);
    EXPECT_EQ(p().text(".camera form button[type=submit]"), "Pair camera");

    p().type("input[name=pairing-code]", kPairingCode);
    p().type("input[name=laptop-name]", "Studio laptop 2");
    p().click("Pair camera");
    p().wait_text(".camera .card h2", "Asha & Vikram", 30s);
    // The fake keeps the camera session with its device name and expiry; the expiry is turned into
    // local hours and minutes because the page shows it that way.
    uc::Json session = fake().control("GET", "/__control/state")["camera_sessions"];
    ASSERT_EQ(session.size(), 1u);
    const uc::Json& cs = session.begin().value();
    EXPECT_EQ(cs["device_name"], "Studio laptop 2");
    const std::string expires = local_hh_mm(cs["expires_at"]);
    EXPECT_EQ(p().text(".camera [aria-label=Connection] p.small"), "Haldi · Camera A");
    EXPECT_EQ(p().text(".camera [aria-label=Connection] p.small.muted"), "paired · expires " + expires);
    // Same label-to-count reading as `progress_counts`, on the camera screen's counters.
    auto counters = [&] {
      return p().js("const out = {}; for (const d of all('.counters > div')) out[textOf(d.querySelector("
                    "'.count-label'))] = textOf(d.querySelector('.count')); return out;")
          .get<std::map<std::string, std::string>>();
    };
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(counters(), (Map{{"Ready", "0"}, {"Processing", "0"}, {"Local queue", "0"}, {"Failed", "0"}}));
    // Paired, the rail offers only Home, Studio, the camera and Settings.
    EXPECT_THAT(p().rail_labels(), ElementsAre("Home", "Studio", "Live camera", "Settings"));
    EXPECT_EQ(p().js("return one('input[name=pairing-code]');"), nullptr);
    EXPECT_FALSE(p().button_enabled("Pause uploads"));
    EXPECT_FALSE(p().button_enabled("Retry failed files (0)"));
    EXPECT_FALSE(p().button_enabled("Start watching"));
    EXPECT_EQ(p().js("return one('.camera input[readonly]').placeholder;"), "No folder selected");
    p().shot("19-camera-paired", /*bottom=*/true);

    p().click("Choose folder");
    p().answer_folder_dialog(kUploadDialog, tether);
    p().wait("one('.camera input[readonly]').value === args.dir", "the tether folder", 20s, {{"dir", tether.string()}});
    p().click("Check selected folder");
    char mb[32];
    // For example 157,286 bytes / 1,048,576 is 0.1499…, printed as "0.1" with one decimal, which
    // is how the check text gives megabytes.
    std::snprintf(mb, sizeof mb, "%.1f", existing[0].size / 1048576.0);
    p().wait_text(".checklist p.small[role=status]",
                  "Folder check: 1 supported images · " + std::string(mb) +
                      " MB. This confirms readable image entries; confirm a new test shot and Ready before an event.");

    p().click("Start watching");
    // "Reconnect folder" appears only once the folder is watched.
    p().wait("buttonIn('Reconnect folder', 'main')", "the folder to be watched", 30s);
    EXPECT_EQ(p().text(".camera .card:nth-of-type(2) p.small.muted:last-child"),
              "Keep this app and your tethering software open. Folder reconnects are detected automatically. Files "
              "wait until they stop changing for two seconds.");
    // The heartbeat reports "watching"; the service's status then reads active.
    p().wait_text(".camera [aria-label=Connection] p.small.muted", "active · expires " + expires, 30s);
    EXPECT_TRUE(p().button_enabled("Pause uploads"));
    // The photo already in the folder and a new test shot reach the function.
    auto shot2 = make_files(tether, {{"CAM_0002.JPG", 201'003}}, 9);
    // Polls the fake every 100ms, for up to 30s per file, until an upload with the file's name and
    // SHA-256 is there; a missed file is reported and the loop goes on to the next one.
    for (int i = 0; i < 2; ++i) {
      const auto& f = i == 0 ? existing[0] : shot2[0];
      auto deadline = std::chrono::steady_clock::now() + 30s;
      bool got = false;
      while (!got && std::chrono::steady_clock::now() < deadline) {
        const uc::Json uploads = fake().uploads();
        for (const auto& [key, u] : uploads.items())
          if (u.value("filename", "") == f.path.filename().string() && u.value("sha256", "") == f.sha256) got = true;
        if (!got) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(got) << f.path << " did not reach the service";
    }
    expect_received({existing[0], shot2[0]}, "f1");
    // The third counter is the local queue; it empties once both files are uploaded.
    p().wait("textOf(all('.counters .count')[2]) === '0'", "an empty local queue", 30s);
    p().shot("20-camera-watching");

    p().click("Pause uploads");
    p().wait("buttonIn('Resume uploads', 'main')", "the uploads to pause");
    // Pause and resume are checked on the native side too, not only through the button labels.
    EXPECT_EQ(p().invoke("stats")["paused"], true);
    p().click("Resume uploads");
    p().wait("buttonIn('Pause uploads', 'main')", "the uploads to go on");
    EXPECT_EQ(p().invoke("stats")["paused"], false);

    // Home in camera mode offers the live camera only.
    p().rail("Home");
    p().wait_text("main h1", "Lumbra Weddings");
    // In camera mode Home offers the live camera alone.
    EXPECT_THAT(home_tools(), ElementsAre(std::pair<std::string, std::string>("Live camera", "Paired")));
    p().shot("20-home-camera-mode");
    p().rail("Live camera");
    p().wait_text(".camera .card h2", "Asha & Vikram");

    // The service stops answering heartbeats: the next poll shows it.
    fake().add_fault({{"endpoint", "heartbeat"}, {"status", 503}, {"count", 0}});
    p().wait_text(".camera [aria-label=Connection] p.small.muted", "Needs attention · expires " + expires, 30s);
    p().wait_text(".camera [aria-label=Connection] .error-box", kConnectionInterrupted);
    p().shot("21-camera-heartbeat-failed");
    fake().clear_faults();
    // Cleared faults let the next heartbeat go through, the status returns to "active" and the
    // error box goes.
    p().wait_text(".camera [aria-label=Connection] p.small.muted", "active · expires " + expires, 30s);
    EXPECT_THAT(p().texts(".camera .error-box"), IsEmpty());

    p().click("Disconnect this companion");
    p().wait_text(".confirm-card p", kDisconnectQuestion);
    // "Keep connected" closes the card and leaves the camera paired on the native side.
    p().click("Keep connected");
    p().wait("buttonIn('Disconnect this companion', 'main')", "the disconnect link again");
    EXPECT_FALSE(p().invoke("session")["camera"].is_null());
    p().click("Disconnect this companion");
    p().wait_text(".confirm-card p", kDisconnectQuestion);
    p().shot("22-camera-disconnect-question", false, ".confirm-card");
    // Scoped to the card, so only the card's "Disconnect" button is pressed.
    p().click("Disconnect", ".confirm-card");
    p().wait_text(".camera form h2", "Pair with a wedding function", 30s);
    EXPECT_EQ(p().js("return one('input[name=pairing-code]').value;"), "");
    EXPECT_FALSE(p().button_enabled("Check selected folder"));
    EXPECT_THAT(p().rail_labels(), ElementsAre("Home", "Studio", "Back up a card", "Upload photos", "Live camera", "Collect RAWs",
                                                "Sort video", "Video look", "Settings"));
    // Disconnecting drops the camera and its job but keeps the sign-in.
    uc::Json s = p().invoke("session");
    EXPECT_TRUE(s["camera"].is_null());
    EXPECT_TRUE(s["job"].is_null());
    EXPECT_EQ(s["logged_in"], true);
  });
}

TEST_F(PageFlows, SignOutWithPendingUploads) {
  steps([&] {
    const fs::path dir = folder("Vidaai");
    auto files = make_files(dir, {{"VIDAAI_1.JPG", 70'001}, {"VIDAAI_2.JPG", 70'002}, {"VIDAAI_3.JPG", 70'003},
                                  {"VIDAAI_4.JPG", 70'004}, {"VIDAAI_5.JPG", 70'005}},
                            10);
    // Held PUTs: the job is still uploading when it is paused.
    fake().hold("put");
    open_new_upload();
    // No job is stored any more: the first function is chosen until the user picks.
    EXPECT_EQ(p().js("return all('.dropdown-button')[1].value;"), "f2");
    p().select(".dropdown", "f1", 1);
    choose_folder(dir, photos_line(files.size(), total(files)));
    p().click("Start uploading to Haldi");
    p().wait_text("main h1", "Uploading", 30s);
    p().click("Pause");
    p().wait_text("main h1", "Paused");
    // The PUTs running at the pause end; the rest stays pending.
    fake().release_holds();
    // Waiting for the PUTs running at the pause to end leaves a queue pending with nothing in
    // flight when sign-out asks.
    p().wait_for([&] { return p().invoke("stats")["uploading"] == 0; }, "the PUTs running at the pause to end");

    p().rail("Settings");
    p().wait_text("main h1", "Settings");
    EXPECT_EQ(p().text(".settings .account-name"), "Ravi Kumar");
    EXPECT_EQ(p().text(".settings .account .small.muted"), "Lumbra Weddings · crew");
    // The origin in use by a sign-in cannot change; the field keeps the text.
    p().type("input[name=api]", "http://localhost:9");
    p().click("Save");
    p().wait_text(".error-box", "End the current job and sign out before changing the API server.");
    EXPECT_EQ(p().js("return one('input[name=api]').value;"), "http://localhost:9");
    // The same origin with a trailing "/" is no change: saved, and the page stays.
    p().type("input[name=api]", fake().http_base() + "/");
    p().click("Save");
    p().wait_text(".settings .ok", "Saved");
    EXPECT_THAT(p().texts(".error-box"), IsEmpty());
    // The field shows the address as stored, so "Save" is off beside "Saved".
    EXPECT_EQ(p().js("return one('input[name=api]').value;"), fake().http_base());
    EXPECT_FALSE(p().button_enabled("Save"));
    p().shot("23-settings-signed-in");

    // Sign out from the keyboard.
    p().js("one('.settings .btn-danger').focus(); return true;");
    EXPECT_FOCUS(p(), "button Sign out");
    p().key(GDK_KEY_Return);
    p().wait_text(".modal #confirm-question", kSignOutQuestion);
    p().shot("24-settings-sign-out-question");
    // From the keyboard: the safe answer has the focus, Enter gives it, and
    // the focus goes back to "Sign out".
    EXPECT_FOCUS(p(), "button No");
    // Return on the focused "No" closes the question without signing out, and the focus goes back
    // to the button that opened it.
    p().key(GDK_KEY_Return);
    p().wait("!document.querySelector('.modal')", "the confirmation to close");
    EXPECT_FOCUS(p(), "button Sign out");
    EXPECT_EQ(p().heading(), "Settings");
    uc::Json s = p().invoke("session");
    EXPECT_EQ(s["logged_in"], true);
    EXPECT_GT(s["pending"].get<int>(), 0);

    p().click("Sign out");
    p().wait_text(".modal #confirm-question", kSignOutQuestion);
    // "Yes" signs out and clears the queue; the stored origin is kept, as `api_base` shows below.
    p().answer_confirm(true);
    p().wait_text("main h1", "Tarvix Studio", 30s);
    EXPECT_EQ(p().text("main p.lead"), kLeadSignedOut);
    EXPECT_THAT(p().texts("nav.rail .rail-account"), IsEmpty());
    s = p().invoke("session");
    EXPECT_EQ(s["logged_in"], false);
    EXPECT_EQ(s["pending"], 0);
    EXPECT_TRUE(s["job"].is_null());
    EXPECT_EQ(s["api_base"], fake().http_base());
    // Sign-out leaves the source photos on disk the same size.
    for (const auto& f : files) EXPECT_EQ(fs::file_size(f.path), f.size) << f.path;
  });
}

// Sign-in and settings from the keyboard alone, checking where the focus
// lands on every screen and step.
TEST_F(PageFlows, KeyboardSignInAndSettings) {
  steps([&] {
    // Sends one key per byte. The cast to unsigned char keeps bytes above 127 from turning
    // negative, but only one-byte characters map to a key this way; the flow types digits only.
    auto keys = [&](const std::string& text) {
      for (char c : text) p().key(gdk_unicode_to_keyval(static_cast<unsigned char>(c)));
    };
    p().wait_text("main h1", "Tarvix Studio", 30s);
    p().rail("Settings");
    p().wait_text("main h1", "Settings");
    // After any navigation the focus lands on the new heading, the starting point for each Tab
    // sequence.
    EXPECT_FOCUS(p(), "h1 Settings");
    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "button Back");
    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "input[name=api]");
    // Shift+Tab goes back from the field to "Back".
    p().key(GDK_KEY_Tab, GDK_SHIFT_MASK);
    EXPECT_FOCUS(p(), "button Back");
    p().key(GDK_KEY_Return);
    p().wait_text("main h1", "Tarvix Studio");
    EXPECT_FOCUS(p(), "h1 Tarvix Studio");

    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "button Sign in");
    p().key(GDK_KEY_Return);
    p().wait_text("main h1", "Sign in");
    EXPECT_FOCUS(p(), "input[name=phone]");
    // End puts the caret after the prefilled "+91", so the typed digits append.
    p().key(GDK_KEY_End);
    keys("9876543210");
    EXPECT_EQ(p().js("return one('input[name=phone]').value;"), "+919876543210");
    p().key(GDK_KEY_Return);
    p().wait("one('input[name=code]')", "the code step");
    EXPECT_FOCUS(p(), "input[name=code]");
    // The code the fake accepts, typed key by key; Return submits it, as Return submitted the
    // number.
    keys("123456");
    p().key(GDK_KEY_Return);
    p().wait_text(".login h2", "Which company?");
    EXPECT_FOCUS(p(), "h2 Which company?");
    // One Tab from the company heading reaches the first company, whose button name includes its
    // role.
    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "button Lumbra Weddings crew");
    p().key(GDK_KEY_Return);
    p().wait_text("main h1", "Lumbra Weddings");
    EXPECT_FOCUS(p(), "h1 Lumbra Weddings");

    // Settings signed in: past the address and the disabled "Save" to
    // "Sign out"; nothing is pending, so it asks nothing.
    p().rail("Settings");
    p().wait_text("main h1", "Settings");
    EXPECT_FOCUS(p(), "h1 Settings");
    // Two Tabs pass "Back" and reach the address field, and the third skips the disabled Save and
    // lands on "Sign out".
    p().key(GDK_KEY_Tab);
    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "input[name=api]");
    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "button Sign out");
    // With nothing pending, sign-out asks nothing and goes straight to the signed-out Home.
    p().key(GDK_KEY_Return);
    p().wait_text("main h1", "Tarvix Studio", 30s);
    EXPECT_FOCUS(p(), "h1 Tarvix Studio");
    EXPECT_EQ(p().invoke("session")["logged_in"], false);
  });
}

}  // namespace
}  // namespace page
