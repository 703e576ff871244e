// What the user is told while an upload waits on a drive that does not
// answer, in the real window at 1040 × 720 and 700 × 720, in the light
// theme (Waiting) and in the dark one (WaitingDark, a process of its own):
// an exFAT drive through FUSE whose daemon is stopped while its photos
// upload, as a card reader or a share that stops answering. The progress
// screen names the drive, cut in its middle, beside its words without
// running under them, and shows no speed nor time left; the rail and Home
// keep the job's line and say why it waits. Once the drive answers, every
// photo goes up.
#include <fstream>

#include <gmock/gmock.h>

#include "tests/page_e2e/world.hpp"
#include "tests/support/mounts.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace page {
namespace {

constexpr const char* kWords = "is not answering; its photos wait";
// How every drive of these flows ends: what tells one card from the next.
constexpr const char* kEnd = "card 3 of 4";

Page& pg() { return *world().page; }
fake::FakeStudio& svc() { return *world().fake; }

// A line that names the drive: the path cut in its middle and the words
// around it. Where the path's pieces are drawn (each keeps the width it
// was fitted to, and may be drawn past the path's own box), where the
// words before and after it are drawn, and on how many lines each lies.
const char* const kLine = R"JS(
  const line = one(args.sel);
  if (!line) return null;
  const path = line.querySelector('.path-middle');
  if (!path) return null;
  const lines = (rects) => new Set(Array.from(rects, (r) => Math.round(r.top))).size;
  // The words, found by their text outside the path.
  const find = (text) => {
    if (text === '') return null;
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (path.contains(n)) continue;
      const at = n.data.indexOf(text);
      if (at < 0) continue;
      const r = document.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + text.length);
      const box = r.getBoundingClientRect();
      return { left: box.left, right: box.right, top: box.top, lines: lines(r.getClientRects()) };
    }
    return null;
  };
  const pieces = Array.from(path.querySelectorAll('.path-head, .path-key, .path-mid, .path-tail-start, .path-tail-end, .path-tail:not(.is-split)'))
    .filter((el) => el.getBoundingClientRect().width > 0);
  const pathBox = path.getBoundingClientRect();
  const pane = (line.closest('main.content') || line.closest('nav')).getBoundingClientRect();
  return {
    text: textOf(line),
    title: path.title,
    cut: Array.from(path.querySelectorAll('*')).some((el) => el.scrollWidth > el.clientWidth),
    pathRight: Math.max(pathBox.right, ...pieces.map((el) => el.getBoundingClientRect().right)),
    pathLeft: Math.min(pathBox.left, ...pieces.map((el) => el.getBoundingClientRect().left)),
    pathTop: pathBox.top,
    pathLines: lines(path.getClientRects()),
    after: find(args.after),
    before: find(args.before),
    inside: pathBox.left >= pane.left - 0.5 && pathBox.right <= pane.right + 0.5,
  };
)JS";

