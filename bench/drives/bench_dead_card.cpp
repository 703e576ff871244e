// A card that stops answering, tried again and again while the user waits:
// how long `session` and a start of a healthy local folder take to answer.
//
//   bench_dead_card [--pairs N] [--tries N]
//
// Each pair runs two rounds on fresh data folders and a fresh command host,
// in alternating order:
//   base   the card answers; nothing else is asked
//   dead   the card's FUSE daemon is stopped, then N tries of its folder
//          (previews and starts, half each) are sent at once
// and each round times, from then on, the answer to `session` and then to a
// start of a healthy folder on the local disk. The dead round also times
// until every try was answered (each is refused once the card is seen not
// to answer). Figures are min / median / max over the pairs, with the load.
// Needs root (a loop device and a FUSE mount); without them it says so and
// ends with 77.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/spread.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Thrown, not exited on, so the card's daemon is woken and its mount
// undone on the way out.
[[noreturn]] void die(const std::string& msg) { throw std::runtime_error(msg); }

void make_photos(const std::string& folder, const std::string& prefix) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 4; ++i)
    support::write_file(folder + "/" + prefix + std::to_string(i) + ".jpg", "\xff\xd8\xff\xe0" + std::string(2000, 'x'));
}

struct Round {
  double session_ms = 0, start_ms = 0, tries_ms = 0;
};

Round run_round(const std::string& root, int n, support::ExfatMount& drive, const std::string& card,
                const std::string& healthy, int tries, bool dead) {
  support::DataHome data(root + "/round" + std::to_string(n));
  // Nothing listens there: the engine only retries in the background.
  data.save(support::signed_in("http://127.0.0.1:9"));
  host::CommandHost h(data.home, data.home + "/host.log");
  if (!h.call("session").ok) die("the host did not answer its first session");

  std::vector<int> sent;
  if (dead) {
    if (!drive.stop_answering()) die("the card's daemon could not be stopped: " + drive.error);
    // Without this the card's folder would be answered from the cache.
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  }
  const auto tries_sent = Clock::now();
  for (int i = 0; dead && i < tries; ++i)
    sent.push_back(i % 2 ? h.send("start", support::start_args(card))
                         : h.send("preview_folder", {{"folder", card}, {"includeRaw", false}}));

  Round r;
  auto t0 = Clock::now();
  if (!h.reply_within(h.send("session", uc::Json::object()), 60s)) die("session got no answer within 60 s");
  r.session_ms = ms_since(t0);
  t0 = Clock::now();
  const auto started = h.reply_within(h.send("start", support::start_args(healthy)), 60s);
  if (!started) die("the healthy start got no answer within 60 s");
  if (!started->ok) die("the healthy start was refused: " + started->error);
  r.start_ms = ms_since(t0);
  for (int id : sent) {
    const auto answer = h.reply_within(id, 60s);
    if (!answer) die("a try of the dead card got no answer within 60 s");
    if (answer->ok) die("a try of the dead card was not refused");
  }
  if (dead) {
    r.tries_ms = ms_since(tries_sent);
    drive.answer_again();
  }
  return r;
}

int run(int pairs, int tries) {
  support::TempDir tmp("tarvix-bench-dead-card-");
  const std::string root = tmp.path();
  support::ExfatMount drive(root + "/card.img", root + "/card", "16M");
  if (!drive.ok) {
    std::printf("bench_dead_card: skipped, no exFAT drive through FUSE here: %s\n", drive.error.c_str());
    return 77;
  }
  const std::string card = root + "/card/DCIM", healthy = root + "/healthy";
  make_photos(card, "card");
  make_photos(healthy, "ok");

  bench::Spread base_session, dead_session, session_ratio, base_start, dead_start, start_ratio, all_tries;
  int round = 0;
  for (int p = 0; p < pairs; ++p) {
    Round base, dead;
    // Alternate which round goes first, so neither always meets a warmer machine.
    if (p % 2 == 0) {
      base = run_round(root, round++, drive, card, healthy, tries, false);
      dead = run_round(root, round++, drive, card, healthy, tries, true);
    } else {
      dead = run_round(root, round++, drive, card, healthy, tries, true);
      base = run_round(root, round++, drive, card, healthy, tries, false);
    }
    base_session.add(base.session_ms);
    dead_session.add(dead.session_ms);
    session_ratio.add(dead.session_ms / base.session_ms);
    base_start.add(base.start_ms);
    dead_start.add(dead.start_ms);
    start_ratio.add(dead.start_ms / base.start_ms);
    all_tries.add(dead.tries_ms);
  }

  std::printf("bench_dead_card: %d pairs, %d tries of the dead card, load %s\n", pairs, tries,
              bench::load_average().c_str());
  std::printf("  session        base %s\n", base_session.text(" ms", "%.1f").c_str());
  std::printf("                 dead %s\n", dead_session.text(" ms", "%.1f").c_str());
  std::printf("                 dead/base %s\n", session_ratio.text("x").c_str());
  std::printf("  healthy start  base %s\n", base_start.text(" ms", "%.1f").c_str());
  std::printf("                 dead %s\n", dead_start.text(" ms", "%.1f").c_str());
  std::printf("                 dead/base %s\n", start_ratio.text("x").c_str());
  std::printf("  every try answered after %s\n", all_tries.text(" ms", "%.0f").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 5, tries = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pairs" && i + 1 < argc) pairs = std::atoi(argv[++i]);
    else if (a == "--tries" && i + 1 < argc) tries = std::atoi(argv[++i]);
    else pairs = 0;
  }
  if (pairs < 1 || tries < 1) {
    std::fprintf(stderr, "usage: bench_dead_card [--pairs N>=1] [--tries N>=1]\n");
    return 2;
  }
  try {
    return run(pairs, tries);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_dead_card: %s\n", e.what());
    return 1;
  }
}
