// The upload engine against an in-process fake of the service, on a real
// queue file: faults that are hard to provoke over the network (scripted
// failures, slots out of order, a PUT held open) are shown here. Delays are
// shortened through the engine's configuration and every nap is recorded.
#include "tests/support/gate.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/processes.hpp"
#include "tests/unit/engine/engine_fixture.hpp"

namespace {

TEST(EngineRules, RetryRuleAndDelays) {
  struct Case {
    Error e;
    bool retry;
  } cases[] = {{network(), true}, {http(429), true}, {http(500), true}, {http(599), true},
               {http(400), false}, {http(404), false}, {http(600), false}, {Error("local"), false}};
  for (const auto& c : cases) EXPECT_EQ(uc::is_retryable(c.e), c.retry) << c.e.text();
  EXPECT_EQ(uc::retry_delay(1s, 1), 1s);
  EXPECT_EQ(uc::retry_delay(1s, 2), 2s);
  EXPECT_EQ(uc::retry_delay(1s, 3), 4s);
}

TEST(EngineRules, DisplayName) {
  std::pair<std::string, std::string> cases[] = {
      {"/card/DCIM/IMG_1.JPG", "IMG_1.JPG"}, {"/card/dir/", "dir"}, {"/card/x/.", "x"},
      {"/card/..", "/card/.."},             {"/", "/"},            {"/a/caf\xe9.jpg", "caf\xef\xbf\xbd.jpg"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(uc::display_name(in), want) << in;
}

TEST(EngineRules, SlotMatchingUsesEachSlotOnce) {
  auto slots = [](std::vector<std::string> names) {
    std::vector<uc::UploadSlot> out;
    for (auto& n : names) out.push_back({"p", n, "u", "k"});
    return out;
  };
  using V = std::vector<std::optional<size_t>>;
  // Names unique or order kept: the slot at the item's position.
  EXPECT_EQ(uc::match_slots({"a", "b", "c"}, slots({"a", "b", "c"})), (V{0, 1, 2}));
  EXPECT_EQ(uc::match_slots({"a", "b", "c"}, slots({"c", "b", "a"})), (V{2, 1, 0}));
  EXPECT_EQ(uc::match_slots({"a", "a"}, slots({"a", "a"})), (V{0, 1}));
  // Duplicate names out of order: never the same slot twice.
  EXPECT_EQ(uc::match_slots({"a", "b", "a"}, slots({"b", "a", "a"})), (V{1, 0, 2}));
  EXPECT_EQ(uc::match_slots({"x", "a", "a"}, slots({"a", "a", "x"})), (V{2, 1, 0}));
  // Fewer slots than items: the rest get none.
  EXPECT_EQ(uc::match_slots({"a", "a", "b"}, slots({"a"})), (V{0, std::nullopt, std::nullopt}));
}

TEST(EngineRules, SpeedWindow) {
  using C = uc::EngineClock;
  C::time_point t0{};
  std::vector<uc::SpeedSample> s;
  EXPECT_EQ(uc::update_speed(s, 0, t0 + 10s), 0.0);                  // one sample: not measurable
  EXPECT_DOUBLE_EQ(uc::update_speed(s, 1000, t0 + 11s), 1000.0);     // b bytes in 1 s
  EXPECT_DOUBLE_EQ(uc::update_speed(s, 5000, t0 + 18s), 5000.0 / 8);  // the first sample is exactly 8 s old
  EXPECT_DOUBLE_EQ(uc::update_speed(s, 5000, t0 + 26s), 0.0);        // only the flat part is left
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(uc::update_speed(s, 100, t0 + 27s), 0.0);  // the count fell: samples start over
  EXPECT_EQ(s.size(), 1u);
}

TEST(EngineRules, StatsJson) {
  uc::UploadStats st;
  st.queued = 2;
  st.speed_bps = std::numeric_limits<double>::infinity();
  st.eta_s = 3.5;
  auto j = uc::to_json(st);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"queued", "uploading", "uploaded", "completed", "failed", "total",
                                            "bytes_done", "bytes_total", "speed_bps", "eta_s", "current_file",
                                            "paused", "running", "last_error", "not_answering"}));
  EXPECT_TRUE(j["speed_bps"].is_null());
  EXPECT_TRUE(j["eta_s"].is_number_float());
  EXPECT_TRUE(j["current_file"].is_null());
  EXPECT_EQ(uc::dump_json(uc::to_json(uc::stats_from_counts({}))),
            "{\"queued\":0,\"uploading\":0,\"uploaded\":0,\"completed\":0,\"failed\":0,\"total\":0,\"bytes_done\":0,"
            "\"bytes_total\":0,\"speed_bps\":0.0,\"eta_s\":null,\"current_file\":null,\"paused\":false,"
            "\"running\":false,\"last_error\":null,\"not_answering\":[]}");
}

TEST_F(EngineTest, FullPassConfirmsEveryFile) {
  queue_files({{"a/1.jpg", "one"}, {"a/2.jpg", "two!"}, {"b/3.jpg", "three"}});
  auto h = spawn();
  ASSERT_TRUE(settled());
  for (const auto& r : rows()) {
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.put_completed, 1);
  }
  api->with([&] {
    ASSERT_EQ(api->reserves.size(), 1u);
    EXPECT_EQ(api->reserves[0][1].filename, "2.jpg");
    EXPECT_EQ(api->reserves[0][1].content_type, "image/jpeg");
    EXPECT_EQ(api->reserves[0][1].size_bytes, 4u);
    EXPECT_EQ(api->stored.at("mem://fn1/1"), "one");
    EXPECT_EQ(api->stored.at("mem://fn1/3"), "three");
    ASSERT_EQ(api->completes.size(), 1u);
    EXPECT_EQ(api->completes[0], (std::vector<std::string>{"photo-1", "photo-2", "photo-3"}));
  });
  auto st = uc::engine_stats(h->engine());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->completed, 3u);
  EXPECT_EQ(st->bytes_done, 12u);
  EXPECT_FALSE(st->running);
  EXPECT_FALSE(st->last_error.has_value());
}

