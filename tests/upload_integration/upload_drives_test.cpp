// The upload job commands against drives and folders that stop answering
// (a network share or a card reader that hangs, an exFAT drive whose FUSE
// daemon is stopped, reads held at a gate): no job command, heartbeat or
// other folder waits for them, and nothing piles up when the user tries
// again.
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/drives.hpp"
#include "core/engine/queue.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/read_gate.hpp"
#include "tests/support/sha256.hpp"
#include "tests/upload_integration/fixture.hpp"
#include "tests/upload_integration/host_process.hpp"

using namespace upload_it;

namespace {

// A start whose folder listing hangs (a network mount that stops
// answering) holds up no other job command: each of these answers while
// the listing is held. What came meanwhile stands: after a sign-out or a
// pairing the start refuses as it would have had it come after them, after
// a cancel or another start (asked for later than this one) it refuses with
// what happened, and so it does when a sign-out was followed by a sign-in,
// or a pairing by a disconnect; it leaves nothing behind.
TEST_F(UploadCommands, AStartListingAHeldFolderHoldsUpNoOtherJobCommand) {
  struct Case {
    std::vector<std::pair<std::string, uc::Json>> commands;  // in order; a null start: the other folder's
    std::string start_error;                                 // "{}" stands for the held folder
  };
  const uc::Json none = uc::Json::object();
  const uc::Json pairing = {{"code", "PAIR-1234"}, {"deviceName", "Studio"}};
  const uc::Json phone = {{"phone", "+911234567890"}};
  const uc::Json code = {{"phone", "+911234567890"}, {"code", "123456"}};
  const std::vector<Case> cases = {
      {{{"cancel_job", none}}, "The upload job was cancelled while {} was being read; this upload was not started."},
      {{{"start", uc::Json()}}, "Another upload was started while {} was being read; this upload was not started."},
      {{{"sign_out", none}}, "Sign in before starting an upload."},
      {{{"camera_pair", pairing}}, "End camera pairing before starting a normal upload."},
      {{{"sign_out", none}, {"login_request", phone}, {"login_verify", code}},
       "You signed out while {} was being read; this upload was not started."},
      {{{"camera_pair", pairing}, {"camera_disconnect", none}},
       "A camera was paired while {} was being read; this upload was not started."},
  };
  int round = 0;
  for (Case c : cases) {
    const std::string& command = c.commands.front().first;
    SCOPED_TRACE(c.commands.back().first);
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string dir = root + "/held" + std::to_string(++round);
    const std::string last = dir + "/last", folder = dir + "/slow", other_folder = dir + "/later";
    make_photos(last, 1, 1000, "last");
    make_photos(folder, 5, 1000, "slow");
    make_photos(other_folder, 2, 1000, "later");
    for (auto& [name, args] : c.commands)
      if (name == "start") args = start_args(other_folder);
    if (auto at = c.start_error.find("{}"); at != std::string::npos) c.start_error.replace(at, 2, folder);
    app::Settings before = signed_in();
    before.job = job(last, false);
    save_settings(before);
    // A listing held at the gate is a slow one here: the start waits for
    // it, however long the test's steps take.
    auto& h = start_host({"--stall-after-ms", "600000"});

    support::ReadGate gate({folder});
    if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
    const int start = h.send("start", start_args(folder));
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "the start never listed its folder";
    for (const auto& [name, args] : c.commands) {
      const int other = h.send(name, args);
      // Waited for while the listing is held; the limit only ends a wait
      // that would otherwise last as long as the gate does.
      const auto held_answer = h.reply_within(other, 30s);
      ASSERT_TRUE(held_answer) << name << " waited for the start's listing";
      EXPECT_TRUE(held_answer->ok) << name << ": " << held_answer->error;
    }
    EXPECT_TRUE(gate.reached()) << "the listing was not held";
    EXPECT_FALSE(h.has_reply(start)) << "the start answered with its listing held";
    gate.release();

    auto r = h.wait_reply(start, 60s);
    EXPECT_FALSE(r.ok) << "the start went on: " << r.value.dump();
    EXPECT_EQ(r.error, c.start_error);
    auto session = h.call("session");
    ASSERT_TRUE(session.ok) << session.error;
    if (command == "start") {
      // The later start's job goes on alone: its photos, each sent once.
      EXPECT_EQ(saved().job, job(other_folder, false));
      EXPECT_EQ(session.value["engine_running"], true);
      ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 2; }, 60s)) << rows() << " rows";
      EXPECT_EQ(rows(), 2);
      const uc::Json uploads = fake->uploads();
      EXPECT_EQ(uploads.size(), 2u);
      for (auto& [key, u] : uploads.items()) {
        EXPECT_EQ(u["count"], 1) << key;
        EXPECT_EQ(u["filename"].get<std::string>().rfind("slow", 0), std::string::npos) << key;
      }
    } else {
      EXPECT_EQ(rows(), 0);
      EXPECT_FALSE(saved().job.has_value());
      EXPECT_EQ(session.value["engine_running"], false);
      EXPECT_EQ(session.value["job"], nullptr);
    }
  }
}

