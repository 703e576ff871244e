// The program of the page flows: the real shell runs its window `main` in
// this process while the flows drive its page from a test thread, against
// the fake studio service started here.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gmock/gmock.h>

#include "tests/page_e2e/world.hpp"
#include "tests/shell_e2e/window_tests.hpp"
#include "common/process.hpp"
#include "tests/support/sha256.hpp"

namespace fs = std::filesystem;

namespace page {

// A function-local static, built on the first call and shared by every flow; prepare and on_ready
// fill in its fake service, photos folder, opened log, app and page.
World& world() {
  static World w;
  return w;
}

namespace {

// Lower-cases the extension first, so "LONG_0001.JPG" gives "image/jpeg"; any extension other than
// the three listed gives an empty string, which expect_received takes as "no content type to
// check".
std::string content_type_of(const fs::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "";
}

}  // namespace

// Files come back in the order given, each as path, size, SHA-256 of its bytes and content type.
// The bytes depend only on the seed and the order of the list, so a rerun with the same seed
// writes the same files.
std::vector<LocalFile> make_files(const fs::path& root, const std::vector<std::pair<std::string, uint64_t>>& files,
                                  uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<LocalFile> out;
  for (const auto& [rel, size] : files) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::string bytes(size, '\0');
    // One draw of the generator per byte; only its low eight bits are kept.
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xff);
    const char head[] = {'\xff', '\xd8', '\xff', '\xe0'};
    // The fixed head overwrites the first four random bytes; a file shorter than four bytes gets
    // only as much of it as fits, and a size of 0 writes an empty file.
    for (size_t i = 0; i < sizeof head && i < bytes.size(); ++i) bytes[i] = head[i];
    // Written elsewhere and renamed in, so a watcher never sees half a file.
    fs::path tmp = root.parent_path() / (".part-" + std::to_string(seed) + "-" + p.filename().string());
    {
      std::ofstream f(tmp, std::ios::binary);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Checked before the block closes the stream, so a failed write throws before anything is
      // renamed into place.
      if (!f) throw StepFailed("cannot write " + tmp.string());
    }
    // The temporary name carries the seed and file name, so two calls with different seeds do not
    // collide on it; fs::rename throws on failure and replaces any file already at p.
    fs::rename(tmp, p);
    out.push_back(LocalFile{p, size, support::sha256_hex(bytes), content_type_of(p)});
  }
  return out;
}

void expect_received(const std::vector<LocalFile>& files, const std::string& function_id) {
  uc::Json uploads = world().fake->uploads();
  for (const auto& f : files) {
    const std::string name = f.path.filename().string();
    bool found = false;
    std::string seen;
    for (auto it = uploads.begin(); it != uploads.end(); ++it) {
      const uc::Json& u = it.value();
      if (u.value("filename", "") != name) continue;
      seen += " " + it.key() + "=" + u.value("sha256", "") + "/" + std::to_string(u.value("size", 0));
      if (u.value("sha256", "") == f.sha256 && u.value("size", uint64_t{0}) == f.size &&
          it.key().rfind("uploads/" + function_id + "/", 0) == 0) {
        found = true;
        // Every matching upload, duplicates included, has its content type compared, and only when
        // the file has a known type.
        if (!f.content_type.empty()) {
          EXPECT_EQ(u.value("content_type", ""), f.content_type) << name;
        }
      }
    }
    EXPECT_TRUE(found) << name << " (" << f.size << " bytes, sha256 " << f.sha256 << ") not received for "
                       << function_id << "; received under that name:" << (seen.empty() ? " nothing" : seen);
  }
}