TEST_F(EngineTest, FunctionWithOldestRowFirst) {
  queue_files({{"1.jpg", "1"}}, "fB");
  queue_files({{"2.jpg", "2"}, {"3.jpg", "3"}}, "fA");
  queue_files({{"4.jpg", "4"}}, "fB");
  cfg.reserve_batch = 2;
  auto h = spawn();
  ASSERT_TRUE(settled());
  api->with([&] {
    // fB's oldest row is the oldest of all: fB is served first, two at a time.
    ASSERT_EQ(api->reserves.size(), 2u);
    EXPECT_EQ(api->reserves[0][0].filename, "1.jpg");
    EXPECT_EQ(api->reserves[0][1].filename, "4.jpg");
    EXPECT_EQ(api->reserves[1][0].filename, "2.jpg");
  });
}

// Scripted service failures and what the rows, the naps and the last error
// show afterwards.
TEST_F(EngineTest, RetriesAndFinalFailures) {
  struct Case {
    std::string name;
    std::deque<Error> reserve, put, complete;
    std::string status;
    int64_t attempts;
    std::string error;  // the row's error (exact)
    size_t retry_naps;
    bool last_error;  // the same text is the engine's last error
  } cases[] = {
      {"reserve 503 twice then ok", {http(503), http(503)}, {}, {}, "completed", 1, "", 2, false},
      {"reserve 400 is final", {http(400)}, {}, {}, "failed", 0, "reserve: 400 Status: detail", 0, true},
      {"reserve 429 three times", {http(429), http(429), http(429)}, {}, {}, "failed", 0,
       "reserve: 429 Status: detail", 2, true},
      // A failed call reads as the error's own text, not its chain (which
      // repeats the client's text).
      {"reserve dropped three times", {network(), network(), network()}, {}, {}, "failed", 0,
       "reserve: network error: connection reset", 2, true},
      {"put 500 three times", {}, {http(500), http(500), http(500)}, {}, "failed", 3, "upload: 500 Status: detail", 2,
       false},
      {"put dropped then ok", {}, {network()}, {}, "completed", 2, "", 1, false},
      {"put dropped three times", {}, {network(), network(), network()}, {}, "failed", 3,
       "upload: network error: connection reset", 2, false},
      {"put 403 is final", {}, {http(403)}, {}, "failed", 1, "upload: 403 Status: detail", 0, false},
      {"complete fails for good", {}, {}, {http(502), http(502), http(502)}, "failed", 1,
       "complete: 502 Status: detail", 2, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q->clear().ok());
    naps.clear();
    api = std::make_shared<FakeApi>();
    api->reserve_errors = c.reserve;
    api->put_errors["x.jpg"] = c.put;
    api->complete_errors = c.complete;
    queue_files({{"x.jpg", "bytes-" + c.name}});
    auto h = spawn();
    ASSERT_TRUE(settled());
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_EQ(r[0].attempts, c.attempts);
    EXPECT_EQ(r[0].error, c.error);
    auto retry = naps_of(NapKind::Retry);
    ASSERT_EQ(retry.size(), c.retry_naps);
    for (size_t i = 0; i < retry.size(); ++i) EXPECT_EQ(retry[i], uc::Nanos(1ms) * (1 << i));
    auto last = h->engine().last_error();
    if (!c.last_error) {
      EXPECT_FALSE(last.has_value()) << *last;
    } else {
      EXPECT_EQ(last.value_or("<none>"), c.error);
    }
    if (c.status == "failed" && c.error.rfind("complete:", 0) == 0) {
      EXPECT_EQ(r[0].put_completed, 1);  // retry_failed only needs to confirm it again
    }
  }
}

TEST_F(EngineTest, DuplicateNamesNeverShareASlot) {
  // Two cards merged: the same name in two folders, slots answered in
  // reverse order. Slots are matched by name alone, so each file must go to
  // a slot reserved for its own size: one name per reservation.
  api->reverse_slots = true;
  queue_files({{"card1/IMG_0001.JPG", "first card"}, {"card2/IMG_0001.JPG", "second card!"}, {"x.jpg", "x"}});
  auto h = spawn();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
  api->with([&] {
    ASSERT_EQ(api->stored.size(), 3u);
    std::multiset<std::string> bodies;
    for (auto& [url, body] : api->stored) {
      bodies.insert(body);
      EXPECT_EQ(body.size(), api->reserved_size.at(url)) << body;
    }
    EXPECT_EQ(bodies, (std::multiset<std::string>{"first card", "second card!", "x"}));
    ASSERT_EQ(api->reserves.size(), 2u);
    EXPECT_EQ(api->reserves[0].size(), 2u);  // card1's IMG_0001.JPG and x.jpg
    EXPECT_EQ(api->reserves[1].size(), 1u);  // then card2's
  });
  auto r = rows();
  EXPECT_NE(r[0].photo_id, r[1].photo_id);
}