// A start that waits on its folder's listing (a card that stopped
// answering) is given up: when the listing comes back it is refused, and
// queues nothing of the card. The give-up changes nothing else: the running
// job keeps its rows, its transfers and its pause; a start of another
// folder asked for after it goes on, and the old start never overtakes it.
TEST_F(UploadCommands, AStartGivenUpWhileItsFolderIsReadQueuesNothing) {
  for (const bool later_start : {true, false}) {
    SCOPED_TRACE(later_start ? "another folder started after the give-up" : "nothing started after it");
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string dir = root + (later_start ? "/given-up-then-other" : "/given-up");
    const std::string last = dir + "/last", card = dir + "/card", other = dir + "/other";
    make_photos(last, 6, 4000, "last");
    make_photos(card, 5, 1000, "card");
    make_photos(other, 2, 1000, "other");
    save_settings(signed_in());
    // The running job's transfers stay in flight while the test looks.
    fake->hold("put");
    // The card's listing held at the gate is a slow one: the start waits
    // for it until it is given up, however long the test's steps take.
    auto& h = start_host({"--stall-after-ms", "600000"});
    ASSERT_TRUE(h.call("start", start_args(last)).ok);
    ASSERT_TRUE(wait_until([&] { return fake->held("put") == 3; }, 30s)) << fake->held("put") << " PUTs held";
    ASSERT_TRUE(h.call("pause").ok);

    support::ReadGate gate({card});
    if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
    const int held_start = h.send("start", start_args(card));
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "the start never listed its folder";
    auto given_up = h.call("give_up_start", uc::Json::object(), 30s);
    ASSERT_TRUE(given_up.ok) << given_up.error;
    EXPECT_TRUE(given_up.value.is_null()) << given_up.value.dump();

    // Nothing of the running job changed.
    auto stats = h.call("stats");
    ASSERT_TRUE(stats.ok) << stats.error;
    EXPECT_EQ(stats.value["paused"], true);
    EXPECT_EQ(fake->held("put"), 3);
    auto session = h.call("session");
    EXPECT_EQ(session.value["engine_running"], true);
    EXPECT_EQ(saved().job, job(last, false));
    EXPECT_EQ(rows(), 6);

    if (later_start) {
      auto started = h.call("start", start_args(other), 30s);
      ASSERT_TRUE(started.ok) << started.error;
      EXPECT_EQ(started.value.dump(), R"({"enqueued":2,"already_known":0})");
    }
    EXPECT_FALSE(h.has_reply(held_start)) << "the start answered with its listing held";
    gate.release();
    auto r = h.wait_reply(held_start, 60s);
    EXPECT_FALSE(r.ok) << "the start given up went on: " << r.value.dump();
    EXPECT_EQ(r.error, "The start was given up while " + card + " was being read; this upload was not started.");

    for (const auto& path : row_paths()) EXPECT_EQ(path.find("/card/"), std::string::npos) << path << " was queued";
    EXPECT_EQ(saved().job, job(later_start ? other : last, false));
    fake->release_holds();
    if (!later_start) {
      EXPECT_EQ(h.call("stats").value["paused"], true);
      ASSERT_TRUE(h.call("resume").ok);
    }
    const int all = later_start ? 8 : 6;
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == all; }, 60s)) << rows() << " rows";
    EXPECT_EQ(rows(), all);
    for (const auto& name : uploaded_names()) EXPECT_EQ(name.rfind("card", 0), std::string::npos) << name;
  }
}

// No job command waits for the running job's watched folder, whose listing
// hangs (a network mount that stops answering): each answers while the
// watcher's listing is held. The stopped watcher hands on nothing it finds
// once the listing answers, and its thread then ends on its own.
TEST_F(UploadCommands, NoJobCommandWaitsForTheWatchedFolder) {
  for (const std::string command : {"cancel_job", "start", "sign_out"}) {
    SCOPED_TRACE(command);
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string dir = root + "/watched-" + command;
    const std::string watched = dir + "/watched", later = dir + "/later";
    make_photos(watched, 1, 1000, "first");
    make_photos(later, 2, 1000, "later");
    save_settings(signed_in());
    auto& h = start_host();
    auto started = h.call("start", start_args(watched));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 1; }, 60s));

    support::ReadGate gate({watched});
    if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
    // A new photo: the watcher lists its folder again, and that listing hangs.
    make_photos(watched, 1, 1000, "second");
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "the watcher never listed its folder again";

    const int sent = h.send(command, command == "start" ? start_args(later) : uc::Json::object());
    // The limit only ends a wait that would otherwise last as long as the gate.
    const auto held_answer = h.reply_within(sent, 30s);
    EXPECT_TRUE(held_answer) << command << " waited for the watched folder's listing";
    EXPECT_TRUE(gate.reached()) << "the listing was not held";
    gate.release();
    const host::Reply answer = held_answer ? *held_answer : h.wait_reply(sent, 60s);
    ASSERT_TRUE(answer.ok) << answer.error;

    const size_t watchers = command == "start" ? 1 : 0;
    EXPECT_TRUE(wait_until([&] { return support::threads_named("uploader-watch", h.pid()) == watchers; }, 30s))
        << "the stopped watcher's thread did not end once its folder answered";
    if (command == "start") {
      ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 2; }, 60s)) << rows() << " rows";
      for (const std::string& path : row_paths()) EXPECT_EQ(path.rfind(later + "/", 0), 0u) << path;
    }
    EXPECT_EQ(rows(), command == "start" ? 2 : 0) << "the stopped watcher queued what its listing found";
  }
}

}  // namespace