// Fonts loaded and two frames drawn: what a resize changed is laid out and
// fitted, as the user sees it.
void drawn() {
  pg().js("await document.fonts.ready;"
          "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
}

// Until the page has had `n` more "upload-progress" events.
void progress_events(int n) {
  Page& p = pg();
  p.js("window.__e2eTicks = 0; if (!window.__e2eTicking) { window.__e2eTicking = true;"
       " await window.__TARVIX_IPC__.listen('upload-progress', () => { window.__e2eTicks += 1; }); }"
       " return true;");
  p.wait("window.__e2eTicks >= args.n", std::to_string(n) + " progress events", 20s, {{"n", n}});
}

// The line `sel` names `drive` with `words` after it (and `lead` before):
// whole in its text, the path cut in its middle with one ellipsis and its
// end showing (with the name's last words, `kEnd`, when `end_whole`), the
// words whole, each on one line, neither drawn over the other.
void names_the_drive(const std::string& sel, const std::string& lead, const std::string& drive,
                     const std::string& words, bool end_whole, const std::string& at) {
  Page& p = pg();
  const uc::Json l = p.js(kLine, {{"sel", sel}, {"before", lead}, {"after", words}});
  ASSERT_TRUE(l.is_object()) << "no line naming a path: " << sel << at;
  EXPECT_EQ(l["text"], (lead.empty() ? "" : lead + " ") + drive + " " + words) << sel << at;
  EXPECT_EQ(l["title"], drive) << sel << at;
  EXPECT_EQ(l["cut"], true) << sel << ": the drive's path is not cut" << at;
  EXPECT_EQ(l["pathLines"], 1) << sel << at;
  EXPECT_EQ(l["inside"], true) << sel << ": the path runs past its pane" << at;
  // The drive's end shows: what tells one card from the next where the
  // line has room for it (the top bar's has not), else as much as fits.
  const std::string end = p.js(
      "const t = one(args.sel).querySelector('.path-tail');"
      "return textOf(t.classList.contains('is-split') ? t.querySelector('.path-tail-end') : t);",
      {{"sel", sel}});
  EXPECT_THAT(drive, ::testing::EndsWith(end)) << sel << at;
  EXPECT_TRUE(p.shows_whole(sel, 0, end)) << sel << ": the drive's end \"" << end << "\"" << at;
  if (end_whole) {
    EXPECT_THAT(end, ::testing::EndsWith(kEnd)) << sel << at;
  }
  EXPECT_THAT(p.cut_path_problems(sel + " .path-middle"), ::testing::IsEmpty()) << at;
  // On the path's line the words after it start after the path's last
  // glyph, and those before it end before its first; on a line of their
  // own they are below or above it.
  const auto beside = [&](const uc::Json& w) { return std::abs(w["top"].get<double>() - l["pathTop"].get<double>()) < 4; };
  const uc::Json& after = l["after"];
  ASSERT_TRUE(after.is_object()) << sel << ": no \"" << words << "\"" << at;
  EXPECT_TRUE(p.shows_whole(sel, 0, words)) << sel << ": \"" << words << "\"" << at;
  EXPECT_EQ(after["lines"], 1) << sel << ": the words after the path wrap" << at;
  if (beside(after)) {
    EXPECT_LE(l["pathRight"].get<double>(), after["left"].get<double>() + 0.5)
        << sel << ": the path runs under its words by " << l["pathRight"].get<double>() - after["left"].get<double>()
        << " px" << at;
  }
  if (lead.empty()) return;
  const uc::Json& before = l["before"];
  ASSERT_TRUE(before.is_object()) << sel << ": no \"" << lead << "\"" << at;
  EXPECT_TRUE(p.shows_whole(sel, 0, lead)) << sel << ": \"" << lead << "\"" << at;
  EXPECT_EQ(before["lines"], 1) << sel << ": the words before the path wrap" << at;
  if (beside(before)) {
    EXPECT_LE(before["right"].get<double>(), l["pathLeft"].get<double>() + 0.5)
        << sel << ": the path runs under the words before it" << at;
  }
}

// One drive of twelve photos, stopped while three of them are on their way:
// what the progress screen, the rail and Home say at both widths, then the
// drive answering again.
void while_the_drive_does_not_answer(const std::string& prefix, const fs::path& at, const std::string& shot) {
  Page& p = pg();
  const fs::path image = world().photos / (prefix + shot + ".img");
  support::ExfatMount drive(image.string(), at.string(), "32M");
  if (!drive.ok) {
    std::printf("[   NOTE   ] a drive that does not answer is not tried: no exFAT drive through FUSE here (%s)\n",
                drive.error.c_str());
    return;
  }
  std::vector<std::pair<std::string, uint64_t>> list;
  for (int i = 1; i <= 12; ++i) list.emplace_back("IMG_" + std::to_string(1000 + i) + ".JPG", 145'000 + i * 1'000);
  const auto files = make_files(at / "DCIM", list, 61);

  p.rail("Upload photos");
  p.wait_text("main h1", "New upload", 30s);
  p.wait("all('.dropdown').length === 2 && all('.dropdown')[1].querySelectorAll('[role=option]').length > 0",
         "the wedding list");
  p.click("Choose…");
  p.answer_folder_dialog(kUploadDialog, at / "DCIM");
  p.wait("one('.preview-line')", "the folder's preview", 30s);
  // Three photos are on their way (held at the service) when the drive stops.
  svc().hold("put");
  p.wait("one('.pick .actions-bar button') && !one('.pick .actions-bar button').disabled", "the start button", 30s);
  p.js("press(one('.pick .actions-bar button'), 'the start button'); return true;");
  p.wait_for([&] { return svc().held("put") == 3; }, "three PUTs held at the service", 30s);
  // However the flow ends, the drive answers again before it is unmounted.
  ASSERT_TRUE(drive.stop_answering()) << drive.error;
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  svc().release_holds();
  uc::Json stats;
  p.wait_for(
      [&] {
        stats = p.invoke("stats");
        return stats["not_answering"] == uc::Json::array({at.string()}) && stats["running"] == false;
      },
      "the engine to find the drive not answering and nap", 30s);
  EXPECT_EQ(stats["completed"], 0) << uc::dump_json(stats);

  const std::string drive_text = at.string();
  const std::string waiting = "Upload waiting: " + drive_text + " is not answering";
  // What the page shows from the next events on: the engine naps, nothing
  // has moved for some seconds, fewer than the speed's 8 s.
  progress_events(2);
  const std::string function_id = p.invoke("session")["job"]["function_id"].get<std::string>();
  p.rail("Upload photos");
  p.at_both_widths([&](int width) {
    const std::string where = " at " + std::to_string(width) + " px";
    p.wait("one('.progress .not-answering')", "the line of the drive" + where, 30s);
    drawn();
    EXPECT_EQ(p.heading(), "Uploading") << where;
    names_the_drive(".progress .not-answering", "", drive_text, kWords, true, where);
    // Nothing moves: no speed, no time left, not all done.
    const uc::Json d = p.js(
        "const out = {}; for (const dt of all('dl.details dt')) out[textOf(dt)] = textOf(dt.nextElementSibling);"
        "out.percent = textOf(one('.progress .percent')); return out;");
    EXPECT_EQ(d["Speed"], "\u2014") << where;
    EXPECT_EQ(d["ETA"], "\u2014") << where;
    EXPECT_NE(d["percent"], "100%") << where;
    // The rail (at 700 px the top bar) keeps the job's line and says why.
    p.wait("textOf(one('nav.rail .activity-text')) === args.t", "the rail's line" + where, 30s, {{"t", waiting}});
    names_the_drive("nav.rail .activity-text", "Upload waiting:", drive_text, "is not answering", width > 719, where);
    p.shot_here(prefix + shot + "-progress");
    p.rail("Home");
    p.wait_text("main h1", "Lumbra Weddings");
    p.wait("textOf(one('main .home p.small[role=status]')) === args.t", "Home's line" + where, 30s, {{"t", waiting}});
    drawn();
    names_the_drive("main .home p.small[role=status]", "Upload waiting:", drive_text, "is not answering", true, where);
    p.shot_here(prefix + shot + "-home");
    // The rail's line leads back to the job.
    p.js("press(one('nav.rail button.activity'), 'the activity line'); return true;");
    p.wait_text("main h1", "Uploading");
  });

  // The drive answers: every photo goes up, once.
  drive.answer_again();
  p.wait_text("main h1", "All uploaded", 60s);
  expect_received(files, function_id);
  p.wait("all('nav.rail .activity').length === 0", "the rail's line to go once every photo is up");
}

void waits_on_a_drive(const std::string& prefix) {
  start_afresh(/*signed_in=*/true);
  const fs::path base = world().photos / (prefix + "drives");
  // A long path whose last folder could fit its line, and a last name of
  // 200 characters that cannot.
  while_the_drive_does_not_answer(
      prefix, folder_of_length(base / "a", std::string("Asha and Vikram wedding reception ") + kEnd, 180),
      "50-drive-not-answering");
  std::string name = "Asha and Vikram wedding reception at the Lakeside Palace, ";
  while (name.size() < 200 - 1 - std::string(kEnd).size()) name += "long night of music ";
  name = name.substr(0, 200 - 1 - std::string(kEnd).size()) + " " + kEnd;
  ASSERT_EQ(name.size(), 200u);
  fs::create_directories(base / "b" / name);
  while_the_drive_does_not_answer(prefix, base / "b" / name, "51-drive-long-name-not-answering");
}

TEST(Waiting, ADriveThatDoesNotAnswerSaidWithItsPathWhole) { steps([] { waits_on_a_drive(""); }); }
TEST(WaitingDark, ADriveThatDoesNotAnswerSaidWithItsPathWhole) { steps([] { waits_on_a_drive("dark-"); }); }

}  // namespace
}  // namespace page