TEST_F(EngineTest, MissingFilesAndMissingSlots) {
  queue_files({{"gone.jpg", "g"}, {"a.jpg", "a"}, {"b.jpg", "b"}});
  fs::remove(dir / "gone.jpg");
  api->drop_last_slots = 1;
  auto h = spawn();
  ASSERT_TRUE(settled());
  auto r = rows();
  EXPECT_EQ(r[0].status + "|" + r[0].error, "failed|file not found (card removed?)");
  EXPECT_EQ(r[1].status, "completed");
  EXPECT_EQ(r[2].status + "|" + r[2].error, "failed|API returned no upload slot");
  api->with([&] { EXPECT_EQ(api->reserves.at(0).size(), 2u); });

  // A batch whose files are all gone makes no reservation.
  ASSERT_TRUE(q->clear().ok());
  queue_files({{"gone2.jpg", "g"}});
  fs::remove(dir / "gone2.jpg");
  h->engine().wake();
  ASSERT_TRUE(wait_until([&] { return all_status("failed"); }));
  api->with([&] { EXPECT_EQ(api->reserves.size(), 1u); });
}

TEST_F(EngineTest, WarnsWhenTheServiceConfirmsFewer) {
  uc::log::init("warn", false);
  api->confirm_fewer = 1;
  queue_files({{"a.jpg", "a"}, {"b.jpg", "b"}});
  testing::internal::CaptureStderr();
  auto h = spawn();
  bool ok = settled();
  h.reset();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok);
  EXPECT_NE(err.find("the service confirmed 1 of 2 photo(s)"), std::string::npos) << err;
  EXPECT_TRUE(all_status("completed"));
}

TEST_F(EngineTest, PauseHoldsTheNextFileAndResumeGoesOn) {
  cfg.workers = 1;
  api->hold_names = {"1.jpg"};
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0; }); }));
  h->engine().pause();
  api->open_gate();
  // The worker finishes its file, then waits before the next one.
  ASSERT_TRUE(wait_until([&] { return !naps_of(NapKind::Pause).empty(); }));
  api->with([&] { EXPECT_EQ(api->put_names, (std::vector<std::string>{"1.jpg"})); });
  auto st = uc::engine_stats(h->engine());
  EXPECT_TRUE(st->paused);
  EXPECT_TRUE(st->running);
  EXPECT_EQ(rows()[0].status, "uploaded");
  EXPECT_EQ(rows()[1].status, "reserved");
  h->engine().resume();  // the pause step is an hour: only the wake ends it
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
}

// Held from new work (a start queueing another job's files), the engine
// reserves nothing more, in the middle of a pass as at the start of the
// next, while the files it holds go on: the transfer in flight is not cut
// off. Released, it goes on with the rows left, those queued meanwhile
// included; its pause is never touched.
TEST_F(EngineTest, HeldFromNewWorkItReservesNothingUntilReleased) {
  cfg.workers = 1;
  cfg.reserve_batch = 1;  // one file reserved at a time, two ahead at most
  api->hold_names = {"1.jpg"};
  queue_files({{"1.jpg", "1"}, {"3.jpg", "3"}, {"4.jpg", "4"}, {"5.jpg", "5"}});
  auto h = spawn();
  // 1.jpg in flight, 3.jpg and 4.jpg reserved ahead, 5.jpg left queued.
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0 && api->reserves.size() == 3; }); }));
  h->engine().hold_new_work();
  queue_files({{"2.jpg", "2"}});
  h->engine().wake();  // as a watcher that queued a file does
  api->open_gate();
  ASSERT_TRUE(wait_until([&] {
    auto r = rows();
    return r[0].status == "uploaded" && r[1].status == "uploaded" && r[2].status == "uploaded";
  }));
  api->with([&] {
    EXPECT_EQ(api->reserves.size(), 3u);
    EXPECT_EQ(api->put_names, (std::vector<std::string>{"1.jpg", "3.jpg", "4.jpg"}));
  });
  EXPECT_EQ(rows()[3].status, "queued");
  EXPECT_EQ(rows()[4].status, "queued");
  EXPECT_FALSE(h->engine().paused());

  h->engine().release_new_work();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
  api->with([&] {
    EXPECT_EQ(api->reserves.size(), 5u);
    EXPECT_EQ(api->put_names, (std::vector<std::string>{"1.jpg", "3.jpg", "4.jpg", "5.jpg", "2.jpg"}));
  });

  // Held between passes, it does not look for queued rows at all.
  h->engine().hold_new_work();
  queue_files({{"6.jpg", "6"}});
  h->engine().wake();
  ASSERT_TRUE(wait_until([&] { return !naps_of(NapKind::Held).empty(); }));
  api->with([&] { EXPECT_EQ(api->reserves.size(), 5u); });
  h->engine().release_new_work();  // the nap is an hour: only the release's wake ends it
  ASSERT_TRUE(wait_until([&] { return all_status("completed"); }));
  api->with([&] { EXPECT_EQ(api->reserves.size(), 6u); });
}

// The workers never wait for a reservation: the next batch is reserved
// while the last upload of the current one is still running.
TEST_F(EngineTest, NextBatchIsReservedWhileTheLastUploadRuns) {
  cfg.workers = 1;
  cfg.reserve_batch = 2;
  api->hold_names = {"2.jpg"};  // the last file of the first batch
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}, {"4.jpg", "4"}, {"5.jpg", "5"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0; }); }));
  EXPECT_TRUE(wait_until([&] { return api->with([&] { return api->reserves.size() >= 2; }); }, 5s))
      << "the second batch waited for the first batch's last upload";
  api->open_gate();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
  // What the service sees per file is unchanged: reserved once, its bytes
  // PUT once to its own slot, confirmed once.
  api->with([&] {
    std::vector<std::string> reserved, confirmed;
    for (const auto& call : api->reserves) {
      EXPECT_LE(call.size(), 2u);
      for (const auto& item : call) reserved.push_back(item.filename);
    }
    for (const auto& call : api->completes) confirmed.insert(confirmed.end(), call.begin(), call.end());
    std::sort(reserved.begin(), reserved.end());
    std::sort(confirmed.begin(), confirmed.end());
    EXPECT_EQ(reserved, (std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}));
    EXPECT_EQ(api->put_names.size(), 5u);
    EXPECT_EQ(confirmed, (std::vector<std::string>{"photo-1", "photo-2", "photo-3", "photo-4", "photo-5"}));
    for (const auto& [url, body] : api->stored) EXPECT_EQ(body.size(), api->reserved_size.at(url));
  });
}