namespace {

// A worker reading a photo from a folder that stops answering (a share or a
// card reader that hangs) holds up no job command: each of these, which
// stops the engine, answers while every read of the job's photos is held.
// The stopped engine's photos go back to the queue; once its read comes
// back it sends nothing and its threads end on their own, and every photo
// that is uploaded afterwards is stored and confirmed once.
TEST_F(UploadCommands, NoJobCommandWaitsForAPhotoRead) {
  struct Case {
    std::string command;
    bool job_goes_on;  // the photos of the held job are uploaded afterwards
  };
  const std::vector<Case> cases = {
      {"cancel_job", false}, {"sign_out", false},      {"camera_disconnect", false},
      {"start", true},       {"resume_pending", true},
  };
  const int n = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string dir = root + "/read-" + c.command;
    const std::string held_folder = dir + "/held", later = dir + "/later";
    make_photos(held_folder, n, 3000, "held");
    make_photos(later, 2, 1000, "later");
    std::vector<fs::path> held_photos;
    for (const auto& e : fs::directory_iterator(held_folder)) held_photos.push_back(e.path());
    save_settings(signed_in());
    auto& h = start_host();

    support::ReadGate gate(held_photos);
    if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
    auto started = h.call("start", start_args(held_folder));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "no worker read a photo";

    const int sent = h.send(c.command, c.command == "start" ? start_args(later) : uc::Json::object());
    // The limit only ends a wait that would otherwise last as long as the gate.
    const auto held_answer = h.reply_within(sent, 30s);
    EXPECT_TRUE(held_answer) << c.command << " waited for a read of a photo";
    EXPECT_TRUE(gate.reached()) << "the read was not held";
    // Nothing else waits behind it either.
    const auto session = h.reply_within(h.send("session", uc::Json::object()), 30s);
    EXPECT_TRUE(session && session->ok);
    gate.release();
    const host::Reply answer = held_answer ? *held_answer : h.wait_reply(sent, 60s);
    ASSERT_TRUE(answer.ok) << answer.error;

    const int expected = c.job_goes_on ? n + (c.command == "start" ? 2 : 0) : 0;
    if (c.job_goes_on) {
      ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == expected; }, 90s)) << rows() << " rows";
    }
    // One engine thread at most is left: the running one's, idle.
    EXPECT_TRUE(wait_until([&] { return support::threads_named("uploader-engine", h.pid()) <= 1; }, 30s))
        << "the stopped engine's threads did not end once the read came back";
    EXPECT_EQ(rows(), expected);
    const uc::Json uploads = fake->uploads();
    EXPECT_EQ(uploads.size(), size_t(expected)) << uploads.dump();
    for (auto& [key, u] : uploads.items()) EXPECT_EQ(u["count"], 1) << key;
    const auto confirmed = confirmed_slots(*fake);
    EXPECT_EQ(confirmed.size(), size_t(expected));
    for (auto& [name, keys] : confirmed) EXPECT_EQ(keys.size(), 1u) << name << " confirmed under " << keys.size();
    EXPECT_EQ(statuses()["reserved"] + statuses()["uploading"], 0);
  }
}

