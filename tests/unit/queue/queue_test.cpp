// The queue store on real SQLite files in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/engine/queue.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using uc::UploadStatus;

namespace {

struct File {
  std::string path;
  uint64_t size;
  int64_t mtime;
};

class QueueTest : public ::testing::Test {
 protected:
  support::TempDir dir{"queue-test-"};
  std::shared_ptr<uc::UploadQueue> q;

  void SetUp() override {
    auto r = uc::open_queue((dir / "data" / "queue.sqlite").string());
    ASSERT_TRUE(r.ok()) << r.error().text();
    q = *r;
  }

  // Runs SQL of the test's own (setting up states the engine would reach).
  void exec(const std::string& sql) {
    auto st = q->with_db([&](uc::sql::Db& db) { return db.exec(sql.c_str()); });
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // One column of one row as text ("NULL" for NULL).
  std::string col(int64_t id, const std::string& column) {
    return q->with_db([&](uc::sql::Db& db) {
      auto st = uc::sql::Stmt::prepare(db, "SELECT " + column + " FROM files WHERE id=?1");
      EXPECT_TRUE(st.ok());
      EXPECT_TRUE(st->bind(1, id).ok());
      auto row = st->step();
      EXPECT_TRUE(row.ok() && *row) << "row " << id;
      return st->is_null(0) ? std::string("NULL") : st->text(0);
    });
  }
  int64_t add(const std::string& path, uint64_t size = 10, const std::string& fn = "f1") {
    std::vector<File> files{{path, size, 1700000000}};
    auto n = q->enqueue(files, fn, "w1");
    EXPECT_TRUE(n.ok());
    return q->with_db([&](uc::sql::Db& db) { return static_cast<int64_t>(sqlite3_last_insert_rowid(db.raw())); });
  }
};

TEST(QueueSchema, BatchIsExactAndOpenSetsWal) {
  EXPECT_EQ(std::strlen(uc::kSchemaSql), 615u);
  support::TempDir dir("queue-test-");
  auto path = (dir / "a" / "b" / "queue.sqlite").string();
  auto q = uc::open_queue(path);
  ASSERT_TRUE(q.ok()) << q.error().text();
  std::string mode = (*q)->with_db([](uc::sql::Db& db) {
    auto st = uc::sql::Stmt::prepare(db, "PRAGMA journal_mode");
    EXPECT_TRUE(st->step().ok());
    return st->text(0);
  });
  EXPECT_EQ(mode, "wal");
  int64_t index_count = (*q)->with_db([](uc::sql::Db& db) {
    auto st = uc::sql::Stmt::prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='files_status_idx'");
    EXPECT_TRUE(st->step().ok());
    return st->i64(0);
  });
  EXPECT_EQ(index_count, 1);
  // Opening again over the existing file works and keeps the rows.
  std::vector<File> one{{"/x.jpg", 5, 1}};
  ASSERT_TRUE((*q)->enqueue(one, "f", "w").ok());
  auto again = uc::open_queue(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->counts()->total, 1u);
}

TEST(QueueSchema, DatabaseFilesAreOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  support::TempDir dir("queue-test-");
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const auto fresh = dir / "fresh.sqlite";
  {
    auto q = uc::open_queue(fresh.string());
    ASSERT_TRUE(q.ok()) << q.error().text();
    ASSERT_TRUE((*q)->enqueue(std::vector<File>{{"/x.jpg", 5, 1}}, "f", "w").ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto p = fresh.string() + suffix;
      ASSERT_TRUE(std::filesystem::exists(p)) << p;
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
  }
  // Left world-readable by an older build: narrowed at the next open.
  const auto old = dir / "old.sqlite";
  { ASSERT_TRUE(uc::open_queue(old.string()).ok()); }
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  auto again = uc::open_queue(old.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(mode_of(old), 0600u);
  for (const char* suffix : {"-wal", "-shm"}) {
    if (std::filesystem::exists(old.string() + suffix)) {
      EXPECT_EQ(mode_of(old.string() + suffix), 0600u) << suffix;
    }
  }
  ::umask(old_mask);
}

TEST(QueueSchema, OpenFailures) {
  support::TempDir dir("queue-test-");
  auto text = dir / "queue.sqlite";
  std::ofstream(text) << "this is not a database, just some text that is long enough to have a header\n";
  auto r = uc::open_queue(text.string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("not a database"), std::string::npos) << r.error().text();

  std::ofstream(dir / "plain") << "x";
  auto r2 = uc::open_queue((dir / "plain" / "sub" / "queue.sqlite").string());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "create " + (dir / "plain" / "sub").string());
}

TEST_F(QueueTest, EnqueueSkipsKnownFilesAndKeepsPathBytes) {
  std::string odd = (dir / "caf\xe9.jpg").string();  // Latin-1 byte: not UTF-8
  std::vector<File> files{{"/card/a.jpg", 10, 100}, {odd, 20, 200}};
  EXPECT_EQ(*q->enqueue(files, "f1", "w1"), 2u);
  EXPECT_EQ(*q->enqueue(files, "f1", "w1"), 0u);
  // Same path, another size: a new row beside the old one.
  std::vector<File> changed{{"/card/a.jpg", 11, 100}};
  EXPECT_EQ(*q->enqueue(changed, "f1", "w1"), 1u);
  // A file present as failed or uploaded is not inserted again.
  exec("UPDATE files SET status='failed' WHERE size=10");
  exec("UPDATE files SET status='uploaded' WHERE size=20");
  EXPECT_EQ(*q->enqueue(files, "f1", "w1"), 0u);

  auto rows = q->list_by_status(UploadStatus::Uploaded, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].path, odd);  // byte for byte
  EXPECT_EQ((*rows)[0].function_id, "f1");
  EXPECT_EQ((*rows)[0].wedding_id, "w1");
  EXPECT_GT((*rows)[0].created_at, 1600000000);
}

// Offering files that are already queued (the watcher does so for a whole
// folder after a start) writes nothing: it goes through while another
// connection holds the write lock, where an ignored insert would wait for
// it and fail. New rows among known ones are still inserted, once each.
TEST_F(QueueTest, EnqueueOfKnownFilesNeedsNoWrite) {
  std::vector<File> files{{"/card/a.jpg", 10, 100}, {"/card/b.jpg", 20, 200}};
  ASSERT_EQ(*q->enqueue(files, "f1", "w1"), 2u);
  auto other = uc::sql::Db::open((dir / "data" / "queue.sqlite").string(), 100);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
  auto again = q->enqueue(files, "f1", "w1");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, 0u);
  ASSERT_TRUE(other->exec("ROLLBACK").ok());