// A reservation refused while the previous batch still uploads: the
// refusal stays the last error, as when the reservation came after that
// batch. The earlier files ending well (and being confirmed) afterwards is
// no later success of the step that failed.
TEST_F(EngineTest, AReservationRefusedBesideRunningUploadsStaysTheLastError) {
  cfg.workers = 1;
  cfg.reserve_batch = 2;
  api->hold_names = {"2.jpg"};
  api->reserve_error_at[1] = http(400);  // the second reservation
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}, {"4.jpg", "4"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0; }); }));
  ASSERT_TRUE(wait_until([&] { return rows()[2].status == "failed"; }));
  EXPECT_EQ(h->engine().last_error().value_or("<none>"), "reserve: 400 Status: detail");
  api->open_gate();
  ASSERT_TRUE(settled());
  auto r = rows();
  EXPECT_EQ(r[1].status, "completed");
  EXPECT_EQ(r[3].error, "reserve: 400 Status: detail");
  EXPECT_EQ(h->engine().last_error().value_or("<none>"), "reserve: 400 Status: detail");

  // The next reservation that succeeds clears it.
  queue_files({{"5.jpg", "5"}});
  h->engine().wake();
  ASSERT_TRUE(wait_until([&] { return rows()[4].status == "completed"; }));
  EXPECT_FALSE(h->engine().last_error().has_value());
}

// The queue's write-ahead log is copied into the database once the uploads
// go quiet, not inside the commits of the workers. The wal-index (the
// "-shm" file, in the machine's byte order) holds the last frame of the log
// at byte 16 and how far it has been copied at byte 96.
TEST_F(EngineTest, TheQueueLogIsCopiedWhenTheUploadsGoQuiet) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i) files.push_back({"p/" + std::to_string(i) + ".jpg", std::string(100 + i, 'x')});
  queue_files(files);
  auto h = spawn();
  ASSERT_TRUE(settled());
  auto log_state = [&] {
    std::ifstream shm(dir / "queue.sqlite-shm", std::ios::binary);
    char head[100] = {};
    shm.read(head, sizeof head);
    uint32_t last = 0, copied = 0;
    std::memcpy(&last, head + 16, 4);
    std::memcpy(&copied, head + 96, 4);
    return std::pair{last, copied};
  };
  ASSERT_TRUE(wait_until([&] {
    auto [last, copied] = log_state();
    return last > 0 && copied == last;
  })) << "last frame " << log_state().first << ", copied to " << log_state().second;
}

// Stored files are confirmed while later uploads still run, not only once
// the batch has ended.
TEST_F(EngineTest, ConfirmationsDoNotWaitForTheBatchToEnd) {
  cfg.workers = 1;
  cfg.reserve_batch = 4;
  cfg.confirm_every = 2;
  api->hold_names = {"4.jpg"};
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}, {"4.jpg", "4"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0; }); }));
  EXPECT_TRUE(wait_until([&] { return rows()[0].status == "completed"; }, 5s))
      << "nothing was confirmed while an upload of the batch ran";
  api->open_gate();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
  api->with([&] {
    size_t ids = 0;
    for (const auto& call : api->completes) ids += call.size();
    EXPECT_EQ(ids, 4u);
  });
}

// Reserving ahead stays bounded: when a batch is reserved, no more than
// the look-ahead of files already reserved still waits for a worker, so
// slots are not handed out long before they are used.
TEST_F(EngineTest, ReservationsRunAtMostOneBatchAhead) {
  cfg.workers = 1;
  cfg.reserve_batch = 3;
  cfg.reserve_ahead = 2;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) files.push_back({std::to_string(i) + ".jpg", std::string(10 + i, 'x')});
  queue_files(files);
  std::mutex seen_mu;
  std::vector<int64_t> waiting_at_reserve;
  api->on_reserve = [&] {
    int64_t n = q->with_db([](uc::sql::Db& db) {
      auto st = uc::sql::Stmt::prepare(db, "SELECT COUNT(*) FROM files WHERE status='reserved'");
      return *st->step() ? st->i64(0) : -1;
    });
    std::lock_guard lk(seen_mu);
    waiting_at_reserve.push_back(n);
  };
  auto h = spawn();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
  std::lock_guard lk(seen_mu);
  EXPECT_EQ(waiting_at_reserve.size(), 4u);
  // The look-ahead, plus the one file the worker may have taken without
  // having started its PUT yet; a whole batch more would be 5 or 6.
  for (int64_t n : waiting_at_reserve) {
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 3);
  }
}