// In camera mode the heartbeat goes on while a photo's read is held and a
// cancel has stopped the engine: the camera does not look offline to the
// service.
TEST_F(UploadCommands, TheHeartbeatGoesOnWhileAPhotoReadIsHeld) {
  const std::string tether = root + "/tether";
  std::vector<fs::path> held_photos;
  make_photos(tether, 6, 3000, "cam");
  for (const auto& e : fs::directory_iterator(tether)) held_photos.push_back(e.path());
  save_settings(signed_out());
  host = std::make_unique<host::CommandHost>(data_home, root + "/host.log",
                                             std::vector<std::string>{"--heartbeat-period-ms", "100"});
  auto& h = *host;
  auto paired = h.call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}});
  ASSERT_TRUE(paired.ok) << paired.error;

  support::ReadGate gate(held_photos);
  if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
  auto started = h.call("camera_start", {{"folder", tether}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "no worker read a photo";

  const auto cancelled = h.reply_within(h.send("cancel_job", uc::Json::object()), 30s);
  EXPECT_TRUE(cancelled && cancelled->ok) << "the cancel waited for a read of a photo";
  auto heartbeats = [&] {
    size_t k = 0;
    for (auto& r : fake->requests())
      if (r.value("endpoint", "") == "heartbeat") ++k;
    return k;
  };
  const size_t before = heartbeats();
  EXPECT_TRUE(wait_until([&] { return heartbeats() >= before + 3; }, 30s))
      << "the heartbeat stopped while the read was held: " << heartbeats() - before << " since the cancel";
  EXPECT_TRUE(gate.reached()) << "the read was not held";
  gate.release();
  EXPECT_TRUE(wait_until([&] { return support::threads_named("uploader-engine", h.pid()) == 0; }, 30s));
  EXPECT_TRUE(fake->uploads().empty());
}

// retry_failed looks at each failed file on its drive, which may not answer
// (an exFAT drive whose FUSE daemon has stopped): no other command waits
// for that look, and what came meanwhile stands. Here the service ended the
// camera's session, and its heartbeat stopped the workers: the retry that
// answers afterwards starts no engine and retries nothing.
TEST_F(UploadCommands, ARetryWaitingForItsDriveLeavesWhatCameMeanwhile) {
  support::ExfatMount drive(root + "/drive.img", root + "/drive", "16M");
  if (!drive.ok) GTEST_SKIP() << "no exFAT drive here: " << drive.error;
  const std::string photo = root + "/drive/a.jpg";
  write_file(photo, std::string(2000, 'a'));

  save_settings(signed_out());
  auto paired = start_host().call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}});
  ASSERT_TRUE(paired.ok) << paired.error;
  const std::string session_id = paired.value["camera"]["id"];
  host.reset();
  {
    auto q = uc::open_queue(data_dir + "/queue.sqlite");
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE((*q)->enqueue_rows({uc::NewRow{photo, 2000, 1}}, "f1", "w1").ok());
    auto rows = (*q)->list_by_status(uc::UploadStatus::Queued, 10);
    ASSERT_TRUE(rows.ok() && rows->size() == 1u);
    ASSERT_TRUE((*q)->mark_failed(rows->front().id, "upload: 503 Service Unavailable").ok());
  }
  // The drive is a slow one here: the retry's look waits for it however
  // long the test's steps take.
  host = std::make_unique<host::CommandHost>(
      data_home, root + "/host.log",
      std::vector<std::string>{"--heartbeat-period-ms", "100", "--stall-after-ms", "600000"});
  auto& h = *host;
  ASSERT_TRUE(wait_until([&] { return h.call("session").value["camera_error"].is_null(); }, 30s));

  ASSERT_TRUE(drive.stop_answering()) << drive.error;
  // What the kernel remembers of the drive's names goes, so that the
  // retry's look reaches the stopped daemon.
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  const int retry = h.send("retry_failed", uc::Json::object());
  ASSERT_TRUE(wait_until([&] { return drive.waiting_calls() > 0; }, 30s)) << "the retry never looked at its file";
  // The service ends the session; a heartbeat hears it and stops the workers.
  uc::Json sessions = fake->control("GET", "/__control/state")["camera_sessions"];
  sessions[session_id]["status"] = "ended";
  fake->set_state({{"camera_sessions", sessions}});
  const std::string ended = "Session ended, expired or permission changed. Pair again from the wedding.";
  ASSERT_TRUE(wait_until([&] { return h.call("session").value["camera_error"] == ended; }, 30s))
      << "no heartbeat was refused while the retry waited for its drive";
  EXPECT_FALSE(h.has_reply(retry)) << "the retry answered with its drive stopped";
  drive.answer_again();

  auto r = h.wait_reply(retry, 60s);
  EXPECT_FALSE(r.ok) << "the retry went on: " << r.value.dump();
  EXPECT_EQ(r.error,
            "The service ended the camera session while the failed files were being checked; nothing was retried.");
  auto session = h.call("session");
  ASSERT_TRUE(session.ok) << session.error;
  EXPECT_EQ(session.value["engine_running"], false) << "the retry started an engine the session's end had stopped";
  EXPECT_EQ(statuses()["failed"], 1);
}

}  // namespace