// Returns the weddings and assignments as they were, for restore_weddings. Appends 40 filler
// weddings, w-01 to w-40, and then the long one, each with one function assigned to u2, and
// replaces both lists in the fake through set_state.
uc::Json add_long_weddings() {
  fake::FakeStudio& fake = *world().fake;
  uc::Json state = fake.control("GET", "/__control/state");
  uc::Json before = {{"weddings", state["weddings"]}, {"assignments", state["assignments"]}};
  uc::Json weddings = state["weddings"];
  uc::Json assignments = state["assignments"];
  auto add = [&](const std::string& wid, const std::string& title, const std::string& couple, const std::string& fid,
                 const std::string& fname) {
    weddings.push_back({{"id", wid}, {"company_id", "c1"}, {"title", title}, {"couple_names", couple},
                        {"status", "active"},
                        {"functions",
                         {{{"id", fid}, {"wedding_id", wid}, {"name", fname}, {"date", "2025-11-21"},
                           {"start_time", "18:00"}, {"venue", nullptr}, {"position", 1}, {"photo_count", 123456}}}}});
    assignments.push_back(
        {{"id", "a-" + fid}, {"company_id", "c1"}, {"function_id", fid}, {"user_id", "u2"}, {"role_label", "Lead"}});
  };
  for (int i = 1; i <= 40; ++i) {
    char n[8];
    // "%02d" pads to two digits, so i = 7 gives "07"; the eight-byte buffer holds every value up
    // to 40.
    std::snprintf(n, sizeof n, "%02d", i);
    add(std::string("w-") + n, std::string("Wedding ") + n, "", std::string("f-") + n, "Reception");
  }
  // Added last, after the 40 fillers, so it sits at the end of a long list.
  add(kLongWeddingId, kLongTitle, "Aanya & Siddharth", kLongFunctionId, kLongFunction);
  fake.set_state({{"weddings", weddings}, {"assignments", assignments}});
  return before;
}

void restore_weddings(const uc::Json& before) { world().fake->set_state(before); }

// The camera and any job are stopped whether or not they are active. A signed-in session is signed
// out when the flow wants none or when it points at another service. The results of sign_out and
// set_api_base are read as the new session. The login code is the one the fake service accepts,
// and the reload comes last so the page draws from the new state.
void start_afresh(bool signed_in) {
  Page& p = *world().page;
  fake::FakeStudio& svc = *world().fake;
  svc.clear_faults();
  p.invoke("camera_disconnect");
  p.invoke("cancel_job");
  uc::Json s = p.invoke("session");
  if (s["logged_in"] == true && (!signed_in || s["api_base"] != svc.http_base())) s = p.invoke("sign_out");
  if (s["api_base"] != svc.http_base()) s = p.invoke("set_api_base", {{"url", svc.http_base()}});
  if (signed_in && s["logged_in"] != true) {
    p.invoke("login_request", {{"phone", kOwnerPhone}});
    p.invoke("login_verify", {{"phone", kOwnerPhone}, {"code", "123456"}});
  }
  p.reload();
}

// For example, i = 1 gives "LONG_0001.JPG" of 41,001 bytes. The whole path is 303 characters,
// under "Long path <seed>" in the photos folder, and the list make_files returns is not kept.
fs::path long_folder(const std::string& last, uint32_t seed) {
  const fs::path dir = folder_of_length(world().photos / ("Long path " + std::to_string(seed)), last, 303,
                                        "Exports for the client album final selection ");
  std::vector<std::pair<std::string, uint64_t>> photos;
  for (int i = 1; i <= kLongFolderPhotos; ++i) photos.emplace_back("LONG_000" + std::to_string(i) + ".JPG", 40'000 + i * 1'001);
  make_files(dir, photos, seed);
  return dir;
}

namespace {

// The start button while it waits, as drawn: its label's words, the pieces
// of its cut path, its place in the pane, and the contrast of its words
// against its face (each colour put over the action bar through the
// opacity of the button and what holds it, as the engine draws them).
constexpr const char* kWaitingButton = R"JS(
  const b = one('.pick .actions-bar button'), words = one('.pick .actions-bar .reading');
  if (!b || !words) return null;
  const head = one('.pick .actions-bar .path-head'), path = one('.pick .actions-bar .path-middle');
  const rgba = (c) => { const v = c.match(/[\d.]+/g).map(Number); return v.length === 3 ? [...v, 1] : v; };
  const under = rgba(getComputedStyle(one('.pick .actions-bar')).backgroundColor);
  let opacity = 1;
  for (let el = b; el; el = el.parentElement) opacity *= Number(getComputedStyle(el).opacity);
  const over = (c, base) => c.slice(0, 3).map((v, i) => c[3] * v + (1 - c[3]) * base[i]);
  const face = over(rgba(getComputedStyle(b).backgroundColor), under);
  const ink = over(rgba(getComputedStyle(words).color), face);
  const drawn = (c) => c.map((v, i) => opacity * v + (1 - opacity) * under[i]);
  const lum = (c) => {
    const [r, g, bl] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(drawn(ink)), lum(drawn(face))].sort((x, y) => y - x);
  const pane = one('main.content').getBoundingClientRect(), box = b.getBoundingClientRect();
  // What is drawn past the path's box, over the words after it (the pieces
  // each keep the width they were fitted to), and past the button's
  // padding, where the engine clips a button's content.
  const ends = Array.from(path.children, (el) => el.getBoundingClientRect().right);
  const range = document.createRange();
  range.selectNodeContents(words.lastChild);
  const s = getComputedStyle(b);
  const inner = box.right - parseFloat(s.borderRightWidth) - parseFloat(s.paddingRight);
  return {
    overrun: Math.max(...ends) - path.getBoundingClientRect().right,
    clipped: range.getBoundingClientRect().right - inner,
    text: textOf(b),
    disabled: b.disabled,
    headCut: head.scrollWidth > head.clientWidth,
    pathWidth: path.getBoundingClientRect().width,
    inside: box.left >= pane.left - 0.5 && box.right <= pane.right + 0.5,
    contrast: (hi + 0.05) / (lo + 0.05),
  };
)JS";

}  // namespace

