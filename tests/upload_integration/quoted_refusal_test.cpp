// A filtering proxy that refuses what it would forward with a page quoting
// the request, Proxy-Authorization and Authorization included: what the
// commands answer, what the queue stores (its file and its write-ahead log),
// the statistics and the log hold none of the program's secrets. The same
// for a storage that refuses each photo's transfer quoting the request, its
// signed address and all: the failed rows and the log.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// Starts an upload of `photos` and waits until its three photos have failed.
void start_until_three_failed(host::CommandHost& h, const std::string& photos, uc::Json& failed) {
  auto start = h.call("start", support::start_args(photos));
  ASSERT_TRUE(start.ok) << start.error;
  ASSERT_TRUE(support::wait_until(
      [&] {
        auto f = h.call("failed_list");
        failed = f.value;
        return f.ok && failed.size() == 3;
      },
      30s, 50ms))
      << uc::dump_json(failed);
}

TEST(QuotedRefusal, NoSecretReachesAnAnswerARowTheStatisticsOrTheLog) {
  for (const char* v : kProxyVariables) unsetenv(v);
  support::TempDir tmp("tarvix-quoted-refusal-");
  const std::string root = tmp.path();
  fake::FakeStudio fake({"--no-tls"});
  const std::string user = "studio-proxy", password = "kestrel #7", encoded = "kestrel%20%237";
  fake::FakeStudio proxy({"--user", user, "--password", password, "--quote-refusal", "403 Forbidden"}, 600,
                         "auth_proxy.py");
  // Every form the credentials and the token could take; the last is the
  // base64 of "studio-proxy:kestrel #7", as the proxy receives it.
  const std::vector<std::string> secrets = {"test-token", user, password, encoded, user + ":" + password,
                                            user + ":" + encoded, "c3R1ZGlvLXByb3h5Omtlc3RyZWwgIzc="};

  support::DataHome data(root + "/data");
  app::Settings settings = support::signed_in(fake.http_base());
  settings.user_name = "Asha Rao";
  data.save(settings);
  const std::string photos = root + "/photos";
  fs::create_directories(photos);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) support::write_file(photos + "/" + name, name);

  const std::string log = root + "/host.log";
  std::unique_ptr<host::CommandHost> h;
  setenv("http_proxy", ("http://" + user + ":" + encoded + "@127.0.0.1:" + std::to_string(proxy.http_port())).c_str(),
         1);
  h = std::make_unique<host::CommandHost>(data.home, log);
  unsetenv("http_proxy");

  // Each text: the refusal quoted as one line, every secret hidden.
  std::vector<std::string> texts;
  auto check = [&](const std::string& text, const std::string& head) {
    SCOPED_TRACE(text);
    texts.push_back(text);
    EXPECT_EQ(text.rfind(head + "403 Forbidden: <h1>Refused</h1><pre> ", 0), 0u);
    EXPECT_NE(text.find("Proxy-Authorization: Basic [hidden] "), std::string::npos);
    EXPECT_NE(text.find("Authorization: Bearer [hidden] "), std::string::npos);
    EXPECT_LE(text.size(), head.size() + 15 + 300);
    EXPECT_EQ(text.find_first_of("\r\n\t"), std::string::npos);
  };

  auto otp = h->call("login_request", {{"phone", "+911234567890"}});
  ASSERT_FALSE(otp.ok);
  check(otp.error, "");
  auto me = h->call("me");
  ASSERT_FALSE(me.ok);
  check(me.error, "");

  uc::Json failed;
  ASSERT_NO_FATAL_FAILURE(start_until_three_failed(*h, photos, failed));
  for (const auto& row : failed) check(row["error"].get<std::string>(), "reserve: ");
  auto stats = h->call("stats");
  ASSERT_TRUE(stats.ok) << stats.error;
  ASSERT_TRUE(stats.value["last_error"].is_string()) << uc::dump_json(stats.value);
  check(stats.value["last_error"].get<std::string>(), "reserve: ");
  EXPECT_TRUE(fake.requests().empty());

  // The stored rows, the write-ahead log beside them and the log: read
  // while the host still runs, before any checkpoint could fold the log
  // away.
  std::vector<std::string> files = {data.queue_path(), data.queue_path() + "-wal", log};
  std::string stored;
  for (const auto& f : files)
    if (fs::exists(f)) stored += support::read_file(f);
  EXPECT_NE(stored.find("[hidden]"), std::string::npos);
  h.reset();
  for (const auto& f : files)
    if (fs::exists(f)) stored += support::read_file(f);
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(stored.find(secret), std::string::npos);
    for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(QuotedRefusal, NoPartOfASignedUploadAddressReachesARowOrTheLog) {
  for (const char* v : kProxyVariables) unsetenv(v);
  support::TempDir tmp("tarvix-quoted-put-");
  const std::string root = tmp.path();
  fake::FakeStudio fake({"--no-tls"});
  fake.add_fault({{"endpoint", "put"}, {"action", "quote_request"}, {"count", 0}});

  support::DataHome data(root + "/data");
  data.save(support::signed_in(fake.http_base()));
  const std::string photos = root + "/photos";
  fs::create_directories(photos);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) support::write_file(photos + "/" + name, name);
  const std::string log = root + "/host.log";
  auto h = std::make_unique<host::CommandHost>(data.home, log);

  uc::Json failed;
  ASSERT_NO_FATAL_FAILURE(start_until_three_failed(*h, photos, failed));

  // What the storage was sent: each transfer's request line and address,
  // and every part of its signed query.
  std::vector<std::string> secrets;
  for (const auto& r : fake.requests()) {
    if (r["endpoint"] != "put") continue;
    const std::string target = r["path"].get<std::string>();
    const size_t q = target.find("?sig=");
    ASSERT_NE(q, std::string::npos) << target;
    for (const std::string& part : {fake.http_base() + target, target, target.substr(q), target.substr(q + 5)})
      secrets.push_back(part);
  }
  ASSERT_EQ(secrets.size(), 3u * 4u);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(fake.http_port()) + " ";
  std::vector<std::string> texts;
  for (const auto& row : failed) texts.push_back(row["error"].get<std::string>());
  // The failed rows' errors as the queue file stores them.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(data.queue_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT error FROM files WHERE status = 'failed'", -1, &st, nullptr), SQLITE_OK);
  size_t stored = 0;
  for (; sqlite3_step(st) == SQLITE_ROW; ++stored) {
    const unsigned char* error = sqlite3_column_text(st, 0);
    texts.push_back(error ? reinterpret_cast<const char*>(error) : "");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(stored, 3u);
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("upload: 403 Forbidden: <h1>Refused</h1><pre> PUT [hidden] HTTP/1.1 " + host, 0), 0u);
    EXPECT_NE(text.find(" </pre> <p>The requested URL [hidden] was refused."), std::string::npos);
    EXPECT_EQ(text.find_first_of("\r\n\t"), std::string::npos);
  }

  h.reset();
  const std::string logged = support::read_file(log);
  EXPECT_NE(logged.find("PUT [hidden] HTTP/1.1"), std::string::npos) << logged;
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(logged.find(secret), std::string::npos);
    for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