namespace {

// Entries of a folder of /proc (the host's threads, its open descriptors).
size_t entries(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// File names the fake has stored whole, with how many times each.
std::map<std::string, int> stored_counts(fake::FakeStudio& fake) {
  std::map<std::string, int> out;
  const uc::Json uploads = fake.uploads();
  for (auto& [key, u] : uploads.items()) out[u["filename"].get<std::string>()] += u["count"].get<int>();
  return out;
}

// A drive that stops answering while its photos upload (an exFAT drive
// whose FUSE daemon is stopped, as a card reader or a network share may)
// holds up no other folder. A start of a healthy folder answers, and its
// photos are each sent once, within seconds, while the drive stays
// stopped; `stats` names the drive whose photos wait, and none of them
// failed. Once the drive answers again, its photos go on by themselves and
// every photo of both folders is confirmed once, with its bytes.
TEST_F(UploadCommands, ADriveThatStopsAnsweringHoldsUpNoOtherFolder) {
  support::ExfatMount drive(root + "/drive.img", root + "/drive", "32M");
  if (!drive.ok) GTEST_SKIP() << "no exFAT drive through FUSE here (root, loop devices, /dev/fuse): " << drive.error;
  const std::string card = root + "/drive/DCIM", healthy = root + "/healthy";
  make_photos(card, 12, 3000, "card");
  make_photos(healthy, 4, 1000, "ok");
  save_settings(signed_in());
  // A read outstanding for a second is a drive that does not answer (3 s in
  // the product).
  host = std::make_unique<host::CommandHost>(data_home, root + "/host.log",
                                             std::vector<std::string>{"--stall-after-ms", "1000"});
  auto& h = *host;

  // Three of the card's photos are on their way, held by the service, when
  // the drive stops; the workers' next reads of it wait for the daemon.
  fake->hold("put");
  auto first = h.call("start", start_args(card));
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(wait_until([&] { return fake->held("put") == 3; }, 30s)) << "the card's uploads did not start";
  ASSERT_TRUE(drive.stop_answering()) << drive.error;
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  fake->release_holds();
  ASSERT_TRUE(wait_until([&] { return drive.waiting_calls() > 0; }, 30s)) << "nothing waited for the stopped drive";

  auto second = h.call("start", start_args(healthy));
  ASSERT_TRUE(second.ok) << second.error;
  auto healthy_sent = [&] {
    int n = 0;
    for (const auto& [name, count] : stored_counts(*fake)) n += name.rfind("ok", 0) == 0;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return healthy_sent() == 4; }, 60s))
      << healthy_sent() << " of the healthy folder's 4 photos sent; " << uc::dump_json(h.call("stats").value);
  host::Reply stats;
  EXPECT_TRUE(wait_until([&] {
    stats = h.call("stats");
    return stats.ok && stats.value["not_answering"] == uc::Json::array({root + "/drive"});
  }, 30s)) << uc::dump_json(stats.value) << stats.error;
  EXPECT_GT(drive.waiting_calls(), 0) << "the drive answered meanwhile";
  EXPECT_EQ(statuses()["failed"], 0);

  drive.answer_again();
  ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 16; }, 90s)) << uc::dump_json(uc::Json(statuses()));
  for (const auto& [name, count] : stored_counts(*fake)) {
    // The card's photos in flight when its engine was replaced go again
    // under a new slot; each is confirmed once (below).
    if (name.rfind("ok", 0) != 0) continue;
    EXPECT_EQ(count, 1) << name << " sent " << count << " times";
  }
  const auto confirmed = confirmed_slots(*fake);
  const uc::Json uploads = fake->uploads();
  EXPECT_EQ(confirmed.size(), 16u);
  for (auto& [name, keys] : confirmed) {
    ASSERT_EQ(keys.size(), 1u) << name << " confirmed under " << keys.size() << " slots";
    const std::string folder = name.rfind("ok", 0) == 0 ? healthy : card;
    EXPECT_EQ(uploads[keys[0]]["sha256"], support::sha256_file_hex(folder + "/" + name)) << name;
  }
  stats = h.call("stats");
  ASSERT_TRUE(stats.ok) << stats.error;
  EXPECT_EQ(stats.value["not_answering"], uc::Json::array());
  EXPECT_EQ(statuses()["completed"], 16);
  EXPECT_EQ(rows(), 16);
}

// The user tries again and again: a start and a cancel of a job whose
// photo reads hang (every read of its photos is held, as on a drive that
// stopped answering) leave no more threads and open descriptors behind
// than the first try did, and a folder on another drive still goes up
// afterwards while the reads stay held.
TEST_F(UploadCommands, TryingAgainAgainstReadsThatHangPilesNothingUp) {
  const std::string hung = root + "/hung", other = root + "/other";
  make_photos(hung, 6, 3000, "hung");
  std::vector<fs::path> held_photos;
  for (const auto& e : fs::directory_iterator(hung)) held_photos.push_back(e.path());
  fs::create_directories(other);
  support::TmpfsMount other_drive(other, "8m");
  if (!other_drive.ok) GTEST_SKIP() << "cannot mount a file system here: " << other_drive.error;
  make_photos(other, 3, 1000, "other");
  save_settings(signed_in());
  auto& h = start_host();
  support::ReadGate gate(held_photos);
  if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;

  // Each try is cancelled once its engine has got as far as it goes: a read
  // of another photo waits at the gate, or the statistics name the drive
  // whose reads do not come back.
  auto try_once = [&] {
    const size_t reads = gate.held_reads();
    auto started = h.call("start", start_args(hung));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_until([&] {
      if (gate.held_reads() > reads) return true;
      auto stats = h.call("stats");
      return stats.ok && stats.value["not_answering"].is_array() && !stats.value["not_answering"].empty();
    }, 30s)) << "the try neither read a photo nor found its drive not answering";
    auto cancelled = h.call("cancel_job");
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
  };
  // The first try: a worker's read of a photo hangs.
  auto started = h.call("start", start_args(hung));
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(wait_until([&] { return gate.held_reads() > 0; }, 30s)) << "no worker read a photo";
  ASSERT_TRUE(h.call("cancel_job").ok);
  for (int i = 0; i < 3; ++i) {
    try_once();
    if (HasFatalFailure()) return;
  }
  const std::string proc = "/proc/" + std::to_string(h.pid());
  const size_t threads = entries(proc + "/task"), descriptors = entries(proc + "/fd");

  for (int i = 0; i < 40; ++i) {
    try_once();
    if (HasFatalFailure()) return;
  }
  // A thread or two of the last try may still be ending.
  EXPECT_TRUE(wait_until([&] { return entries(proc + "/task") <= threads + 4 && entries(proc + "/fd") <= descriptors + 4; },
                         30s))
      << "threads " << threads << " -> " << entries(proc + "/task") << ", descriptors " << descriptors << " -> "
      << entries(proc + "/fd");

  auto elsewhere = h.call("start", start_args(other));
  ASSERT_TRUE(elsewhere.ok) << elsewhere.error;
  EXPECT_TRUE(wait_until([&] { return statuses()["completed"] == 3; }, 60s)) << uc::dump_json(uc::Json(statuses()));
  EXPECT_GT(gate.held_reads(), 0u) << "the reads were not held";
  gate.release();
}