// When holds_reads says the gate cannot hold this folder, the start is only clicked and nothing
// about the waiting button is checked. Otherwise the listing is held at the gate until every check
// has run, and it is released at the end.
void start_while_the_listing_waits(Page& p, const std::string& start, const fs::path& dir, const std::string& name) {
  support::ReadGate gate({dir});
  if (!holds_reads(gate, "the start button while the folder's listing waits")) {
    p.click(start);
    return;
  }
  p.click(start);
  // Waits until the program's listing has actually reached the gate, so the button is in its
  // waiting state and not yet past it.
  p.wait_for([&] { return gate.reached(); }, "the start to list " + dir.string(), 30s);
  const std::string label = "Reading " + dir.string() + "\u2026";
  p.wait_text(".pick .actions-bar button", label);
  const std::string tail = "/" + dir.filename().string();
  double first_width = 0;
  // The script is run afresh at each width, because the cut path is fitted again to the width of
  // the pane.
  p.at_both_widths([&](int width) {
    const std::string at = " at " + std::to_string(width) + " px";
    const uc::Json b = p.js(kWaitingButton);
    ASSERT_TRUE(b.is_object()) << "no waiting start button" << at;
    EXPECT_EQ(b["text"], label) << at;
    EXPECT_EQ(b["disabled"], true) << at;
    // Cut in the middle: the start of the path gives way, its last
    // component and the words around it show whole.
    EXPECT_EQ(b["headCut"], true) << at;
    EXPECT_TRUE(p.shows_whole(".pick .actions-bar .path-middle", 0, tail)) << tail << at;
    EXPECT_TRUE(p.shows_whole(".pick .actions-bar .reading", 0, "Reading")) << at;
    EXPECT_TRUE(p.shows_whole(".pick .actions-bar .reading", 0, "\u2026")) << at;
    EXPECT_THAT(p.cut_path_problems(".pick .actions-bar .path-middle"), ::testing::IsEmpty()) << at;
    EXPECT_EQ(b["inside"], true) << "the button runs past the pane" << at;
    EXPECT_LE(b["overrun"].get<double>(), 0.5) << "px of the path drawn past its box, over the ellipsis" << at;
    EXPECT_LE(b["clipped"].get<double>(), 0.5) << "px of the label past the button's padding" << at;
    EXPECT_GE(b["contrast"].get<double>(), 4.5) << "its words against its face" << at;
    // Keeps the width of the path at 1040 px to compare with the measurement after both widths
    // have been shown.
    if (width == 1040) first_width = b["pathWidth"].get<double>();
    p.shot_here(name);
  });
  // Back at 1040 px, the path has its room again.
  const uc::Json again = p.js(kWaitingButton);
  ASSERT_TRUE(again.is_object()) << "no waiting start button back at 1040 px";
  // A difference of more than 1 px means the path was not fitted again once the wider pane came
  // back.
  EXPECT_NEAR(again["pathWidth"].get<double>(), first_width, 1.0) << "the path's width back at 1040 px";
  EXPECT_TRUE(gate.reached()) << "the listing was not held";
  // Releasing the gate lets the held listing go on, so the start the flow clicked can finish.
  gate.release();
}