// A stop ends the transfer in flight instead of waiting for it: the held
// PUT's row goes back to "queued" without its slot, like the rows not
// started (those of the batch reserved ahead included). Nothing is marked
// failed and nothing reaches the storage.
TEST_F(EngineTest, StopDuringABatchRequeuesEveryUnfinishedFile) {
  cfg.workers = 1;
  cfg.reserve_batch = 2;
  api->hold_names = {"1.jpg"};
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}, {"4.jpg", "4"}, {"5.jpg", "5"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0; }); }));
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->reserves.size() >= 2; }); }));
  h->stop();  // never returns unless the held upload is aborted: the gate stays shut
  for (const auto& row : rows()) {
    EXPECT_EQ(row.status, "queued");
    EXPECT_EQ(row.photo_id, "");
    EXPECT_EQ(row.error, "");
  }
  EXPECT_TRUE(api->with([&] { return api->stored.empty(); }));
}

TEST_F(EngineTest, StopEndsARetryNapAtOnce) {
  cfg.retry_base = 1h;
  api->put_errors["x.jpg"] = {http(503), http(503)};
  queue_files({{"x.jpg", "x"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return !naps_of(NapKind::Retry).empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  h->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // The attempt whose delay was running is still made; its failure is final.
  auto r = rows();
  EXPECT_EQ(r[0].status, "failed");
  EXPECT_EQ(r[0].attempts, 2);
}

// A stop or wake that arrives after the engine decided to nap but before it
// waits must not be lost: the hook runs exactly in that gap.
TEST_F(EngineTest, StopOrWakeJustBeforeANapIsNotLost) {
  std::shared_ptr<uc::UploadEngine> engine;
  std::atomic<int> idle_naps{0};
  std::atomic<bool> ended{false};
  cfg.on_nap = [&](NapKind k, uc::Nanos) {
    if (k != NapKind::Idle) return;
    if (++idle_naps == 1) engine->wake();  // first idle nap: a wake in the gap
    else engine->request_stop();           // second: a stop in the gap
  };
  engine = std::make_shared<uc::UploadEngine>(q, api, cfg);
  std::thread t([&] {
    engine->run();
    ended = true;
  });
  // With an idle wait of an hour, only a wake that was seen lets the engine
  // reach its second nap, and only a stop that was seen ends the thread.
  bool in_time = wait_until([&] { return ended.load(); }, 10s);
  engine->request_stop();
  t.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(idle_naps.load(), 2);
}

TEST_F(EngineTest, WorkerThatCannotStartLeavesTheOthersWorking) {
  struct Case {
    int fail_from;  // thread starts from this one on fail (0 = the engine thread)
  } cases[] = {{2}, {1}};
  for (auto c : cases) {
    ASSERT_TRUE(q->clear().ok());
    queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}, {"4.jpg", "4"}});
    naps.clear();
    auto started = std::make_shared<std::atomic<int>>(0);
    cfg.start_thread = [started, c](std::function<void()> f) -> uc::Result<std::thread> {
      if ((*started)++ >= c.fail_from) return Error("Resource temporarily unavailable (os error 11)");
      return std::thread(std::move(f));
    };
    auto h = spawn();
    ASSERT_TRUE(settled()) << c.fail_from;
    EXPECT_TRUE(all_status("completed")) << c.fail_from;
  }
  cfg.start_thread = [](std::function<void()>) -> uc::Result<std::thread> {
    return Error("Resource temporarily unavailable (os error 11)");
  };
  auto h = uc::spawn_engine(q, api, cfg);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text(), "could not start the upload engine: Resource temporarily unavailable (os error 11)");
}

// The engine's thread is named by its spawner: as soon as spawn_engine has
// returned, a reader finds "uploader-engine", even while the thread itself
// has not run a step (here it waits at a gate before anything else). Its
// workers carry the same name.
TEST_F(EngineTest, TheEngineThreadHasItsNameWhenTheSpawnReturns) {
  auto gate = std::make_shared<support::Gate>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  cfg.start_thread = [gate, entered](std::function<void()> f) -> uc::Result<std::thread> {
    return std::thread([gate, entered, f = std::move(f)] {
      gate->wait_for(20s);
      ++*entered;
      f();
    });
  };
  cfg.workers = 2;
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}});
  api->hold_names = {"1.jpg", "2.jpg"};
  // Threads of earlier tests, joined, may be listed a moment longer.
  ASSERT_TRUE(wait_until([] { return support::threads_named("uploader-engine") == 0; }));
  auto h = spawn();
  ASSERT_TRUE(h);
  EXPECT_EQ(support::threads_named("uploader-engine"), 1u);
  EXPECT_EQ(entered->load(), 0);
  gate->open();
  // Both workers hold a PUT: the engine and its two workers.
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding == 2; }); }));
  EXPECT_EQ(support::threads_named("uploader-engine"), 3u);
  api->open_gate();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
}

TEST_F(EngineTest, StatsFollowTheUploadsInFlight) {
  cfg.workers = 2;
  api->hold_names = {"b.jpg", "B.jpg"};
  queue_files({{"b.jpg", "bb"}, {"B.jpg", "BB"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding == 2; }); }));
  auto st = uc::engine_stats(h->engine());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->current_file, "B.jpg");  // capitals sort before small letters
  EXPECT_EQ(st->uploading, 2u);
  EXPECT_EQ(st->queued, 0u);
  EXPECT_EQ(st->bytes_total, 4u);
  EXPECT_TRUE(st->running);
  EXPECT_FALSE(st->eta_s.has_value());  // one sample: no speed yet
  api->open_gate();
  ASSERT_TRUE(settled());
}

}  // namespace

