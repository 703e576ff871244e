// Bridge round trip (page -> native -> page) measured inside the real page of
// the real window: sequential invoke() calls timed with performance.now().
// Prints one JSON object per measured call kind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "src/shell/shell.hpp"
#include "tests/shell_e2e/driver.hpp"

namespace {

// performance.now() is coarsened to 1 ms in WebKit, so single calls cannot
// be timed: batches of `batch` sequential calls are timed and divided.
constexpr const char* kLoop = R"JS(
const ipc = window.__TARVIX_IPC__;
const one = async () => {
  try { await ipc.invoke(args.name, args.args); return 'ok'; } catch (e) { return String(e); }
};
const answer = await one();
for (let i = 0; i < 200; i++) await one();
const per = [];
let coarse_nonzero = 0;
for (let b = 0; b < args.batches; b++) {
  const t0 = performance.now();
  for (let i = 0; i < args.batch; i++) {
    const c0 = performance.now();
    await one();
    if (performance.now() - c0 >= 1) coarse_nonzero++;
  }
  per.push((performance.now() - t0) / args.batch);
}
per.sort((a, b) => a - b);
const q = (f) => per[Math.min(per.length - 1, Math.floor(f * per.length))];
return { name: args.name, answer: answer.slice(0, 70), calls: args.batches * args.batch, batch: args.batch,
         median_ms: q(0.5), p10_ms: q(0.1), p90_ms: q(0.9), max_batch_ms: per[per.length - 1],
         share_of_calls_crossing_a_ms_tick: coarse_nonzero / (args.batches * args.batch) };
)JS";

}  // namespace

int main(int argc, char** argv) {
  static int batches = argc > 1 ? std::atoi(argv[1]) : 60;
  static app::shell::RunHooks hooks;
  hooks.on_ready = [](app::App&, app::shell::MainWindow& w) {
    static e2e::PageDriver page(w);
    std::thread([] {
      int rc = 0;
      if (!page.wait_for_js("window.__TARVIX_IPC__ && document.getElementById('root') && "
                            "document.getElementById('root').childElementCount > 0",
                            std::chrono::seconds(60))) {
        std::fprintf(stderr, "page not ready\n");
        _exit(1);
      }
      // An unknown name is answered by the dispatcher on the main thread;
      // choose_folder with a wrong argument is refused in its task on the
      // runtime; session goes through the task and the blocking pool.
      for (const char* name : {"no_such_command", "choose_folder", "session"}) {
        uc::Json args = {{"name", name}, {"batches", batches}, {"batch", 50}, {"args", uc::Json::object()}};
        if (std::string(name) == "choose_folder") args["args"] = {{"purpose", 1}};
        auto r = page.call(kLoop, args, std::chrono::seconds(300));
        if (!r.ok) {
          std::fprintf(stderr, "%s: %s\n", name, r.error.c_str());
          rc = 1;
          continue;
        }
        std::printf("%s\n", uc::dump_json(r.value).c_str());
        std::fflush(stdout);
      }
      _exit(rc);
    }).detach();
  };
  app::shell::run(&hooks);
}