// `fixed` counts the base, the separators before and after the middle part, and `last`. A length
// of `fixed` or less leaves no room for the middle part, so it throws.
fs::path folder_of_length(const fs::path& base, const std::string& last, size_t length, const std::string& filler) {
  const size_t fixed = base.string().size() + 1 + 1 + last.size();  // two separators
  if (fixed >= length) throw StepFailed("the base folder is too deep for a path of " + std::to_string(length));
  // Components of at most 100 characters between the base and `last`.
  const size_t want = length - fixed;
  std::string pattern;
  while (pattern.size() < 100) pattern += filler;
  std::string middle;
  // With want = 101: the first part takes 99, not 100, because 100 would leave exactly one
  // character, which a separator alone would use up; the "/" then makes 100 and one more character
  // makes 101.
  while (middle.size() < want) {
    if (!middle.empty()) middle += '/';
    const size_t room = want - middle.size();
    size_t take = std::min<size_t>(room, 100);
    if (room - take == 1) --take;  // leave room for a separator and one character
    std::string part = pattern.substr(0, take);
    // A component that would end in a space ends in "-" instead.
    if (part.back() == ' ') part.back() = '-';
    middle += part;
  }
  fs::path dir = base / middle / last;
  // The final length is checked against the one asked for, and the error message shows the path
  // that was built.
  if (dir.string().size() != length)
    throw StepFailed("the folder is " + std::to_string(dir.string().size()) + " characters: " + dir.string());
  fs::create_directories(dir);
  return dir;
}

// The fixed options print errors only, keep ffmpeg from reading stdin and let it overwrite its
// output. A run that could not be started or timed out after 120 s and a run that exited with
// failure are reported as two different errors.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  uc::process::Options opt;
  opt.time_limit = std::chrono::seconds(120);
  auto run = uc::process::run(argv, opt);
  if (!run.ok()) throw StepFailed(run.error().text());
  if (!run->success()) throw StepFailed("ffmpeg failed: " + run->err);
}

// The video and the seeded pink noise are both cut to `seconds`, and "-shortest" ends the file
// with the shorter stream. creation_time is written as given, so the caller sets the clip's
// recorded time.
void make_clip(const fs::path& path, double seconds, const std::string& creation, int seed) {
  fs::create_directories(path.parent_path());
  const std::string d = std::to_string(seconds);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=" + d, "-f", "lavfi", "-i",
          "anoisesrc=color=pink:sample_rate=48000:amplitude=0.5:seed=" + std::to_string(seed) + ":duration=" + d,
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-metadata",
          "creation_time=" + creation, "-shortest", path.string()});
}

// 48 kHz, 16-bit PCM pink noise; the same seed and length give the same samples.
void make_wav(const fs::path& path, double seconds, int seed) {
  fs::create_directories(path.parent_path());
  ffmpeg({"-f", "lavfi", "-i",
          "anoisesrc=color=pink:sample_rate=48000:amplitude=0.5:seed=" + std::to_string(seed) +
              ":duration=" + std::to_string(seconds),
          "-c:a", "pcm_s16le", path.string()});
}

// Creates the parent folders and truncates any existing file; a failed write throws StepFailed.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw StepFailed("cannot write " + path.string());
}

// Reads the whole log again on each call. A log not yet created gives an empty list, and blank
// lines are skipped.
std::vector<std::string> opened_addresses() {
  std::vector<std::string> out;
  std::ifstream f(world().opened_log);
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Polls every 25 ms for up to 10 s, and returns whatever has been logged by then, possibly fewer
// than n addresses, so the caller must check the count.
std::vector<std::string> wait_opened(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto seen = opened_addresses();
  while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    seen = opened_addresses();
  }
  return seen;
}

// Steps of 1024, at most up to TB. A value under 10 gets one decimal: 1536 gives "1.5 KB", and
// 10240 gives "10 KB".
std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int i = -1;
  do {
    v /= 1024;
    ++i;
  } while (v >= 1024 && i < 3);
  char buf[64];
  if (v < 10)
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[i]);
  else
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[i]);
  return buf;
}

// For example 1234567: out = "567", rest = "1234"; then out = "34,567", rest = "12"; the result is
// "12,34,567". Numbers of three digits or fewer come back unchanged.
std::string count_text(uint64_t n) {
  // Indian grouping: the last three digits, then groups of two.
  std::string d = std::to_string(n);
  if (d.size() <= 3) return d;
  std::string out = d.substr(d.size() - 3);
  std::string rest = d.substr(0, d.size() - 3);
  while (rest.size() > 2) {
    out = rest.substr(rest.size() - 2) + "," + out;
    rest.erase(rest.size() - 2);
  }
  return rest + "," + out;
}

}  // namespace page