  std::vector<File> mixed{{"/card/c.jpg", 5, 1}, {"/card/a.jpg", 10, 100}, {"/card/c.jpg", 5, 1}};
  EXPECT_EQ(*q->enqueue(mixed, "f1", "w1"), 1u);  // c once; a known
  EXPECT_EQ(q->counts()->queued, 3u);
}

// A list is queued whole or not at all: rows left from a list cut short
// would be taken as known by the next start of the same folder, whatever
// function that start is for.
TEST_F(QueueTest, EnqueueKeepsNoRowOfAFailedList) {
  add("/known.jpg");
  std::vector<File> files{{"/a.jpg", 1, 1}, {"/b.jpg", 1, 1}, {"/c.jpg", 1, 1}};
  {
    // A trigger refuses the second path.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path='/b.jpg' BEGIN SELECT RAISE(ABORT,'refused'); END");
    auto r = q->enqueue(files, "f", "w");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "refused");
    EXPECT_EQ(q->counts()->queued, 1u);
    exec("DROP TRIGGER refuse");
  }
  {
    // The step before the commit fails (the job cannot be saved): every
    // row of the list goes again.
    int calls = 0;
    auto r = q->enqueue(files, "f", "w", [&]() -> uc::Status {
      ++calls;
      return uc::Error("save failed");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "save failed");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(q->counts()->queued, 1u);
  }
  EXPECT_EQ(*q->enqueue(files, "f", "w", [] { return uc::Status{}; }), 3u);
  EXPECT_EQ(q->counts()->queued, 4u);
}

// A large folder's rows are inserted under the queue's lock in one
// transaction. Counts asked for meanwhile (the session, the tickers) are
// answered at once with what the table holds until the commit, and the
// new rows show as soon as it is done.
TEST_F(QueueTest, CountsAnswerWhileAListIsBeingQueued) {
  add("/known.jpg");
  add("/done.jpg");
  exec("UPDATE files SET status='completed' WHERE path='/done.jpg'");
  const uc::QueueCounts before = *q->counts();
  std::vector<File> files;
  for (int i = 0; i < 2000; ++i) files.push_back({"/new" + std::to_string(i) + ".jpg", 5, 1});

  // The insert waits before its commit until a count asked for from another
  // thread has answered (or half a minute has passed, when the count waits for
  // the insert instead).
  std::promise<uc::QueueCounts> answered;
  auto answer = answered.get_future();
  std::promise<void> in_hook;
  std::thread reader([&, hooked = in_hook.get_future()]() mutable {
    hooked.wait();
    auto c = q->counts();
    answered.set_value(c.ok() ? *c : uc::QueueCounts{});
  });
  std::future_status waited = std::future_status::deferred;
  auto n = q->enqueue(files, "f", "w", [&]() -> uc::Status {
    in_hook.set_value();
    waited = answer.wait_for(std::chrono::seconds(30));
    return {};
  });
  reader.join();
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 2000u);
  EXPECT_EQ(waited, std::future_status::ready) << "the count waited for the insert";
  EXPECT_EQ(answer.get(), before);
  const uc::QueueCounts after = *q->counts();
  EXPECT_EQ(after.queued, before.queued + 2000);
  EXPECT_EQ(after.completed, 1u);
}