// An engine that has gone quiet sends nothing: whatever its last seconds
// saw, it reports no speed and no time left, though bytes remain (photos
// queued that it has not been woken for, as photos on a drive that does
// not answer wait).
TEST_F(EngineTest, AnEngineThatNapsReportsNoSpeedNorTimeLeft) {
  api->hold_names = {"a.jpg"};
  queue_files({{"a.jpg", std::string(1000, 'a')}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding == 1; }); }));
  auto during = uc::engine_stats(h->engine());  // the window's first sample: nothing read yet
  ASSERT_TRUE(during.ok());
  EXPECT_TRUE(during->running);
  api->open_gate();
  ASSERT_TRUE(settled());
  queue_files({{"b.jpg", std::string(1000, 'b')}});  // not woken for: it waits
  auto quiet = uc::engine_stats(h->engine());
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->running);
  EXPECT_EQ(quiet->bytes_done, 1000u);
  EXPECT_EQ(quiet->bytes_total, 2000u);
  EXPECT_EQ(quiet->speed_bps, 0.0);
  EXPECT_FALSE(quiet->eta_s.has_value()) << *quiet->eta_s;
}

TEST_F(EngineTest, StopAbortsAHeldReservationAndLeavesItsRowsQueued) {
  api->hold_reserve = true;
  queue_files({{"a.jpg", "aaa"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding == 1; }); }));
  h->stop();
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "queued");
  EXPECT_EQ(r[0].error, "");
  EXPECT_TRUE(api->put_names.empty());
}

// A full data disk fails the row's status writes mid-batch. The failure
// reaches last_error, and once space is back every row completes without a
// restart (none left "reserved" or "uploading" with nobody working on it).
TEST_F(EngineTest, RowsWhoseStatusCouldNotBeWrittenAreRepairedOnceTheDiskHasRoom) {
  fs::path disk = dir / "disk";
  fs::create_directories(disk);
  support::TmpfsMount mounted(disk, "1m");
  if (!mounted.ok) GTEST_SKIP() << "cannot mount a small file system here: " << mounted.error;
  auto reopened = uc::open_queue((disk / "queue.sqlite").string());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  q = *reopened;

  cfg.workers = 1;
  api->hold_names = {"5.jpg"};
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i) files.push_back({std::to_string(i) + ".jpg", std::string(100, char('a' + i))});
  queue_files(files);
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding == 1; }); }));

  // Fill the disk to the last byte while an upload is in flight.
  fs::path filler = disk / "filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    char one = 'x';
    while (::write(fd, &one, 1) > 0) {
    }
    ::close(fd);
  }
  api->open_gate();
  ASSERT_TRUE(wait_until([&] { return h->engine().last_error().has_value(); }));
  fs::remove(filler);

  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
  api->with([&] {
    std::set<std::string> bodies;
    for (const auto& [url, body] : api->stored) bodies.insert(body);
    for (const auto& [name, body] : files) EXPECT_TRUE(bodies.count(body)) << name;
  });
}

namespace {

// The queue's writes fail as on a full disk (a trigger of the engine's own
// connection refuses the updates `when` picks) until the guard ends.
class FailingWrites {
 public:
  FailingWrites(uc::UploadQueue& q, const std::string& when) : q_(q) {
    set("CREATE TEMP TRIGGER disk_full BEFORE UPDATE ON main.files WHEN " + when +
        " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  ~FailingWrites() { end(); }
  void end() {
    if (on_) set("DROP TRIGGER temp.disk_full");
    on_ = false;
  }

 private:
  void set(const std::string& sql) {
    auto st = q_.with_db([&](uc::sql::Db& db) { return db.exec(sql.c_str()); });
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  uc::UploadQueue& q_;
  bool on_ = true;
};

// A stop whose rows cannot go back to "queued" (the disk is full) leaves
// them "reserved" and "uploading" with nobody working on them. The next
// engine puts them back first, so every file is sent once more and no row
// stays behind.
TEST_F(EngineTest, RowsAStopCouldNotPutBackAreRepairedByTheNextEngine) {
  cfg.workers = 1;
  api->hold_names = {"1.jpg"};
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}, {"4.jpg", "4"}});
  auto h = spawn();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0; }); }));
  {
    FailingWrites full(*q, "1");
    h->stop();  // aborts the held PUT; no row can be written back
    std::map<std::string, int> by_status;
    for (const auto& r : rows()) ++by_status[r.status];
    EXPECT_EQ(by_status["uploading"], 1);
    EXPECT_EQ(by_status["reserved"], 3);
  }
  h.reset();

  auto next = std::make_shared<FakeApi>();
  auto h2 = uc::spawn_engine(q, next, cfg);
  ASSERT_TRUE(h2.ok());
  ASSERT_TRUE(settled()) << "rows left: " << rows().size();
  EXPECT_TRUE(all_status("completed"));
  next->with([&] {
    std::multiset<std::string> sent(next->put_names.begin(), next->put_names.end());
    EXPECT_EQ(sent, (std::multiset<std::string>{"1.jpg", "2.jpg", "3.jpg", "4.jpg"}));
  });
  EXPECT_FALSE((*h2)->engine().last_error().has_value());
}

// The service stored a file, or confirmed it, but the row could not say so:
// the file is neither sent nor confirmed a second time once the disk has
// room, and the last error ("database or disk is full") clears with the
// first write that succeeds.
TEST_F(EngineTest, WhatTheServiceHoldsIsRecordedOnceTheDiskHasRoom) {
  struct Case {
    const char* name;
    const char* when;  // the writes that fail
  } cases[] = {
      {"stored", "NEW.status='uploaded'"},
      {"confirmed", "NEW.status='completed'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q->clear().ok());
    api = std::make_shared<FakeApi>();
    queue_files({{"a.jpg", "aaa"}});
    auto full = std::make_unique<FailingWrites>(*q, c.when);
    auto h = spawn();
    ASSERT_TRUE(wait_until([&] { return h->engine().last_error() == std::optional<std::string>("database or disk is full"); }));
    full.reset();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(wait_until([&] { return !h->engine().last_error().has_value(); }));
    EXPECT_TRUE(all_status("completed"));
    api->with([&] {
      EXPECT_EQ(api->put_names, std::vector<std::string>{"a.jpg"});
      EXPECT_EQ(api->reserves.size(), 1u);
      EXPECT_EQ(api->completes.size(), 1u);
    });
  }
}

}  // namespace