namespace {

// The flows' own handler for folders, registered before the program asks
// the system for one: it writes each address it is given to a log.
bool register_folder_handler() {
  // All three variables must be set, which the run script does; if any is missing, nothing is
  // written.
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (!data || !config || !home) {
    std::fprintf(stderr, "run the page flows through run_page_e2e.sh\n");
    return false;
  }
  page::world().opened_log = fs::path(home) / "opened.log";
  const fs::path recorder = fs::path(home) / "record-open.sh";
  // The recorder script appends its first argument, one line per call, to opened.log in HOME,
  // which opened_addresses reads.
  page::write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + page::world().opened_log.string() + "'\n");
  // owner_all replaces the permissions, leaving read, write and execute for the owner only.
  fs::permissions(recorder, fs::perms::owner_all);
  page::write_text(fs::path(data) / "applications/tarvix-test-folders.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" + recorder.string() +
                       " %u\nNoDisplay=true\nMimeType=inode/directory;\n");
  // Makes the desktop entry above the default for inode/directory, so the folders the program
  // opens reach the recorder.
  page::write_text(fs::path(config) / "mimeapps.list",
                   "[Default Applications]\ninode/directory=tarvix-test-folders.desktop\n");
  return true;
}

// Every flow starts from a service without fault rules or held requests,
// whatever the flow before it left behind when it failed halfway.
class ServiceFaultsCleared : public ::testing::EmptyTestEventListener {
  // A failure is only printed; the flow still runs.
  void OnTestStart(const ::testing::TestInfo& test) override {
    try {
      page::world().fake->clear_faults();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "before %s.%s: cannot clear the service's faults: %s\n", test.test_suite_name(),
                   test.name(), e.what());
    }
  }
};

// The fake studio service of every flow; stopped before the process ends.
std::unique_ptr<fake::FakeStudio> g_fake;

// The listener is appended before any test starts, and gtest owns it from then on. The fake is
// stored in world() before anything else reads it, and a failure at any step stops the run by
// returning false.
bool prepare() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ServiceFaultsCleared);
  try {
    g_fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"}, 900);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start the fake studio service: %s\n", e.what());
    return false;
  }
  page::world().fake = g_fake.get();
  char tmpl[] = "/tmp/page-e2e-photos-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder; if it fails, prepare
  // returns false without printing a message.
  if (!mkdtemp(tmpl)) return false;
  page::world().photos = tmpl;
  return register_folder_handler();
}

// Waits up to 60 s for the document to finish loading and for #root to have at least one child.
bool page_drawn() {
  if (page::world().page->driver().wait_for_js(
          "document.readyState === 'complete' && document.getElementById('root') && "
          "document.getElementById('root').childElementCount > 0",
          std::chrono::seconds(60)))
    return true;
  std::fprintf(stderr, "FAIL: the page did not draw itself\n");
  return false;
}

int clean_up(int rc) {
  std::error_code ec;
  // The error code is ignored, so a missing or half-removed photos folder does not change rc.
  fs::remove_all(page::world().photos, ec);
  // Resetting the pointer destroys the fake, stopping the service before the process ends.
  g_fake.reset();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // A folder whose listing a test holds at a read gate is a slow one being
  // read, not one whose drive stopped answering, which the program gives up
  // after 3 s without progress: the flows wait as long as their steps take.
  // The flows of a drive that stops answering keep the program's figure
  // (run_page_e2e.sh sets it for them).
  std::chrono::milliseconds stall_after = std::chrono::minutes(10);
  // Only a positive number of milliseconds replaces the 10-minute figure; a value atoi cannot read
  // gives 0 and is ignored.
  if (const char* ms = std::getenv("PAGE_E2E_STALL_AFTER_MS"); ms && std::atoi(ms) > 0)
    stall_after = std::chrono::milliseconds(std::atoi(ms));
  return e2e::run_window_tests(
      argc, argv,
      {.prepare = prepare,
       // A heartbeat every second, so that a heartbeat failure shows within
       // seconds (the program itself keeps 20 s).
       .timings = {.heartbeat_period = std::chrono::milliseconds(1000),
                   .heartbeat_limit = std::chrono::milliseconds(3000),
                   .stall_after = stall_after},
       .on_ready =
           [](app::App& a, e2e::PageDriver& driver) {
             page::world().app = &a;
             // Static, so the page outlives the callback; it is built only on the first call, with
             // the driver given then.
             static page::Page pg(driver);
             page::world().page = &pg;
           },
       .before_tests = page_drawn,
       .after_tests = clean_up});
}