TEST_F(QueueTest, RowLifecycle) {
  int64_t a = add("/a.jpg");
  ASSERT_TRUE(q->mark_reserved(a, "p1", "k1", "http://s/1").ok());
  EXPECT_EQ(col(a, "status || '|' || photo_id || '|' || key || '|' || upload_url || '|' || put_completed"),
            "reserved|p1|k1|http://s/1|0");
  ASSERT_TRUE(q->mark_uploading(a).ok());
  ASSERT_TRUE(q->mark_uploading(a).ok());
  EXPECT_EQ(col(a, "status || attempts"), "uploading2");
  ASSERT_TRUE(q->mark_uploaded(a).ok());
  EXPECT_EQ(col(a, "status || put_completed"), "uploaded1");
  ASSERT_TRUE(q->mark_failed(a, "complete: HTTP 500").ok());
  // A failure keeps the slot and the put mark.
  EXPECT_EQ(col(a, "status || '|' || photo_id || '|' || put_completed || '|' || error"),
            "failed|p1|1|complete: HTTP 500");

  int64_t b = add("/b.jpg");
  ASSERT_TRUE(q->mark_reserved(b, "p2", "k2", "u2").ok());
  ASSERT_TRUE(q->requeue(b).ok());
  EXPECT_EQ(col(b, "status"), "queued");
  EXPECT_EQ(col(b, "photo_id"), "NULL");
  EXPECT_EQ(col(b, "upload_url"), "NULL");

  int64_t c = add("/c.jpg");
  ASSERT_TRUE(q->mark_completed({c, b}).ok());
  EXPECT_EQ(col(c, "status"), "completed");
  EXPECT_EQ(col(b, "status"), "completed");
  ASSERT_TRUE(q->delete_completed().ok());
  EXPECT_EQ(q->counts()->total, 1u);
  ASSERT_TRUE(q->clear().ok());
  EXPECT_EQ(q->counts()->total, 0u);
}