namespace {

// Whatever the worker writes for a stored file, it is written before the
// worker starts its next PUT: a process killed during that PUT finds the
// stored file "uploaded" and never sends it again. Each file's one attempt
// is counted.
TEST_F(EngineTest, AStoredFileIsRecordedBeforeTheNextPutStarts) {
  cfg.workers = 1;
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}, {"3.jpg", "3"}, {"4.jpg", "4"}});
  std::vector<std::string> seen_at_put;  // the rows' statuses as each PUT starts
  api->on_put = [&](const std::string&) {
    std::string statuses;
    for (const auto& r : rows()) statuses += (statuses.empty() ? "" : " ") + r.status;
    seen_at_put.push_back(statuses);
  };
  auto h = spawn();
  ASSERT_TRUE(settled());
  h.reset();
  EXPECT_EQ(seen_at_put, (std::vector<std::string>{
                             "uploading reserved reserved reserved",
                             "uploaded uploading reserved reserved",
                             "uploaded uploaded uploading reserved",
                             "uploaded uploaded uploaded uploading",
                         }));
  for (const auto& r : rows()) {
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.attempts, 1);
  }
}

}  // namespace

namespace {

// A card or a share that stops answering, beside a folder of the local
// disk: an exFAT drive through FUSE whose daemon is stopped, so every stat,
// open and read of its files waits in the kernel until it answers again.
class StalledDrive : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    drive_ = std::make_unique<support::ExfatMount>((dir / "card.img").string(), (dir / "card").string(), "16M");
    if (!drive_->ok) GTEST_SKIP() << "no exFAT drive through FUSE here (root, loop devices, /dev/fuse): " << drive_->error;
    cfg.stall_after = 300ms;  // idle_wait stays an hour: the answer of the drive wakes the engine
  }
  void TearDown() override { drive_.reset(); }  // answers again, then unmounts

  // What the kernel remembers of the drive's names goes too, so that a look
  // at one of its files reaches the stopped daemon.
  void stop_drive() {
    ASSERT_TRUE(drive_->stop_answering()) << drive_->error;
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  }
  std::string card() const { return (dir / "card").string(); }

  // Rows by the first letter of their file's name ('d': the card's, 'h':
  // the local disk's) and status.
  std::map<std::string, int> statuses(char first) {
    return q->with_db([&](uc::sql::Db& db) {
      auto st = uc::sql::Stmt::prepare(db, "SELECT path, status FROM files");
      std::map<std::string, int> out;
      while (*st->step())
        if (uc::display_name(st->text(0))[0] == first) ++out[st->text(1)];
      return out;
    });
  }

  std::unique_ptr<support::ExfatMount> drive_;
};

// While the drive does not answer, the local disk's photos are uploaded,
// three at a time, each once; the card's wait without failing, and the
// statistics name the drive. Once it answers, its photos go on by
// themselves and every photo is stored and confirmed once. Whether the
// drive stops before its files are looked at (the engine thread's look
// before the reservation) or while they are being read (the workers' opens,
// each worker left behind and replaced), the engine thread and the other
// drive's photos wait for it no longer than `stall_after`.
TEST_F(StalledDrive, ItsPhotosWaitWhileTheOthersGoUp) {
  struct Case {
    const char* when;
    bool stop_at_reservation;  // else before the engine starts
  };
  for (const Case c : {Case{"before its files are looked at", false}, Case{"while its files are read", true}}) {
    SCOPED_TRACE(c.when);
    drive_->answer_again();
    ASSERT_TRUE(q->clear().ok());
    api = std::make_shared<FakeApi>();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i) files.push_back({"card/d" + std::to_string(i) + ".jpg", "card photo " + std::to_string(i)});
    for (int i = 0; i < 4; ++i) files.push_back({"disk/h" + std::to_string(i) + ".jpg", "disk photo " + std::to_string(i)});
    queue_files(files);  // one function, the card's rows first: one batch holds both
    std::set<std::string> disk_names;
    for (int i = 6; i < 10; ++i) disk_names.insert(uc::display_name(files[i].first));
    api->hold_names = disk_names;
    if (c.stop_at_reservation) {
      api->on_reserve = [this, stopped = std::make_shared<bool>(false)] {
        if (!std::exchange(*stopped, true)) stop_drive();
      };
    } else {
      stop_drive();
    }

    auto h = spawn();
    // Should the test end early, the drive answers before the engine is
    // stopped (a stop waits for the engine's thread).
    std::shared_ptr<void> answer_first(nullptr, [this](void*) { drive_->answer_again(); });
    // Three of the disk's photos are on their way at once while the drive
    // stays stopped.
    ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding; }) == 3; }, 30s))
        << "the disk's photos did not go up three at a time";
    EXPECT_GT(drive_->waiting_calls(), 0) << "nothing waited for the drive";
    // The workers blocked in the drive, their replacements and the engine.
    EXPECT_LE(support::threads_named("uploader-engine"), 7u);
    api->open_gate();
    ASSERT_TRUE(wait_until([&] { return statuses('h')["completed"] == 4; }, 30s));
    uc::Result<uc::UploadStats> stats = uc::Error("not read");
    ASSERT_TRUE(wait_until([&] {
      stats = uc::engine_stats(h->engine());
      return stats.ok() && stats->not_answering == std::vector<std::string>{card()};
    }, 30s)) << (stats.ok() ? uc::dump_json(uc::to_json(*stats)) : stats.error().text());
    EXPECT_EQ(statuses('d')["failed"], 0);
    EXPECT_EQ(statuses('d')["completed"], 0);
    // Stopped before the look, none of the card's photos was even opened.
    if (!c.stop_at_reservation)
      api->with([&] {
        for (const auto& name : api->put_names) EXPECT_EQ(name[0], 'h') << name;
      });

    drive_->answer_again();
    ASSERT_TRUE(wait_until([&] { return statuses('d')["completed"] == 6; }, 30s)) << uc::dump_json(uc::Json(statuses('d')));
    stats = uc::engine_stats(h->engine());
    ASSERT_TRUE(stats.ok());
    EXPECT_TRUE(stats->not_answering.empty());
    api->with([&] {
      std::map<std::string, int> puts, stored;
      for (const auto& name : api->put_names) ++puts[name];
      for (const auto& [url, body] : api->stored) ++stored[body];
      EXPECT_EQ(puts.size(), 10u);
      for (const auto& [name, n] : puts) EXPECT_EQ(n, 1) << name << " sent " << n << " times";
      EXPECT_EQ(stored.size(), 10u);
      for (const auto& [body, n] : stored) EXPECT_EQ(n, 1) << body;
      size_t confirmed = 0;
      for (const auto& call : api->completes) confirmed += call.size();
      EXPECT_EQ(confirmed, 10u);
    });
    // The workers left behind have ended with their reads.
    EXPECT_TRUE(wait_until([] { return support::threads_named("uploader-engine") <= 1; }, 30s));
    EXPECT_EQ(support::threads_named("uploader-look"), 0u);
  }
}

