// The fixture of the engine tests: an in-process fake of the service and a
// real queue file. Delays are shortened through the engine's configuration
// and every nap is recorded. Included once per test program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/drives.hpp"
#include "core/api/client.hpp"
#include "common/log.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/queue.hpp"
#include "core/engine/stats.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uc::Error;
using uc::ErrorKind;
using uc::NapKind;
using uc::UploadStatus;

namespace {

// The engine's naps are shortened to milliseconds here: poll as often.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit = 10s) {
  return support::wait_until(pred, limit, 2ms);
}

[[maybe_unused]] Error http(int status) { return Error::http(status, "detail", std::to_string(status) + " Status: detail"); }
// Built as the client builds it: the client's text is also the cause.
[[maybe_unused]] Error network() { return uc::network_error("connection reset"); }

// The service as the engine sees it. Slots are handed out in order unless a
// test asks otherwise; PUT bodies are kept per upload address.
class FakeApi : public uc::UploadApi {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Error> reserve_errors, complete_errors;
  std::map<size_t, Error> reserve_error_at;  // by reservation, from 0
  std::map<std::string, std::deque<Error>> put_errors;  // by file name
  bool reverse_slots = false;
  size_t drop_last_slots = 0;
  int64_t confirm_fewer = 0;
  // A PUT of one of these file names waits until `release` is set.
  std::set<std::string> hold_names;
  int holding = 0;
  bool release = false;
  // PUTs under way but for their reads of the file (a transfer blocked in
  // a read sends nothing meanwhile), and the most there were at once.
  int sending = 0;
  int most_sending = 0;

  std::vector<std::vector<uc::ReserveItem>> reserves;
  std::vector<std::vector<std::string>> completes;
  std::vector<std::string> put_names;
  std::map<std::string, std::string> stored;  // upload address -> body
  std::map<std::string, uint64_t> reserved_size;  // upload address -> size named in its reservation
  int next_photo = 0;

  // Runs at the start of every reservation (tests look at the queue then).
  std::function<void()> on_reserve;
  // Runs at the start of every PUT with the file's name.
  std::function<void(const std::string&)> on_put;

  uc::Result<std::vector<uc::UploadSlot>> reserve(const std::string& fn,
                                                  const std::vector<uc::ReserveItem>& items) override {
    if (on_reserve) on_reserve();
    std::unique_lock lk(mu);
    reserves.push_back(items);
    if (hold_reserve && !wait_gate(lk)) return uc::network_error("aborted", {"the upload was stopped"});
    if (auto it = reserve_error_at.find(reserves.size() - 1); it != reserve_error_at.end()) return it->second;
    if (!reserve_errors.empty()) {
      Error e = reserve_errors.front();
      reserve_errors.pop_front();
      return e;
    }
    std::vector<uc::UploadSlot> slots;
    for (const auto& it : items) {
      int n = ++next_photo;
      slots.push_back({"photo-" + std::to_string(n), it.filename, "mem://" + fn + "/" + std::to_string(n),
                       "key-" + std::to_string(n)});
      reserved_size[slots.back().upload_url] = it.size_bytes;
    }
    if (reverse_slots) std::reverse(slots.begin(), slots.end());
    slots.resize(slots.size() - std::min(drop_last_slots, slots.size()));
    return slots;
  }

  uc::Status put(const std::string& url, const std::string& path, const std::string& content_type, uint64_t size,
                 std::shared_ptr<std::atomic<uint64_t>> counter) override {
    std::string name = uc::display_name(path);
    if (on_put) on_put(name);
    Sending under_way(*this);
    {
      std::unique_lock lk(mu);
      put_names.push_back(name);
      auto& errs = put_errors[name];
      if (!errs.empty()) {
        Error e = errs.front();
        errs.pop_front();
        return e;
      }
      if (hold_names.count(name) && !wait_gate(lk)) return uc::network_error("aborted", {"the upload was stopped"});
    }
    std::string body;
    // A transfer sends nothing while it reads.
    under_way.set(false);
    {
      // Read as the client reads it: a call to the file's drive while it
      // lasts, which a drive that stops answering holds.
      uc::drives::Op op(uc::drives::drive_of(path));
      std::ifstream in(path, std::ios::binary);
      if (!in) return Error("open " + path + ": missing");
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    // As the client: what a read brings back after the stop is not sent.
    if (aborted()) return uc::network_error("aborted", {"the upload was stopped"});
    under_way.set(true);
    if (body.size() != size) return Error("Source file changed after it was queued.");
    counter->fetch_add(body.size());
    std::lock_guard lk(mu);
    stored[url] = body;
    return {};
  }

  uc::Result<uc::CompleteOut> complete(const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    completes.push_back(ids);
    if (!complete_errors.empty()) {
      Error e = complete_errors.front();
      complete_errors.pop_front();
      return e;
    }
    return uc::CompleteOut{static_cast<uint64_t>(static_cast<int64_t>(ids.size()) - confirm_fewer)};
  }

  // Counts a PUT in `sending` from its start to its end, but while it is
  // set off.
  class Sending {
   public:
    explicit Sending(FakeApi& api) : api_(api) { set(true); }
    ~Sending() { set(false); }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    void set(bool on) {
      if (on == on_) return;
      on_ = on;
      std::lock_guard lk(api_.mu);
      api_.sending += on ? 1 : -1;
      api_.most_sending = std::max(api_.most_sending, api_.sending);
    }

   private:
    FakeApi& api_;
    bool on_ = false;
  };

  void open_gate() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }

  // A held call ends as the real client's aborted transfer does.
  // The engine's stop flag, seen as the real client sees it.
  std::shared_ptr<const std::atomic<bool>> stop;
  bool hold_reserve = false;
  // A held transfer that the abort cannot reach (blocked in a read of its
  // file): it notices the stop only once the gate lets it go on, as the
  // real client does when the read returns.
  bool ignore_abort = false;
  std::shared_ptr<uc::UploadApi> abortable(std::shared_ptr<const std::atomic<bool>> s) override {
    std::lock_guard lk(mu);
    stop = std::move(s);
    return nullptr;  // the engine keeps this object
  }
  bool aborted() const { return stop && stop->load(); }
  // Waits for the gate or an abort; false when aborted.
  bool wait_gate(std::unique_lock<std::mutex>& lk) {
    ++holding;
    cv.notify_all();
    while (!release && !(aborted() && !ignore_abort)) cv.wait_for(lk, std::chrono::milliseconds(5));
    return !aborted();
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lk(mu);
    return f();
  }
};

struct Row {
  std::string status;
  int64_t attempts;
  std::string error;
  std::string photo_id;
  int64_t put_completed;
};

class EngineTest : public ::testing::Test {
 protected:
  support::TempDir dir{"engine-test-"};
  std::shared_ptr<uc::UploadQueue> q;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::mutex nap_mu;
  std::vector<std::pair<NapKind, uc::Nanos>> naps;
  uc::EngineConfig cfg;

  void SetUp() override {
    auto r = uc::open_queue((dir / "queue.sqlite").string());
    ASSERT_TRUE(r.ok()) << r.error().text();
    q = *r;
    cfg.retry_base = 1ms;
    cfg.idle_wait = 1h;  // woken by the tests, never waited out
    cfg.failed_pass_wait = 5ms;
    cfg.pause_step = 1h;
    cfg.on_nap = [this](NapKind k, uc::Nanos d) {
      std::lock_guard lk(nap_mu);
      naps.emplace_back(k, d);
    };
  }

  std::string write_file(const std::string& rel, const std::string& body) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  // Writes the files and queues them for one function.
  void queue_files(const std::vector<std::pair<std::string, std::string>>& files, const std::string& fn = "fn1") {
    std::vector<uc::NewRow> rows;
    std::vector<std::string> paths;
    for (const auto& [rel, body] : files) paths.push_back(write_file(rel, body));
    for (size_t i = 0; i < files.size(); ++i) rows.push_back({paths[i], files[i].second.size(), 1});
    ASSERT_EQ(*q->enqueue_rows(rows, fn, "w1"), files.size());
  }
  std::vector<Row> rows() {
    return q->with_db([](uc::sql::Db& db) {
      auto st = uc::sql::Stmt::prepare(db, "SELECT status, attempts, COALESCE(error,''), COALESCE(photo_id,''), "
                                           "put_completed FROM files ORDER BY id");
      std::vector<Row> out;
      while (*st->step()) out.push_back({st->text(0), st->i64(1), st->text(2), st->text(3), st->i64(4)});
      return out;
    });
  }
  bool all_status(const std::string& s) {
    auto r = rows();
    return std::all_of(r.begin(), r.end(), [&](const Row& x) { return x.status == s; });
  }
  std::vector<uc::Nanos> naps_of(NapKind k) {
    std::lock_guard lk(nap_mu);
    std::vector<uc::Nanos> out;
    for (auto& [kind, d] : naps)
      if (kind == k) out.push_back(d);
    return out;
  }
  std::shared_ptr<uc::EngineHandle> spawn() {
    auto h = uc::spawn_engine(q, api, cfg);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : nullptr;
  }
  // Waits until the engine has gone idle after its work.
  bool settled() {
    return wait_until([&] {
      auto r = rows();
      return !naps_of(NapKind::Idle).empty() && !r.empty() && std::none_of(r.begin(), r.end(), [](const Row& x) {
        return x.status == "queued" || x.status == "reserved" || x.status == "uploading" || x.status == "uploaded";
      });
    });
  }
};

}  // namespace
