// What the user sees when something is refused, in the real window at
// 1040 × 720 and 700 × 720, in the light theme (Refusals) and in the dark
// one (RefusalsDark, a process of its own): the message of the action just
// taken comes into view above the action bar; a camera session the service
// ended says so once, with the way on beside it, when the program starts
// again; a last folder name too long for its line is cut in its middle; the
// pairing form that follows a disconnect shows from its top; a start that
// waits for its card can be given up, and another folder started.
#include <unistd.h>

#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include "common/text.hpp"
#include "src/app/setup.hpp"
#include "src/state/app_state.hpp"
#include "tests/page_e2e/world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace page {
namespace {

constexpr const char* kEnded = "Session ended, expired or permission changed. Pair again from the wedding.";
constexpr const char* kPairingCode = "E2E9-ENDS-SESS-0001";
// 60 characters in four scripts; its end tells one card from the next.
constexpr const char* kLongName =
    "\u7d50\u5a5a\u5f0f\u3068\u62ab\u9732\u5bb4\u306e\u5199\u771f\u30fb\u5927\u962a\u30ea\u30fc\u30ac\u30ed\u30a4"
    "\u30e4\u30eb\u30db\u30c6\u30eb_Hochzeit_M\u00fcller_\u0935\u093f\u0935\u093e\u0939_\u0915\u093e\u0930\u094d"
    "\u0921_Card_07B";
constexpr const char* kLongNameEnd = "_Card_07B";

Page& pg() { return *world().page; }
fake::FakeStudio& svc() { return *world().fake; }

// The message of the action just taken: there, named by `what`, wholly in
// the pane's view above its sticky action bar, with the focus; then a
// snapshot of the window as the user sees it.
void refused_in_view(const std::string& box, const std::string& what, const std::string& shot) {
  Page& p = pg();
  p.wait("!!one(args.box)", what, 30s, {{"box", box}});
  const std::string message = p.text(box);
  EXPECT_FALSE(message.empty()) << what;
  p.wait_in_view(box, what);
  EXPECT_FOCUS(p, "div " + message);
  // Not under the bar: the whole box above its top, checked once more from
  // the rectangles themselves.
  const uc::Json r = p.js(
      "const b = one(args.box).getBoundingClientRect(), v = one('main.content').getBoundingClientRect();"
      "const bar = one('.actions-bar'); const floor = bar ? bar.getBoundingClientRect().top : v.bottom;"
      "return { top: b.top - v.top, below: b.bottom - Math.min(floor, v.bottom), window: innerHeight };",
      {{"box", box}});
  EXPECT_GE(r["top"].get<double>(), -1) << what << ": its top is above the pane's view";
  EXPECT_LE(r["below"].get<double>(), 1) << what << ": it runs under the action bar or past the window";
  p.shot_here(shot);
}

// On New upload: a folder of two photos, chosen in the dialog.
void choose_upload_folder(const fs::path& dir) {
  Page& p = pg();
  p.click("Choose…");
  p.answer_folder_dialog(kUploadDialog, dir);
  p.wait("one('.preview-line') && textOf(one('.pick .folder-row .path')) === args.dir", "the folder's preview", 30s,
         {{"dir", dir.string()}});
}

// New upload's start button, once it may be pressed.
void click_start() {
  pg().wait("one('.pick .actions-bar button') && !one('.pick .actions-bar button').disabled",
            "the start button to be enabled", 30s);
  pg().js("press(one('.pick .actions-bar button'), 'the start button'); return true;");
}

void open_new_upload() {
  Page& p = pg();
  p.rail("Upload photos");
  p.wait_text("main h1", "New upload", 30s);
  p.wait("all('.dropdown').length === 2 && all('.dropdown')[1].querySelectorAll('[role=option]').length > 0",
         "the wedding list");
}

void refused_actions(const std::string& prefix) {
  Page& p = pg();
  start_afresh(false);
  const fs::path root = world().photos / (prefix + "refusals");

  // Sign-in: a wrong code.
  p.rail("Upload photos");
  p.wait_text("main h1", "Sign in");
  p.type("input[name=phone]", kOwnerPhone);
  p.click("Send code");
  p.wait("one('input[name=code]')", "the code step");
  p.at_both_widths([&](int) {
    p.type("input[name=code]", "654321");
    p.click("Verify");
    refused_in_view(".login .error-box", "the refused code", prefix + "30-login-refused");
  });
  p.type("input[name=code]", "123456");
  p.click("Verify");
  p.wait_text("main h1", "Lumbra Weddings", 30s);

  // Settings: another server while signed in.
  p.rail("Settings");
  p.wait_text("main h1", "Settings");
  p.at_both_widths([&](int width) {
    p.type("input[name=api]", "https://api-" + std::to_string(width) + ".example.test");
    p.click("Save");
    refused_in_view(".settings .error-box", "the refused server address", prefix + "31-settings-refused");
  });

  // Live camera: a pairing code the service does not know.
  p.rail("Live camera");
  p.wait_text("main h1", "Live camera");
  p.at_both_widths([&](int) {
    p.type("input[name=pairing-code]", "E2E0-NOTA-CODE-0000");
    p.click("Pair camera");
    refused_in_view(".camera .error-box", "the refused pairing", prefix + "32-camera-pairing-refused");
  });

  // New upload: a start refused (the folder went away after its preview);
  // Upload progress: a stop that fails (the settings cannot be saved).
  const fs::path tmp = *app::private_data_folder() + "/settings.json.tmp";
  open_new_upload();
  p.at_both_widths([&](int width) {
    const std::string w = std::to_string(width);
    const fs::path gone = root / ("Card gone " + w), away = root / ("Card moved " + w);
    make_files(gone, {{"IMG_0001.JPG", 20'000}, {"IMG_0002.JPG", 21'000}}, 300 + width);
    choose_upload_folder(gone);
    fs::rename(gone, away);
    click_start();
    // The line of the folder as it was does not stand beside the refusal:
    // it says the folder is gone.
    p.wait("textOf(one('.pick .preview-line')) === 'This folder is gone or cannot be read.'",
           "the folder's line to say it is gone", 30s);
    EXPECT_EQ(p.texts(".pick .preview-line").size(), 1u);
    refused_in_view(".pick .error-box", "the refused start", prefix + "33-pick-start-refused");
    EXPECT_THAT(p.text(".pick .error-box"), ::testing::EndsWith(" is not a folder"));

    // Upload progress: a stop that fails (the settings cannot be saved),
    // asked from the foot of the list of files the service refused.
    const fs::path card = root / ("Card " + w);
    std::vector<std::pair<std::string, uint64_t>> photos;
    for (int i = 10; i < 24; ++i) photos.emplace_back("IMG_00" + std::to_string(i) + ".JPG", 30'000 + i);
    make_files(card, photos, 400 + width);
    choose_upload_folder(card);
    svc().add_fault({{"endpoint", "put"}, {"status", 403}, {"body", "Request has expired"},
                     {"content_type", "text/plain"}, {"count", 0}});
    click_start();
    p.wait_text("main h1", "Finished with failures", 60s);
    p.wait("all('.failed-list li').length === args.n", "the refused files listed", 30s, {{"n", photos.size()}});
    svc().clear_faults();
    p.js("const c = one('main.content'); c.scrollTop = c.scrollHeight; return true;");
    // A folder where the settings' new copy is written: every save fails.
    fs::create_directory(tmp);
    p.click("Stop");
    p.answer_confirm(true);
    refused_in_view(".progress .error-box", "the failed stop", prefix + "34-progress-stop-failed");
    fs::remove(tmp);
    p.click("Stop");
    p.answer_confirm(true);
    p.wait_text("main h1", "New upload", 30s);
    p.wait("all('.dropdown').length === 2", "the wedding list");
  });
  std::error_code ec;
  fs::remove(tmp, ec);
}

// The program as it is after a start: no workers (the ended session's
// heartbeat stopped them), nothing known about the camera's session yet
// (that lives in memory only), the settings and the queue from disk; and
// the page loaded anew.
void start_program_again() {
  world().app->state->camera_error.set(std::nullopt);
  pg().reload();
}

uc::Json session() { return pg().invoke("session"); }

// The heartbeats the service has received.
size_t heartbeats() {
  size_t n = 0;
  for (const auto& r : svc().requests())
    if (r.value("endpoint", "") == "heartbeat") ++n;
  return n;
}

void pair_camera(const std::string& code) {
  Page& p = pg();
  p.rail("Live camera");
  p.wait_text("main h1", "Live camera");
  p.wait("one('input[name=pairing-code]')", "the pairing form", 30s);
  p.type("input[name=pairing-code]", code);
  p.click("Pair camera");
  p.wait_text(".camera .card h2", "Asha & Vikram", 30s);
}

// Chooses the tether folder and starts watching it.
void watch(const fs::path& tether) {
  Page& p = pg();
  p.click("Choose folder");
  p.answer_folder_dialog(kUploadDialog, tether);
  p.wait("one('.camera input[readonly]').value === args.dir", "the tether folder", 20s, {{"dir", tether.string()}});
  p.click("Start watching");
  p.wait("buttonIn('Reconnect folder', 'main')", "the folder to be watched", 30s);
}

// After "Disconnect this companion" and "Disconnect": the pairing form, from
// its top.
void disconnect_to_the_form(const std::string& shot) {
  Page& p = pg();
  p.click("Disconnect this companion");
  p.wait("one('.confirm-card')", "the disconnect question");
  p.click("Disconnect", ".confirm-card");
  p.wait_text(".camera form h2", "Pair with a wedding function", 30s);
  p.wait_in_view(".camera form h2", "the pairing form's heading");
  p.wait("inView(one('.camera form .field'))", "the Pairing code field in view", 10s);
  EXPECT_TRUE(p.shows_whole(".camera form .field .label", 0, "Pairing code"));
  EXPECT_FOCUS(p, "h2 Pair with a wedding function");
  p.shot_here(shot);
}

void ended_session(const std::string& prefix) {
  Page& p = pg();
  start_afresh(false);
  uc::Json codes = svc().control("GET", "/__control/state")["pairing_codes"];
  codes[kPairingCode] = {{"function_id", "f1"}, {"label", "Camera E"}};
  svc().set_state({{"pairing_codes", codes}});
  const fs::path tether = world().photos / (prefix + "tether-ended");
  fs::create_directories(tether);

  // Paired and watching; ten photos stay queued (the service holds their
  // reservation) when the service ends the session.
  pair_camera(kPairingCode);
  const std::string id = session()["camera"]["id"].get<std::string>();
  svc().hold("reserve");
  watch(tether);
  std::vector<std::pair<std::string, uint64_t>> shots;
  for (int i = 10; i < 20; ++i) shots.emplace_back("CAM_00" + std::to_string(i) + ".JPG", 20'000 + i);
  make_files(tether, shots, 77);
  p.wait_for([&] { return session()["pending"] == 10; }, "ten photos queued", 30s);
  uc::Json sessions = svc().control("GET", "/__control/state")["camera_sessions"];
  sessions[id]["status"] = "ended";
  svc().set_state({{"camera_sessions", sessions}});
  p.wait_for(
      [&] {
        const uc::Json s = session();
        return s["camera_error"] == kEnded && s["engine_running"] == false;
      },
      "the heartbeat to find the session ended", 30s);
  svc().release_holds();

  p.at_both_widths([&](int width) {
    const std::string at = " at " + std::to_string(width) + " px";
    start_program_again();
    p.wait_text("main h1", "Live camera", 30s);
    p.wait("textOf(one('[aria-label=Connection] .error-box')) === args.t", "the session's end on the card" + at, 30s,
           {{"t", kEnded}});
    // Through two heartbeats: one message, in words; nothing uploading.
    const size_t beats = heartbeats();
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (heartbeats() < beats + 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no heartbeat came" << at;
      const uc::Json seen = p.js(
          "return { alerts: texts('[role=alert]'), code: /\\b40[13]\\b/.test(visibleText()),"
          " activity: texts('nav.rail .activity'), status: textOf(one('[aria-label=Connection] p.small.muted')) };");
      EXPECT_THAT(seen["alerts"].get<std::vector<std::string>>(), ::testing::ElementsAre(kEnded)) << at;
      EXPECT_EQ(seen["code"], false) << "a status code on screen" << at;
      EXPECT_THAT(seen["activity"].get<std::vector<std::string>>(), ::testing::IsEmpty()) << at;
      EXPECT_THAT(seen["status"].get<std::string>(), ::testing::StartsWith("Needs attention")) << at;
      if (::testing::Test::HasFailure()) break;
      std::this_thread::sleep_for(100ms);
    }
    // The way on, beside the message and the screen's one primary action.
    const uc::Json way = p.js(
        "const card = one('[aria-label=Connection]'), d = buttonIn('Disconnect this companion', 'main');"
        "const r = buttonIn('Reconnect folder', 'main');"
        "return { inCard: !!d && card.contains(d), primary: texts('.camera .btn-primary'), inView: inView(d),"
        " reconnect: !!r && !r.disabled };");
    EXPECT_EQ(way["inCard"], true) << at;
    EXPECT_THAT(way["primary"].get<std::vector<std::string>>(), ::testing::ElementsAre("Disconnect this companion"))
        << at;
    EXPECT_EQ(way["inView"], true) << at;
    EXPECT_EQ(way["reconnect"], false) << "the folder can still be started" << at;
    p.shot_here(prefix + "40-camera-session-ended");
    // Home: nothing uploading, nothing said twice.
    p.rail("Home");
    p.wait("textOf(one('main h1')) !== 'Live camera'", "Home" + at);
    EXPECT_EQ(p.js("return /Uploading/.test(visibleText() + texts('nav.rail .activity').join(' '));"), false) << at;
    EXPECT_THAT(p.texts("[role=alert]"), ::testing::IsEmpty()) << at;
    p.shot_here(prefix + "41-home-session-ended");
    p.rail("Live camera");
    p.wait_text("main h1", "Live camera");
  });
  // The queue is as the service left it: nothing sent, nothing failed.
  const uc::Json s = session();
  EXPECT_EQ(s["pending"], 10);
  EXPECT_EQ(s["engine_running"], false);
  disconnect_to_the_form(prefix + "42-camera-ended-disconnected");
}

// The disconnect link at the foot of a paired, watching camera's screen:
// the pairing form that comes after it shows from its top.
void disconnect_from_the_foot(const std::string& prefix) {
  Page& p = pg();
  start_afresh(false);
  uc::Json codes = svc().control("GET", "/__control/state")["pairing_codes"];
  codes[kPairingCode] = {{"function_id", "f1"}, {"label", "Camera E"}};
  svc().set_state({{"pairing_codes", codes}});
  p.at_both_widths([&](int width) {
    const fs::path tether = world().photos / (prefix + "tether-" + std::to_string(width));
    fs::create_directories(tether);
    pair_camera(kPairingCode);
    watch(tether);
    disconnect_to_the_form(prefix + "43-camera-disconnected");
  });
}

// The name's end shows whole in the line, which is cut in its middle.
void name_cut_in_its_middle(const std::string& line, const std::string& at) {
  Page& p = pg();
  const uc::Json cut = p.js(
      "const l = one(args.l); const t = l && l.querySelector('.path-tail');"
      "return { split: !!t && t.classList.contains('is-split'), end: t ? textOf(t.querySelector('.path-tail-end')) : '' };",
      {{"l", line}});
  ASSERT_EQ(cut["split"], true) << line << ": the name is not cut in its middle" << at;
  const std::string end = cut["end"].get<std::string>();
  EXPECT_THAT(end, ::testing::EndsWith(kLongNameEnd)) << at;
  EXPECT_TRUE(p.shows_whole(line, 0, end)) << "the name's end " << end << at;
  EXPECT_THAT(p.cut_path_problems(line), ::testing::IsEmpty()) << at;
}

void long_last_name(const std::string& prefix) {
  Page& p = pg();
  start_afresh(true);
  ASSERT_EQ(uc::code_points(kLongName).size(), 60u);
  const fs::path dir = folder_of_length(world().photos / (prefix + "long-name"), kLongName, 260);
  make_files(dir, {{"IMG_0001.JPG", 20'000}, {"IMG_0002.JPG", 21'000}}, 61);
  open_new_upload();
  choose_upload_folder(dir);
  p.at_both_widths([&](int width) {
    const std::string at = " at " + std::to_string(width) + " px";
    name_cut_in_its_middle(".pick .folder-row .path-middle", at);
    p.shot_here(prefix + "44-pick-long-name");
  });
  support::ReadGate gate({dir});
  if (!holds_reads(gate, "the long name while its listing waits")) return;
  click_start();
  p.wait_for([&] { return gate.reached(); }, "the start to list the folder", 30s);
  p.wait("one('.pick .actions-bar .reading')", "the start button reading the folder");
  p.at_both_widths([&](int width) {
    const std::string at = " at " + std::to_string(width) + " px";
    EXPECT_EQ(p.text(".pick .actions-bar button"), "Reading " + dir.string() + "\u2026") << at;
    name_cut_in_its_middle(".pick .actions-bar .path-middle", at);
    // The label's own ellipsis follows the name's end, none before it.
    EXPECT_TRUE(p.shows_whole(".pick .actions-bar .reading", 0, "\u2026")) << at;
    EXPECT_TRUE(p.shows_whole(".pick .actions-bar .reading", 0, "Reading")) << at;
    p.shot_here(prefix + "45-pick-reading-long-name");
  });
  gate.release();
  p.wait("one('.progress h1')", "the upload's progress", 30s);
}

// A start whose card stops answering while it is read is given up: the way
// to do so stands whole beside the reading start button at both widths; the
// screen is the user's again at once, another folder starts and uploads,
// and the old start, once the card answers, queues nothing and says nothing.
void give_up_a_waiting_start(const std::string& prefix) {
  Page& p = pg();
  start_afresh(true);
  const fs::path card = folder_of_length(world().photos / (prefix + "given-up"), kLongName, 200);
  make_files(card, {{"IMG_0001.JPG", 20'000}, {"IMG_0002.JPG", 21'000}}, 71);
  const fs::path other = world().photos / (prefix + "given-up-other");
  make_files(other, {{"IMG_0101.JPG", 22'000}, {"IMG_0102.JPG", 23'000}, {"IMG_0103.JPG", 24'000}}, 72);
  open_new_upload();
  choose_upload_folder(card);
  support::ReadGate gate({card});
  if (!holds_reads(gate, "giving up a start while its listing waits")) return;
  click_start();
  p.wait_for([&] { return gate.reached(); }, "the start to list the card", 30s);
  p.wait("one('.pick .actions-bar .reading') && one('.pick .actions-bar .give-up')", "the way to give the start up");
  p.at_both_widths([&](int width) {
    const std::string at = " at " + std::to_string(width) + " px";
    EXPECT_TRUE(p.shows_whole(".pick .actions-bar .give-up", 0, "Stop waiting")) << at;
    const uc::Json r = p.js(
        "const s = one('.pick .actions-bar .btn-primary').getBoundingClientRect();"
        "const g = one('.pick .actions-bar .give-up').getBoundingClientRect();"
        "const v = one('main.content').getBoundingClientRect();"
        "return { apart: g.left - s.right, row: Math.abs(g.top - s.top) < 1, inside: g.right <= v.right + 0.5 };");
    EXPECT_GE(r["apart"].get<double>(), 0) << "the two buttons overlap" << at;
    EXPECT_EQ(r["row"], true) << "the buttons are not on one line" << at;
    EXPECT_EQ(r["inside"], true) << "the give-up runs past the pane" << at;
    name_cut_in_its_middle(".pick .actions-bar .path-middle", at);
    p.shot_here(prefix + "46-pick-give-up-offered");
  });
  p.click("Stop waiting");
  p.wait("!one('.pick .actions-bar .give-up') && !one('.pick .actions-bar .reading')", "the start given up", 30s);
  choose_upload_folder(other);
  click_start();
  p.wait("one('.progress h1')", "the other folder's progress", 30s);
  EXPECT_TRUE(gate.reached()) << "the card's listing was not held";
  gate.release();
  // The other folder uploads; the card's start, answered meanwhile, queued nothing.
  p.wait_for([&] { return p.invoke("stats")["completed"] == 3; }, "the other folder's three photos", 60s);
  const uc::Json stats = p.invoke("stats");
  EXPECT_EQ(stats["total"], 3) << stats.dump();
  EXPECT_EQ(p.invoke("session")["job"]["folder"], other.string());
  EXPECT_TRUE(p.texts("[role=alert]").empty()) << "an alert after the start was given up";
  p.shot_here(prefix + "47-progress-after-give-up");
}

TEST(Refusals, EachRefusalInViewAboveTheActionBar) { steps([] { refused_actions(""); }); }
TEST(Refusals, AnEndedCameraSessionSaidOnceAfterAStart) { steps([] { ended_session(""); }); }
TEST(Refusals, ThePairingFormAfterADisconnectFromItsTop) { steps([] { disconnect_from_the_foot(""); }); }
TEST(Refusals, ALongLastNameCutInItsMiddle) { steps([] { long_last_name(""); }); }
TEST(Refusals, AStartThatWaitsGivenUp) { steps([] { give_up_a_waiting_start(""); }); }

TEST(RefusalsDark, EachRefusalInViewAboveTheActionBar) { steps([] { refused_actions("dark-"); }); }
TEST(RefusalsDark, AnEndedCameraSessionSaidOnceAfterAStart) { steps([] { ended_session("dark-"); }); }
TEST(RefusalsDark, ThePairingFormAfterADisconnectFromItsTop) { steps([] { disconnect_from_the_foot("dark-"); }); }
TEST(RefusalsDark, ALongLastNameCutInItsMiddle) { steps([] { long_last_name("dark-"); }); }
TEST(RefusalsDark, AStartThatWaitsGivenUp) { steps([] { give_up_a_waiting_start("dark-"); }); }

}  // namespace
}  // namespace page