// Workers left behind in reads of the drive, and the three that took their
// places: when the drive answers while those three transfers are under way,
// each photo left behind waits for one of them to end, never sent as a
// fourth transfer at once. Once they end it is sent, and every photo is
// stored and confirmed once; should the engine be cut off while it waits
// instead, it sends nothing, and its thread ends.
TEST_F(StalledDrive, AWorkerLeftBehindSendsOnlyOnceATransferHasEnded) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut off while they wait" : "the transfers end");
    drive_->answer_again();
    ASSERT_TRUE(q->clear().ok());
    api = std::make_shared<FakeApi>();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 3; ++i) files.push_back({"card/d" + std::to_string(i) + ".jpg", "card photo " + std::to_string(i)});
    for (int i = 0; i < 3; ++i) files.push_back({"disk/h" + std::to_string(i) + ".jpg", "disk photo " + std::to_string(i)});
    queue_files(files);  // the card's rows first: the three workers read them
    for (int i = 3; i < 6; ++i) api->hold_names.insert(uc::display_name(files[i].first));
    // The drive stops once its files have been looked at, before any is read.
    api->on_reserve = [this, stopped = std::make_shared<bool>(false)] {
      if (!std::exchange(*stopped, true)) stop_drive();
    };

    auto h = spawn();
    std::shared_ptr<void> answer_first(nullptr, [this](void*) { drive_->answer_again(); });
    // Each worker blocked in a read of the card is left behind; the three
    // that take its place send the disk's photos, held by the service.
    ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding; }) == 3; }, 30s))
        << "the disk's photos did not go up while the card's reads were held";
    EXPECT_GT(drive_->waiting_calls(), 0) << "nothing waited for the drive";

    drive_->answer_again();
    // The reads left behind come back while the three transfers are held.
    ASSERT_TRUE(wait_until([&] {
      const auto reading = uc::drives::not_answering(std::chrono::nanoseconds(0));
      return std::find(reading.begin(), reading.end(), card()) == reading.end();
    }, 30s)) << "the card's reads did not come back";
    if (cut) {
      ASSERT_TRUE(h->cut_off().ok());
      EXPECT_TRUE(wait_until([] { return support::threads_named("uploader-engine") == 0; }, 30s))
          << "a worker waiting for a transfer place outlived the cut";
      api->with([&] {
        EXPECT_TRUE(api->stored.empty()) << api->stored.size() << " photo(s) sent for the cut engine";
      });
      EXPECT_TRUE(all_status("queued"));
    } else {
      api->open_gate();
      // Stored after their pass may have ended: confirmed by the next one.
      ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->stored.size(); }) == 6; }, 30s));
      // The last of them may be recorded "uploaded" only after this look
      // (the idle nap lasts an hour here): woken until it is confirmed.
      ASSERT_TRUE(wait_until([&] {
        h->engine().wake();
        return all_status("completed");
      }, 30s)) << [&] {
        std::string out;
        for (const auto& r : rows()) out += r.status + " " + std::to_string(r.attempts) + " " + r.error + "; ";
        return out;
      }();
      api->with([&] {
        std::map<std::string, int> stored;
        for (const auto& [url, body] : api->stored) ++stored[body];
        EXPECT_EQ(stored.size(), 6u);
        for (const auto& [body, n] : stored) EXPECT_EQ(n, 1) << body;
      });
    }
    api->with([&] { EXPECT_LE(api->most_sending, 3) << "transfers at once"; });
    h.reset();
    EXPECT_TRUE(wait_until([] { return support::threads_named("uploader-engine") == 0; }, 30s));
  }
}

}  // namespace