// A batch's reservations are one commit: a failure leaves every row queued
// (none "reserved" without a worker); confirmations keep what came before
// a failure.
TEST_F(QueueTest, BatchWritesOnFailure) {
  int64_t a = add("/a.jpg"), b = add("/b.jpg"), c = add("/c.jpg");
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON files WHEN NEW.path='/b.jpg' BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto r = q->mark_reserved_all({{a, "p1", "k1", "u1"}, {b, "p2", "k2", "u2"}, {c, "p3", "k3", "u3"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "refused");
  for (int64_t id : {a, b, c}) EXPECT_EQ(col(id, "status || COALESCE(photo_id,'-')"), "queued-");
  auto done = q->mark_completed({a, b, c});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(col(a, "status"), "completed");
  EXPECT_EQ(col(b, "status"), "queued");
  EXPECT_EQ(col(c, "status"), "queued");
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(q->mark_reserved_all({{b, "p2", "k2", "u2"}, {c, "p3", "k3", "u3"}}).ok());
  EXPECT_EQ(col(c, "status || photo_id || key || upload_url"), "reservedp3k3u3");
  EXPECT_EQ(q->counts()->reserved, 2u);
}

TEST_F(QueueTest, RecoverMidFlightKeepsAttemptsAndError) {
  int64_t a = add("/a.jpg"), b = add("/b.jpg"), c = add("/c.jpg"), d = add("/d.jpg");
  exec("UPDATE files SET status='uploading', photo_id='p', key='k', upload_url='u', put_completed=1, attempts=2, "
       "error='x' WHERE id IN (" + std::to_string(a) + "," + std::to_string(b) + ")");
  exec("UPDATE files SET status='reserved', photo_id='p' WHERE id=" + std::to_string(c));
  exec("UPDATE files SET status='uploaded', photo_id='p', put_completed=1 WHERE id=" + std::to_string(d));
  EXPECT_EQ(*q->recover_mid_flight(), 3u);
  EXPECT_EQ(col(a, "status || '|' || attempts || '|' || error || '|' || put_completed"), "queued|2|x|0");
  EXPECT_EQ(col(a, "COALESCE(photo_id, key, upload_url, 'none')"), "none");
  EXPECT_EQ(col(c, "status"), "queued");
  EXPECT_EQ(col(d, "status || photo_id"), "uploadedp");
  EXPECT_EQ(*q->requeue_in_flight(), 0u);
}

TEST_F(QueueTest, CountsWithEveryStatus) {
  EXPECT_EQ(*q->counts(), uc::QueueCounts{});
  // size per status: queued 1, reserved 2, uploading 4, uploaded 8, completed 16,
  // failed 32 (stored) + 64 (not stored).
  const char* statuses[] = {"queued", "reserved", "uploading", "uploaded", "completed", "failed", "failed"};
  for (int i = 0; i < 7; ++i) {
    int64_t id = add("/f" + std::to_string(i) + ".jpg", 1ull << i);
    exec(std::string("UPDATE files SET status='") + statuses[i] + "' WHERE id=" + std::to_string(id));
    if (i == 5) exec("UPDATE files SET put_completed=1 WHERE id=" + std::to_string(id));
  }
  // A negative size reads as nothing.
  int64_t neg = add("/neg.jpg", 5);
  exec("UPDATE files SET size=-100, status='completed' WHERE id=" + std::to_string(neg));
  auto c = q->counts();
  ASSERT_TRUE(c.ok());
  // "completed" sums to 16 - 100 < 0 and so contributes no bytes.
  uc::QueueCounts want{1, 1, 1, 1, 2, 2, 8, /*bytes_done=*/8 + 0 + 32, /*bytes_total=*/1 + 2 + 4 + 8 + 0 + 96};
  EXPECT_EQ(*c, want);

  auto rows = q->list_by_status(UploadStatus::Completed, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].size, 0u);  // the negative size reads as 0
}

// The counts are kept by the connection as rows change; they must always
// equal a fresh count of the table, also after another connection wrote.
TEST_F(QueueTest, CountsFollowEveryChangeAndOtherConnections) {
  auto fresh = [&] {
    return q->with_db([](uc::sql::Db& db) {
      auto st = uc::sql::Stmt::prepare(
          db, "SELECT COUNT(*), COALESCE(SUM(size),0), COALESCE(SUM(status='failed'),0) FROM files");
      EXPECT_TRUE(st->step().ok());
      return std::to_string(st->i64(0)) + "/" + std::to_string(st->i64(1)) + "/" + std::to_string(st->i64(2));
    });
  };
  auto ours = [&] {
    auto c = q->counts();
    EXPECT_TRUE(c.ok());
    return std::to_string(c->total) + "/" + std::to_string(c->bytes_total) + "/" + std::to_string(c->failed);
  };
  int64_t a = add("/a.jpg", 100), b = add("/b.jpg", 200);
  add("/c.jpg", 300);
  EXPECT_EQ(ours(), "3/600/0");
  ASSERT_TRUE(q->mark_reserved(a, "p", "k", "u").ok());
  ASSERT_TRUE(q->mark_uploading(a).ok());
  ASSERT_TRUE(q->mark_uploaded(a).ok());
  EXPECT_EQ(q->counts()->bytes_done, 100u);
  ASSERT_TRUE(q->mark_failed(a, "complete: x").ok());
  ASSERT_TRUE(q->mark_failed(b, "upload: y").ok());
  EXPECT_EQ(q->counts()->bytes_done, 100u);  // the failed row whose bytes are stored
  EXPECT_EQ(ours(), fresh());
  exec("UPDATE files SET size=size*2 WHERE path='/c.jpg'");
  EXPECT_EQ(ours(), fresh());
  ASSERT_EQ(*q->reset_failed(), 2u);
  EXPECT_EQ(q->counts()->uploaded, 1u);
  EXPECT_EQ(ours(), fresh());

  // Another connection (a second instance of the program) adds rows.
  auto other = uc::open_queue((dir / "data" / "queue.sqlite").string());
  ASSERT_TRUE(other.ok());
  std::vector<File> more{{"/d.jpg", 5, 1}, {"/e.jpg", 6, 1}};
  ASSERT_EQ(*(*other)->enqueue(more, "f1", "w1"), 2u);
  EXPECT_EQ(ours(), "5/911/0");
  EXPECT_EQ(ours(), fresh());
  ASSERT_TRUE((*other)->clear().ok());
  EXPECT_EQ(ours(), "0/0/0");
  add("/z.jpg", 1);
  EXPECT_EQ(ours(), "1/1/0");
  ASSERT_TRUE(q->clear().ok());
  EXPECT_EQ(*q->counts(), uc::QueueCounts{});
}

TEST_F(QueueTest, UnknownStatusFailsCountsAndReads) {
  int64_t a = add("/a.jpg");
  exec("UPDATE files SET status='Queued' WHERE id=" + std::to_string(a));
  auto c = q->counts();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "unknown status Queued");
  for (const char* t : {"queued", "reserved", "uploading", "uploaded", "completed", "failed"})
    EXPECT_EQ(uc::status_text(*uc::parse_status(t)), std::string(t));
  EXPECT_EQ(uc::parse_status("uploadd").error().text(), "unknown status uploadd");
}