// The program raises its soft limit of open files to the hard limit at
// start-up: a start that finds the limit reached fails, whatever it was for.
TEST_F(UploadCommands, TheOpenFileLimitIsRaisedAtStartUp) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard limit is " << mine.rlim_max;
  save_settings(signed_out());
  {
    rlimit low = mine;
    low.rlim_cur = 256;  // the host inherits it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start_host();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  }
  std::ifstream in("/proc/" + std::to_string(host->pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::strlen("Max open files")));
      fields >> soft >> hard;
    }
  EXPECT_EQ(soft, std::to_string(mine.rlim_max));
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
}

}  // namespace

namespace {

size_t heartbeats_to(fake::FakeStudio& fake, const std::string& token = "") {
  size_t k = 0;
  for (auto& r : fake.requests())
    if (r.value("endpoint", "") == "heartbeat" &&
        (token.empty() || r["headers"].value("authorization", "") == "Bearer " + token))
      ++k;
  return k;
}

// The card's uploads are under way when it stops answering, and the card
// was chosen the way a user may reach it: through a link on the local disk
// to its folder, or a path that passes through a local folder and "..".
// Its photos are booked on the card's own drive: the local disk's photos go
// up meanwhile, and the drive named as not answering is the card's.
TEST_F(UploadCommands, ACardReachedThroughALinkHoldsUpNoPhotoOfTheLocalDisk) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& card)> chosen;
  } cases[] = {
      {"a link", [&](const std::string& card) {
         const std::string link = root + "/Card";
         fs::create_directory_symlink(card, link);
         return link;
       }},
      {"..", [&](const std::string&) { return root + "/photos/../drive/DCIM"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    std::error_code ec;
    fs::remove(root + "/Card", ec);
    fs::remove_all(root + "/healthy", ec);
    support::ExfatMount drive(root + "/drive.img", root + "/drive", "32M");
    if (!drive.ok) GTEST_SKIP() << "no exFAT drive through FUSE here (root, loop devices, /dev/fuse): " << drive.error;
    const std::string card = root + "/drive/DCIM", healthy = root + "/healthy";
    make_photos(card, 12, 3000, "card");
    make_photos(healthy, 4, 1000, "ok");
    const std::string chosen = c.chosen(card);
    ASSERT_NE(uc::drives::drive_of(chosen), root + "/drive") << "the path's text already names the card";
    save_settings(signed_in());
    auto& h = start_host({"--stall-after-ms", "1000"});

    fake->hold("put");
    auto first = h.call("start", start_args(chosen));
    ASSERT_TRUE(first.ok) << first.error;
    // The job is the card's folder, where it really lies.
    EXPECT_EQ(saved().job->folder, card);
    ASSERT_TRUE(wait_until([&] { return fake->held("put") == 3; }, 30s)) << "the card's uploads did not start";
    ASSERT_TRUE(drive.stop_answering()) << drive.error;
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    fake->release_holds();
    ASSERT_TRUE(wait_until([&] { return drive.waiting_calls() > 0; }, 30s)) << "nothing waited for the stopped card";

    auto second = h.call("start", start_args(healthy));
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_TRUE(wait_until([&] { return statuses()["completed"] == 4; }, 60s))
        << "the local disk's photos waited for the card: " << uc::dump_json(h.call("stats").value);
    host::Reply stats;
    EXPECT_TRUE(wait_until([&] {
      stats = h.call("stats");
      return stats.ok && stats.value["not_answering"] == uc::Json::array({root + "/drive"});
    }, 30s)) << uc::dump_json(stats.value) << stats.error;
    EXPECT_GT(drive.waiting_calls(), 0) << "the card answered meanwhile";
    drive.answer_again();
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 16; }, 90s)) << uc::dump_json(uc::Json(statuses()));
    host.reset();
  }
}