TEST_F(QueueTest, BatchesPerFunctionInQueueOrder) {
  add("/1.jpg", 1, "fB");
  add("/2.jpg", 1, "fA");
  add("/3.jpg", 1, "fB");
  add("/4.jpg", 1, "fA");
  exec("UPDATE files SET status='failed' WHERE path='/1.jpg'");
  // fB's oldest queued row is /3 (id 3), fA's is /2 (id 2).
  EXPECT_EQ(*q->next_function(), (std::vector<std::string>{"fA", "fB"}));
  auto batch = q->queued_batch("fA", 1);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].path, "/2.jpg");
  EXPECT_EQ(q->queued_batch("fB", 50)->size(), 1u);
}

// The rows of a drive that does not answer are left out of the engine's
// looks (they stay queued, in their order), a mount within that drive
// being a drive of its own; the paths and drives are bound as bytes,
// whatever they hold.
TEST_F(QueueTest, TheRowsOfADriveThatDoesNotAnswerAreLeftOut) {
  const int64_t a = add("/media/card/DCIM/a.jpg", 1, "fA");
  const int64_t b = add("/media/card/inner/b.jpg", 1, "fA");
  add("/media/cardx/c.jpg", 1, "fB");
  add("/home/d.jpg", 1, "fB");
  const int64_t e = add("/media/card/\xff'); DELETE FROM files; --.jpg", 1, "fA");
  add("/media/it's/f.jpg", 1, "fC");
  using Paths = std::vector<std::string>;
  auto batch = [&](const std::string& fn, const std::vector<uc::DriveFilter>& skip) {
    Paths out;
    auto rows = q->queued_batch(fn, 50, skip);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    if (rows.ok())
      for (const auto& r : *rows) out.push_back(r.path);
    return out;
  };
  const uc::DriveFilter card{"/media/card", {"/media/card/inner"}};
  const uc::DriveFilter root{"/", {"/media/card", "/media/card/inner", "/media/cardx", "/media/it's"}};
  const uc::DriveFilter quoted{"/media/it's", {}};
  struct Case {
    std::vector<uc::DriveFilter> skip;
    std::vector<std::string> functions;
    Paths fa, fb;
  } cases[] = {
      {{}, {"fA", "fB", "fC"}, {"/media/card/DCIM/a.jpg", "/media/card/inner/b.jpg", "/media/card/\xff'); DELETE FROM files; --.jpg"},
       {"/media/cardx/c.jpg", "/home/d.jpg"}},
      {{card}, {"fA", "fB", "fC"}, {"/media/card/inner/b.jpg"}, {"/media/cardx/c.jpg", "/home/d.jpg"}},
      {{root}, {"fA", "fB", "fC"}, {"/media/card/DCIM/a.jpg", "/media/card/inner/b.jpg", "/media/card/\xff'); DELETE FROM files; --.jpg"},
       {"/media/cardx/c.jpg"}},
      {{card, root, quoted}, {"fA", "fB"}, {"/media/card/inner/b.jpg"}, {"/media/cardx/c.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip.size());
    auto functions = q->next_function(c.skip);
    ASSERT_TRUE(functions.ok()) << functions.error().text();
    EXPECT_EQ(*functions, c.functions);
    EXPECT_EQ(batch("fA", c.skip), c.fa);
    EXPECT_EQ(batch("fB", c.skip), c.fb);
  }
  EXPECT_EQ(q->counts()->total, 6u);

  // Whether a drive holds rows still to be sent.
  EXPECT_TRUE(*q->has_unsent_on(card));
  exec("UPDATE files SET status='completed' WHERE id IN (" + std::to_string(a) + "," + std::to_string(e) + ")");
  EXPECT_FALSE(*q->has_unsent_on(card)) << "b.jpg lies on the drive within it";
  for (const char* status : {"reserved", "uploading"}) {
    exec("UPDATE files SET status='" + std::string(status) + "' WHERE id=" + std::to_string(a));
    EXPECT_TRUE(*q->has_unsent_on(card)) << status;
  }
  exec("UPDATE files SET status='failed' WHERE id=" + std::to_string(a));
  EXPECT_FALSE(*q->has_unsent_on(card));
  EXPECT_TRUE(*q->has_unsent_on(quoted));

  // A repair leaves the rows it is told to keep as they are.
  exec("UPDATE files SET status='uploading' WHERE id IN (" + std::to_string(a) + "," + std::to_string(b) + ")");
  exec("UPDATE files SET status='reserved', photo_id='p' WHERE id=" + std::to_string(e));
  auto repaired = q->repair_stranded({a});
  ASSERT_TRUE(repaired.ok()) << repaired.error().text();
  EXPECT_EQ(*repaired, 2u);
  EXPECT_EQ(col(a, "status"), "uploading");
  EXPECT_EQ(col(b, "status"), "queued");
  EXPECT_EQ(col(e, "status"), "queued");
  EXPECT_EQ(col(e, "photo_id"), "NULL");
}

TEST_F(QueueTest, ResetFailedSplitsRows) {
  EXPECT_EQ(*q->reset_failed(), 0u);
  int64_t stored = add("/stored.jpg"), fresh = add("/fresh.jpg"), no_photo = add("/nophoto.jpg"), ok = add("/ok.jpg");
  exec("UPDATE files SET status='failed', photo_id='p1', key='k1', upload_url='u1', put_completed=1, attempts=2, "
       "error='complete: x' WHERE id=" + std::to_string(stored));
  exec("UPDATE files SET status='failed', photo_id='p2', key='k2', upload_url='u2', attempts=3, error='upload: y' "
       "WHERE id=" + std::to_string(fresh));
  exec("UPDATE files SET status='failed', put_completed=1, attempts=1, error='z' WHERE id=" +
       std::to_string(no_photo));
  exec("UPDATE files SET status='completed' WHERE id=" + std::to_string(ok));
  EXPECT_EQ(*q->reset_failed(), 3u);
  EXPECT_EQ(col(stored, "status || '|' || photo_id || '|' || key || '|' || upload_url || '|' || attempts || '|' || "
                        "put_completed || '|' || COALESCE(error,'NULL')"),
            "uploaded|p1|k1|u1|2|1|NULL");
  for (int64_t id : {fresh, no_photo})
    EXPECT_EQ(col(id, "status || '|' || attempts || '|' || put_completed || '|' || "
                      "COALESCE(photo_id, key, upload_url, error, 'none')"),
              "queued|0|0|none");
  EXPECT_EQ(col(ok, "status"), "completed");
}

// A failed file that changed on disk takes its new size and date, unless
// the changed file is queued already under a row of its own; rows whose
// bytes are stored, and rows that did not fail, keep theirs.
TEST_F(QueueTest, RefreshFailedFileTakesTheFactsOnDisk) {
  int64_t changed = add("/changed.jpg", 10), twin = add("/twin.jpg", 10), stored = add("/stored.jpg", 10),
          live = add("/live.jpg", 10);
  int64_t twin_new = add("/twin.jpg", 20);  // the watcher queued the changed file again
  exec("UPDATE files SET status='failed', error='upload: changed' WHERE id IN (" + std::to_string(changed) + "," +
       std::to_string(twin) + ")");
  exec("UPDATE files SET status='failed', put_completed=1, photo_id='p' WHERE id=" + std::to_string(stored));

  EXPECT_EQ(*q->refresh_failed_file(changed, 25, 1700000500), true);
  EXPECT_EQ(col(changed, "size || '|' || mtime || '|' || status"), "25|1700000500|failed");
  EXPECT_EQ(*q->refresh_failed_file(twin, 20, 1700000000), false);
  EXPECT_EQ(q->with_db([&](uc::sql::Db& db) {
    auto st = uc::sql::Stmt::prepare(db, "SELECT COUNT(*) FROM files WHERE id=" + std::to_string(twin));
    EXPECT_TRUE(*st->step());
    return st->i64(0);
  }), 0);
  EXPECT_EQ(col(twin_new, "size || '|' || status"), "20|queued");
  EXPECT_EQ(*q->refresh_failed_file(stored, 30, 1700000000), true);
  EXPECT_EQ(col(stored, "size"), "10");
  EXPECT_EQ(*q->refresh_failed_file(live, 30, 1700000000), true);
  EXPECT_EQ(col(live, "size"), "10");
  EXPECT_EQ(*q->reset_failed(), 2u);
  EXPECT_EQ(col(changed, "size || '|' || status"), "25|queued");
}

TEST_F(QueueTest, ResetFailedIsAllOrNothing) {
  int64_t stored = add("/stored.jpg"), fresh = add("/fresh.jpg");
  exec("UPDATE files SET status='failed', photo_id='p1', put_completed=1, error='complete: x' WHERE id=" +
       std::to_string(stored));
  exec("UPDATE files SET status='failed', error='upload: y' WHERE id=" + std::to_string(fresh));
  // The second statement fails: the first one's change must not stay.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON files WHEN NEW.status='queued' BEGIN SELECT RAISE(ABORT,'no'); END");
  auto r = q->reset_failed();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no");
  EXPECT_EQ(col(stored, "status || '|' || error"), "failed|complete: x");
  EXPECT_EQ(col(fresh, "status"), "failed");
  // The connection is usable afterwards (no transaction left open).
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(*q->reset_failed(), 2u);
}

TEST(QueueReason, CutOnCharacterBoundary) {
  struct Case {
    std::string in;
    size_t want_len;
  } cases[] = {
      {std::string(1000, 'a'), 1000},
      {std::string(1001, 'a'), 1000},
      {std::string(999, 'a') + "\xc3\xa9", 999},           // é straddles byte 1000
      {std::string(998, 'a') + "\xc3\xa9" + "b", 1000},    // é ends at byte 1000
      {std::string(998, 'a') + "\xe2\x82\xac", 998},       // € straddles
      {"short", 5},
  };
  for (const auto& c : cases) {
    auto out = uc::cut_reason(c.in);
    EXPECT_EQ(out.size(), c.want_len);
    EXPECT_EQ(out, c.in.substr(0, c.want_len));
  }
}

TEST_F(QueueTest, MarkFailedStoresTheCutReason) {
  int64_t a = add("/a.jpg");
  ASSERT_TRUE(q->mark_failed(a, std::string(999, 'x') + "\xc3\xa9").ok());
  EXPECT_EQ(col(a, "length(CAST(error AS BLOB))"), "999");
}

TEST(QueueMigration, AddsPutCompletedToAnOlderTable) {
  support::TempDir dir("queue-test-");
  auto path = (dir / "queue.sqlite").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* old_schema =
        "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, size INTEGER NOT NULL,"
        " mtime INTEGER NOT NULL, function_id TEXT NOT NULL, wedding_id TEXT NOT NULL, photo_id TEXT, key TEXT,"
        " upload_url TEXT, status TEXT NOT NULL DEFAULT 'queued', attempts INTEGER NOT NULL DEFAULT 0,"
        " error TEXT, created_at INTEGER NOT NULL, UNIQUE(path, size, mtime));"
        "INSERT INTO files (path,size,mtime,function_id,wedding_id,photo_id,status,error,created_at) VALUES"
        " ('/q',1,1,'f','w',NULL,'queued',NULL,1),"
        " ('/u',1,1,'f','w','p','uploaded',NULL,1),"
        " ('/c',1,1,'f','w','p','completed',NULL,1),"
        " ('/fc',1,1,'f','w','p','failed','complete: 500',1),"
        " ('/fn',1,1,'f','w',NULL,'failed','complete: 500',1),"
        " ('/fu',1,1,'f','w','p','failed','upload: 500',1);";
    ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto read_marks = [](uc::UploadQueue& q) {
    return q.with_db([](uc::sql::Db& db) {
      auto st = uc::sql::Stmt::prepare(db, "SELECT group_concat(path || '=' || put_completed, ' ') FROM "
                                           "(SELECT * FROM files ORDER BY id)");
      EXPECT_TRUE(st->step().ok());
      return st->text(0);
    });
  };
  const std::string want = "/q=0 /u=1 /c=1 /fc=1 /fn=0 /fu=0";
  auto q = uc::open_queue(path);
  ASSERT_TRUE(q.ok()) << q.error().text();
  EXPECT_EQ(read_marks(**q), want);
  auto counts = (*q)->counts();
  EXPECT_EQ(counts->bytes_done, 3u);  // uploaded, completed, /fc
  q->reset();
  auto again = uc::open_queue(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(read_marks(**again), want);
}

}  // namespace