// The user chooses a folder on a card that stopped answering again and
// again (each choice previews it) and tries to start it: however often,
// the card keeps a bounded number of threads, every other command answers
// at once, a folder on another drive starts, and each of those tries is
// answered rather than left waiting. A retry of a failed photo on the card
// does not wait for it either.
TEST_F(UploadCommands, TryingADeadCardAgainAndAgainTakesNoWorkerOthersNeed) {
  support::ExfatMount drive(root + "/drive.img", root + "/drive", "16M");
  if (!drive.ok) GTEST_SKIP() << "no exFAT drive through FUSE here: " << drive.error;
  const std::string card = root + "/drive/DCIM", healthy = root + "/healthy";
  make_photos(card, 2, 1000, "card");
  make_photos(healthy, 2, 1000, "ok");
  {
    // A photo of the card that failed earlier, for the retry.
    fs::create_directories(data_dir);
    auto q = uc::open_queue(data_dir + "/queue.sqlite");
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE((*q)->enqueue_rows({uc::NewRow{card + "/card00.jpg", 1007, 1}}, "f1", "w1").ok());
    auto rows = (*q)->list_by_status(uc::UploadStatus::Queued, 10);
    ASSERT_TRUE(rows.ok() && rows->size() == 1u);
    ASSERT_TRUE((*q)->mark_failed(rows->front().id, "upload: 503 Service Unavailable").ok());
  }
  save_settings(signed_in());
  auto& h = start_host({"--stall-after-ms", "1000"});
  ASSERT_TRUE(h.call("session").ok);

  ASSERT_TRUE(drive.stop_answering()) << drive.error;
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  std::vector<int> tries;
  for (int i = 0; i < 1000; ++i)
    tries.push_back(i % 2 ? h.send("start", start_args(card))
                          : h.send("preview_folder", {{"folder", card}, {"includeRaw", false}}));
  const auto t0 = std::chrono::steady_clock::now();
  const auto session = h.reply_within(h.send("session", uc::Json::object()), 30s);
  const auto session_took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(session && session->ok) << "session waited behind the tries of the dead card";
  // Measured here: well under a second, however busy the machine is the
  // limit is only there to end a wait that would last as long as the card.
  EXPECT_LT(session_took, 10s);
  const auto started = h.reply_within(h.send("start", start_args(healthy)), 30s);
  ASSERT_TRUE(started) << "a start of a healthy folder waited behind the tries of the dead card";
  EXPECT_TRUE(started->ok) << started->error;
  const auto retried = h.reply_within(h.send("retry_failed", uc::Json::object()), 30s);
  ASSERT_TRUE(retried) << "the retry waited for the dead card";
  EXPECT_TRUE(retried->ok) << retried->error;

  // Every try is answered, as the card not answering.
  size_t refused = 0;
  for (int id : tries) {
    const auto r = h.reply_within(id, 30s);
    ASSERT_TRUE(r) << "a try of the dead card was left waiting";
    EXPECT_FALSE(r->ok);
    refused += r->error == card + " is not answering; try again once it answers." ||
               r->error == card + " is still being read for earlier requests; try again in a moment.";
  }
  EXPECT_EQ(refused, tries.size());
  EXPECT_TRUE(wait_until([&] { return statuses()["completed"] == 2; }, 60s)) << uc::dump_json(uc::Json(statuses()));
  // A look per try would be a thousand threads left in the card; it keeps
  // its few.
  EXPECT_LE(support::threads_named("folder-look", h.pid()), uc::drives::kLooksPerDrive);
  EXPECT_GT(drive.waiting_calls(), 0) << "the card answered meanwhile";
  drive.answer_again();
}

// The tether folder's drive stops answering while photos upload: the
// heartbeat goes on at its period, telling the service the folder is
// missing; after a disconnect nothing more goes out with the disconnected
// camera's token, not even once the drive answers again.
TEST_F(UploadCommands, TheHeartbeatGoesOnWhileTheTetherDriveDoesNotAnswer) {
  support::ExfatMount drive(root + "/drive.img", root + "/drive", "16M");
  if (!drive.ok) GTEST_SKIP() << "no exFAT drive through FUSE here: " << drive.error;
  const std::string tether = root + "/drive/tether";
  make_photos(tether, 9, 3000, "cam");
  save_settings(signed_out());
  auto& h = start_host({"--heartbeat-period-ms", "200", "--stall-after-ms", "1000"});
  auto paired = h.call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}});
  ASSERT_TRUE(paired.ok) << paired.error;
  const std::string token = fake->control("GET", "/__control/state")["camera_sessions"].begin().value()["upload_token"];
  fake->hold("put");
  auto started = h.call("camera_start", {{"folder", tether}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(wait_until([&] { return fake->held("put") == 3; }, 30s)) << "the tether folder's uploads did not start";
  ASSERT_TRUE(drive.stop_answering()) << drive.error;
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  fake->release_holds();

  auto missing_reports = [&] {
    size_t k = 0;
    for (auto& r : fake->requests()) {
      if (r.value("endpoint", "") != "heartbeat") continue;
      auto body = uc::parse_json_strict(r.value("body", ""));
      if (body.ok() && (*body)["state"] == "folder_missing" && (*body)["folder_ready"] == false) ++k;
    }
    return k;
  };
  EXPECT_TRUE(wait_until([&] { return missing_reports() >= 3; }, 60s))
      << "the heartbeat stopped with the tether drive: " << heartbeats_to(*fake) << " heartbeats, "
      << missing_reports() << " of them said the folder was missing";
  EXPECT_GT(drive.waiting_calls(), 0) << "the drive answered meanwhile";

  const auto disconnected = h.reply_within(h.send("camera_disconnect", uc::Json::object()), 30s);
  ASSERT_TRUE(disconnected && disconnected->ok) << "the disconnect waited for the drive";
  const size_t sent = heartbeats_to(*fake, token);
  drive.answer_again();
  // A new pairing: its first heartbeat comes from the same thread as any
  // heartbeat that had waited, so one with the old token would be there by
  // then.
  auto again = h.call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}});
  ASSERT_TRUE(again.ok) << again.error;
  std::string new_token;
  const uc::Json sessions = fake->control("GET", "/__control/state")["camera_sessions"];
  for (auto& [id, sess] : sessions.items())
    if (sess["upload_token"] != token) new_token = sess["upload_token"];
  ASSERT_FALSE(new_token.empty());
  ASSERT_TRUE(wait_until([&] { return heartbeats_to(*fake, new_token) >= 2; }, 30s));
  EXPECT_EQ(heartbeats_to(*fake, token), sent) << "a heartbeat went out with the disconnected camera's token";
}

// A heartbeat's answer belongs to the pairing and the server it was sent
// for: when the camera is disconnected, the server address changed and a
// camera paired with the other server while the call was on its way, the
// answer is not stored into the new pairing, even where the two servers
// number their sessions alike.
TEST_F(UploadCommands, AHeartbeatAnswerIsNotStoredIntoAnotherServersPairing) {
  fake::FakeStudio other(std::vector<std::string>{"--no-tls"});
  const std::string tether = root + "/tether";
  make_photos(tether, 1, 1000, "cam");
  save_settings(signed_out());
  auto& h = start_host({"--heartbeat-period-ms", "200", "--heartbeat-limit-ms", "120000"});
  ASSERT_TRUE(h.call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}}).ok);
  ASSERT_TRUE(h.call("camera_start", {{"folder", tether}}).ok);
  // The next heartbeat is held by the first server: its answer will say
  // the session is active (the camera was watching).
  fake->hold("heartbeat");
  ASSERT_TRUE(wait_until([&] { return fake->held("heartbeat") == 1; }, 30s));
  ASSERT_TRUE(h.call("camera_disconnect").ok);
  auto moved = h.call("set_api_base", {{"url", other.http_base()}});
  ASSERT_TRUE(moved.ok) << moved.error;
  other.add_fault({{"endpoint", "heartbeat"}, {"status", 500}, {"count", 0}});
  auto paired = h.call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}});
  ASSERT_TRUE(paired.ok) << paired.error;
  const app::Settings before = saved();
  ASSERT_TRUE(before.camera);
  ASSERT_EQ(before.camera->session.status, "paired");

  fake->release_holds();
  // The heartbeat thread answers the next heartbeat (refused by the other
  // server, so nothing of its own is stored) only after the held one.
  ASSERT_TRUE(wait_until([&] { return heartbeats_to(other) >= 1; }, 30s));
  const app::Settings after = saved();
  ASSERT_TRUE(after.camera);
  EXPECT_EQ(after.camera->session.id, before.camera->session.id);
  EXPECT_EQ(after.camera->session.status, "paired") << "the first server's answer was stored into the new pairing";
}

// Photos upload from the tether folder when the service ends the camera's
// session: its first refusal of a confirmation ends the session at once,
// as a refused heartbeat would, long before the next heartbeat.
TEST_F(UploadCommands, TheFirstRefusalOfACameraCallEndsTheSessionAtOnce) {
  const std::string tether = root + "/tether";
  make_photos(tether, 3, 1000, "cam");
  save_settings(signed_out());
  auto& h = start_host({"--heartbeat-period-ms", "600000"});
  ASSERT_TRUE(h.call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}}).ok);
  fake->add_fault({{"endpoint", "complete"}, {"status", 403}, {"body", {{"detail", "Camera session ended"}}}, {"count", 0}});
  auto started = h.call("camera_start", {{"folder", tether}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(started.value["camera_error"].is_null());
  const std::string ended = "Session ended, expired or permission changed. Pair again from the wedding.";
  host::Reply session;
  EXPECT_TRUE(wait_until([&] {
    session = h.call("session");
    return session.ok && session.value["camera_error"] == ended;
  }, 30s)) << uc::dump_json(session.value) << uc::dump_json(fake->requests()) << uc::dump_json(uc::Json(statuses()));
  EXPECT_EQ(session.value["engine_running"], false);
  EXPECT_TRUE(saved().camera.has_value()) << "the pairing itself stays until the user disconnects";
}

}  // namespace
