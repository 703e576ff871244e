// The service client against the fake studio service over loopback HTTPS
// with the fake's test CA (plain HTTP where a test says so).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "common/text.hpp"
#include "core/api/client.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using uc::ApiClient;
using uc::ErrorKind;
using uc::Json;

namespace {

class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A developer's proxy settings must not route loopback tests elsewhere.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      unsetenv(v);
    uc::http_global_init();
    fake_ = new fake::FakeStudio();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->clear_faults();
    fake_->clear_requests();
    fake_->set_options({{"slot_order", "request"}, {"duplicate_filenames", false}, {"put_scheme", "same"},
                        {"put_status", 200}});
  }

  static uc::HttpTestOptions options() {
    uc::HttpTestOptions o;
    o.extra_ca_file = fake_->ca_file();
    return o;
  }
  static std::shared_ptr<ApiClient> client(std::optional<std::string> token,
                                           uc::HttpTestOptions o = options()) {
    auto c = ApiClient::create_for_tests(fake_->https_base(), std::move(token), o);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return *c;
  }
  // The requests the fake received for one endpoint name, in order.
  static std::vector<Json> received(const std::string& endpoint) {
    std::vector<Json> out;
    for (const auto& r : fake_->requests())
      if (r["endpoint"] == endpoint) out.push_back(r);
    return out;
  }
  static std::optional<std::string> auth_header(const Json& request) {
    if (!request["headers"].contains("authorization")) return std::nullopt;
    return request["headers"]["authorization"].get<std::string>();
  }
  std::string write_file(const std::string& name, size_t size) {
    std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(size);
    std::string chunk(1 << 16, '\0');
    for (size_t left = size; left > 0;) {
      size_t n = std::min(left, chunk.size());
      for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(rng());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }
  static Json put_record(const std::string& key) { return fake_->uploads()[key]; }

  static fake::FakeStudio* fake_;
  support::TempDir dir_{"api-it-"};
};

fake::FakeStudio* ApiClientTest::fake_ = nullptr;

// A loopback port nobody listens on: one taken and closed again.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

// ---- every endpoint, with a token, without one, with an empty one ----

TEST_F(ApiClientTest, EveryEndpointSendsTheBearerTokenExactlyWhenTheClientHasOne) {
  struct Call {
    const char* endpoint;
    std::function<bool(ApiClient&)> run;  // true when the call succeeded
  };
  // A camera session for the camera calls.
  auto pairing = client(std::nullopt)->pair_camera("PAIR-1234", "Desk");
  ASSERT_TRUE(pairing.ok()) << pairing.error().text();
  const std::vector<Call> calls = {
      {"request_otp", [](ApiClient& c) { return c.request_otp("+911234567890").ok(); }},
      {"verify_otp", [](ApiClient& c) { return c.verify_otp("000000", "+911234567890").ok(); }},
      {"select_company", [](ApiClient& c) { return c.select_company("c1", "nope").ok(); }},
      {"me", [](ApiClient& c) { return c.me().ok(); }},
      {"weddings", [](ApiClient& c) { return c.weddings().ok(); }},
      {"my_assignments", [](ApiClient& c) { return c.my_assignments().ok(); }},
      {"pair_camera", [](ApiClient& c) { return c.pair_camera("WRONG", "Desk").ok(); }},
      {"camera_session", [](ApiClient& c) { return c.camera_session().ok(); }},
      {"heartbeat", [](ApiClient& c) { return c.heartbeat("paired", false, 0).ok(); }},
      {"reserve", [](ApiClient& c) { return c.reserve("f1", {{"a.jpg", "image/jpeg", 1}}).ok(); }},
      {"complete", [](ApiClient& c) { return c.complete({"ph-none"}).ok(); }},
  };
  const std::optional<std::string> tokens[] = {std::string("test-token"), std::nullopt, std::string("")};
  for (const auto& token : tokens) {
    auto c = client(token);
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.endpoint) + " token=" + (token ? "\"" + *token + "\"" : "none"));
      fake_->clear_requests();
      call.run(*c);
      auto got = received(call.endpoint);
      ASSERT_EQ(got.size(), 1u);
      auto auth = auth_header(got[0]);
      if (token) {
        ASSERT_TRUE(auth.has_value());
        EXPECT_EQ(*auth, "Bearer " + *token);
      } else {
        EXPECT_FALSE(auth.has_value());
      }
      EXPECT_EQ(got[0]["headers"]["user-agent"], "lumbra-uploader/0.1.0");
      EXPECT_EQ(got[0]["headers"]["accept"], "*/*");
      EXPECT_TRUE(got[0]["tls"].get<bool>());
    }
  }
}

TEST_F(ApiClientTest, SignInCallsDecodeTheirAnswersAndSendSortedCompactBodies) {
  auto c = client(std::nullopt);
  auto otp = c->request_otp("+919876543210");
  ASSERT_TRUE(otp.ok()) << otp.error().text();
  EXPECT_EQ(otp->phone, "+919876543210");
  EXPECT_EQ(otp->expires_in_seconds, 300);

  auto verify = c->verify_otp("123456", "+919876543210");
  ASSERT_TRUE(verify.ok()) << verify.error().text();
  EXPECT_FALSE(verify->token.has_value());
  ASSERT_TRUE(verify->selection_token.has_value());
  ASSERT_EQ(verify->companies.size(), 2u);
  EXPECT_EQ(verify->companies[1].company_name, "Second Light Studio");
  EXPECT_EQ(received("verify_otp")[0]["body"], R"({"code":"123456","phone":"+919876543210"})");
  EXPECT_EQ(received("verify_otp")[0]["headers"]["content-type"], "application/json");

  auto token = c->select_company("c2", *verify->selection_token);
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_EQ(token->token_type, "bearer");
  EXPECT_EQ(received("select_company")[0]["body"],
            R"({"company_id":"c2","selection_token":")" + *verify->selection_token + "\"}");

  // A copy with the new token shares the client and signs in.
  auto signed_in = c->with_token(token->access_token);
  auto me = signed_in->me();
  ASSERT_TRUE(me.ok()) << me.error().text();
  EXPECT_EQ(me->user.name, "Ravi Kumar");
  EXPECT_EQ(me->user.role, "editor");
  EXPECT_EQ(me->company.id, "c2");
  EXPECT_FALSE(c->token().has_value());
}

TEST_F(ApiClientTest, WeddingsAndAssignmentsDecode) {
  auto c = client(std::string("crew-token"));
  auto weddings = c->weddings();
  ASSERT_TRUE(weddings.ok()) << weddings.error().text();
  ASSERT_EQ(weddings->size(), 1u);
  const auto& w = (*weddings)[0];
  EXPECT_EQ(w.title, "Asha & Vikram");
  ASSERT_EQ(w.functions.size(), 2u);
  EXPECT_EQ(w.functions[1].position, 1);
  EXPECT_FALSE(w.functions[1].start_time.has_value());
  auto assignments = c->my_assignments();
  ASSERT_TRUE(assignments.ok()) << assignments.error().text();
  ASSERT_EQ(assignments->size(), 1u);
  EXPECT_EQ((*assignments)[0].function_id, "f1");
  EXPECT_EQ((*assignments)[0].role_label, "Second shooter");
}

TEST_F(ApiClientTest, RefusalsBecomeHttpErrorsWithTheServiceDetail) {
  auto c = client(std::nullopt);
  auto otp = c->request_otp("+910000000000");
  ASSERT_FALSE(otp.ok());
  EXPECT_EQ(otp.error().kind(), ErrorKind::Http);
  EXPECT_EQ(otp.error().status(), 404);
  EXPECT_EQ(otp.error().text(), "404 Not Found: No account uses this phone number");
  auto me = c->me();
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().text(), "401 Unauthorized: Not authenticated");

  fake_->add_fault({{"endpoint", "weddings"}, {"status", 429}, {"body", {{"detail", {{"retry", 3}, {"a", nullptr}}}}}});
  auto w = client(std::string("test-token"))->weddings();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), R"(429 Too Many Requests: {"a":null,"retry":3})");

  fake_->add_fault({{"endpoint", "me"}, {"status", 502}, {"body", "<html>Bad gateway</html>"}});
  auto m = client(std::string("test-token"))->me();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "502 Bad Gateway: <html>Bad gateway</html>");
}

// ---- camera forms ----

TEST_F(ApiClientTest, CameraCallsUseTheCameraFormsAndTheUploadToken) {
  auto pairing = client(std::nullopt)->pair_camera("PAIR-1234", "Studio desk");
  ASSERT_TRUE(pairing.ok()) << pairing.error().text();
  EXPECT_EQ(received("pair_camera")[0]["body"], R"({"device_name":"Studio desk","pairing_code":"PAIR-1234"})");
  EXPECT_FALSE(auth_header(received("pair_camera")[0]).has_value());
  EXPECT_EQ(pairing->session.function_id, "f1");
  EXPECT_EQ(pairing->session.device_name, std::optional<std::string>("Studio desk"));

  auto cam = client(pairing->upload_token);
  auto session = cam->camera_session();
  ASSERT_TRUE(session.ok()) << session.error().text();
  EXPECT_EQ(session->id, pairing->session.id);

  auto beat = cam->heartbeat("watching", true, 7);
  ASSERT_TRUE(beat.ok()) << beat.error().text();
  EXPECT_TRUE(beat->folder_ready);
  EXPECT_EQ(beat->queued, 7u);
  EXPECT_EQ(received("heartbeat")[0]["body"], R"({"folder_ready":true,"queued":7,"state":"watching"})");

  // Camera mode: reservations and confirmations go to the camera paths.
  cam->set_camera_function_id(pairing->session.function_id);
  std::string path = write_file("cam.jpg", 1000);
  auto slots = cam->reserve("f1", {{"cam.jpg", "image/jpeg", 1000}});
  ASSERT_TRUE(slots.ok()) << slots.error().text();
  EXPECT_EQ(received("reserve").back()["path"], "/camera/uploads");
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  ASSERT_TRUE(cam->put((*slots)[0].upload_url, path, "image/jpeg", 1000, counter).ok());
  auto done = cam->complete({(*slots)[0].photo_id});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(received("complete").back()["path"], "/camera/uploads/complete");

  // Another function is refused without a request.
  fake_->clear_requests();
  auto other = cam->reserve("f2", {{"cam.jpg", "image/jpeg", 1000}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind(), ErrorKind::Other);
  EXPECT_EQ(other.error().text(), uc::kCameraOtherFunction);
  EXPECT_TRUE(fake_->requests().empty());
}

// ---- upload calls ----

TEST_F(ApiClientTest, PutStreamsTheFileAndCountsEveryByte) {
  const size_t size = (8u << 20) + 12345;
  std::string path = write_file("photo one.jpg", size);
  auto c = client(std::string("test-token"));
  auto slots = c->reserve("f1", {{"photo one.jpg", "image/jpeg", size}});
  ASSERT_TRUE(slots.ok()) << slots.error().text();
  ASSERT_EQ(slots->size(), 1u);
  EXPECT_EQ(received("reserve")[0]["body"],
            R"({"files":[{"content_type":"image/jpeg","filename":"photo one.jpg","size_bytes":)" +
                std::to_string(size) + "}]}");
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto st = c->put((*slots)[0].upload_url, path, "image/jpeg", size, counter);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(counter->load(), size);
  auto rec = put_record((*slots)[0].key);
  EXPECT_EQ(rec["size"].get<uint64_t>(), size);
  EXPECT_EQ(rec["sha256"].get<std::string>(), support::sha256_file_hex(path));
  EXPECT_EQ(rec["content_type"], "image/jpeg");
  // The PUT carries neither the bearer token nor an Expect header.
  auto put = received("put");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_FALSE(auth_header(put[0]).has_value());
  EXPECT_FALSE(put[0]["headers"].contains("expect"));
  EXPECT_EQ(put[0]["headers"]["content-length"], std::to_string(size));

  auto done = c->complete({(*slots)[0].photo_id});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(done->queued, 1u);
  // Confirming the same ids again succeeds.
  EXPECT_TRUE(c->complete({(*slots)[0].photo_id}).ok());
}

// A stop ends a PUT that the service holds open, instead of waiting out
// the 1,800 s limit, and the calls after it fail before sending.
TEST_F(ApiClientTest, AStopEndsAHeldUploadAndTheCallsAfterIt) {
  const size_t size = 4u << 20;
  std::string path = write_file("held.jpg", size);
  auto base = client(std::string("test-token"));
  auto slots = base->reserve("f1", {{"held.jpg", "image/jpeg", size}});
  ASSERT_TRUE(slots.ok()) << slots.error().text();
  fake_->hold("put", 1);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto c = base->abortable(stop);
  ASSERT_NE(c, nullptr);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  uc::Status st;
  std::atomic<bool> done{false};
  std::thread t([&] {
    st = c->put((*slots)[0].upload_url, path, "image/jpeg", size, counter);
    done = true;
  });
  ASSERT_TRUE(support::wait_until([&] { return counter->load() > 0; }, std::chrono::seconds(10)));
  stop->store(true);
  bool ended = support::wait_until([&] { return done.load(); }, std::chrono::seconds(10));
  t.join();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Network);
  EXPECT_EQ(st.error().message(), "network error: aborted: the upload was stopped");
  fake_->release_holds();

  auto later = c->complete({(*slots)[0].photo_id});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind(), ErrorKind::Network);
  // The client it came from is not stopped.
  EXPECT_TRUE(base->me().ok());
}

TEST_F(ApiClientTest, ThreeWorkersShareOneClient) {
  auto c = client(std::string("test-token"));
  std::vector<uc::ReserveItem> items;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    std::string name = "f" + std::to_string(i) + ".jpg";
    size_t size = (1u << 20) * (i + 1) + static_cast<size_t>(i);
    paths.push_back(write_file(name, size));
    items.push_back({name, "image/jpeg", size});
  }
  auto slots = c->reserve("f1", items);
  ASSERT_TRUE(slots.ok()) << slots.error().text();
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < 6; i += 3) {
        if (!c->put((*slots)[i].upload_url, paths[i], "image/jpeg", items[i].size_bytes, counter).ok()) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  uint64_t total = 0;
  for (const auto& it : items) total += it.size_bytes;
  EXPECT_EQ(counter->load(), total);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto rec = put_record((*slots)[i].key);
    EXPECT_EQ(rec["sha256"].get<std::string>(), support::sha256_file_hex(paths[i]));
    ids.push_back((*slots)[i].photo_id);
  }
  ASSERT_TRUE(c->complete({ids[2], ids[0], ids[1]}).ok());
  EXPECT_EQ(received("complete")[0]["body"],
            R"({"photo_ids":[")" + ids[2] + "\",\"" + ids[0] + "\",\"" + ids[1] + "\"]}");
}

// The engine's rounds: a reservation on its thread, PUTs on three workers
// to another server (here the fake's plain port), a confirmation. Each
// thread's server keeps the connections it had: one to the service for
// every call of the engine thread, at most one per worker to the storage.
TEST_F(ApiClientTest, TheServiceAndTheStorageEachKeepTheirConnections) {
  fake_->set_options({{"put_scheme", "http"}});
  auto c = client(std::string("test-token"));
  constexpr int kRounds = 3, kWorkers = 3, kPerWorker = 2;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uc::ReserveItem> items;
    std::vector<std::string> paths;
    for (int i = 0; i < kWorkers * kPerWorker; ++i) {
      std::string name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".jpg";
      paths.push_back(write_file(name, 100'000 + static_cast<size_t>(i)));
      items.push_back({name, "image/jpeg", 100'000 + static_cast<uint64_t>(i)});
    }
    auto slots = c->reserve("f1", items);
    ASSERT_TRUE(slots.ok()) << slots.error().text();
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, w] {
        for (int i = w; i < kWorkers * kPerWorker; i += kWorkers)
          if (!c->put((*slots)[i].upload_url, paths[i], "image/jpeg", items[i].size_bytes, counter).ok()) ++failures;
      });
    for (auto& t : workers) t.join();
    ASSERT_EQ(failures.load(), 0);
    std::vector<std::string> ids;
    for (const auto& slot : *slots) ids.push_back(slot.photo_id);
    ASSERT_TRUE(c->complete(ids).ok());
  }
  std::set<int64_t> service, storage;
  for (const auto& r : fake_->requests()) {
    auto& into = r["endpoint"] == "put" ? storage : service;
    into.insert(r["connection"].get<int64_t>());
    EXPECT_EQ(r["tls"].get<bool>(), r["endpoint"] != "put");
  }
  EXPECT_EQ(received("put").size(), size_t{kRounds * kWorkers * kPerWorker});
  EXPECT_EQ(service.size(), 1u) << "the engine thread's calls opened more than one connection";
  EXPECT_GE(storage.size(), 1u);
  EXPECT_LE(storage.size(), size_t{kWorkers});
}

// A second connection to a server resumes the TLS session of the first,
// though it is opened by another handle; a stop still ends a call held on
// such a client at once.
TEST_F(ApiClientTest, ASecondConnectionResumesTheTlsSessionAndAStopStillEndsItsCall) {
  auto base = client(std::string("test-token"));
  ASSERT_TRUE(base->me().ok());  // a full handshake; its session is kept
  fake_->hold("weddings", 1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stoppable = std::dynamic_pointer_cast<ApiClient>(base->abortable(stop));
  ASSERT_NE(stoppable, nullptr);
  std::atomic<bool> done{false};
  uc::Result<std::vector<uc::WeddingOut>> held = uc::Error("not run");
  std::thread t([&] {
    held = stoppable->weddings();  // the first connection, held by the fake
    done = true;
  });
  ASSERT_TRUE(support::wait_until([&] { return fake_->held("weddings") == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(base->me().ok());  // the first connection is busy: a second one

  auto me = received("me");
  ASSERT_EQ(me.size(), 2u);
  auto weddings = received("weddings");
  ASSERT_EQ(weddings.size(), 1u);
  EXPECT_FALSE(me[0]["tls_resumed"].get<bool>());
  EXPECT_EQ(weddings[0]["connection"], me[0]["connection"]);
  EXPECT_NE(me[1]["connection"], me[0]["connection"]);
  EXPECT_TRUE(me[1]["tls_resumed"].get<bool>()) << "the second connection made a full handshake";

  stop->store(true);
  bool ended = support::wait_until([&] { return done.load(); }, std::chrono::seconds(5));
  t.join();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), "network error: aborted: the upload was stopped");
  fake_->release_holds();
  EXPECT_TRUE(base->me().ok());
}

TEST_F(ApiClientTest, PutOfAChangedFileFailsBeforeSending) {
  std::string path = write_file("a.jpg", 5000);
  auto c = client(std::string("test-token"));
  auto slots = c->reserve("f1", {{"a.jpg", "image/jpeg", 4000}});
  ASSERT_TRUE(slots.ok());
  fake_->clear_requests();
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto st = c->put((*slots)[0].upload_url, path, "image/jpeg", 4000, counter);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Other);
  EXPECT_EQ(st.error().text(), uc::kSourceChanged);
  EXPECT_EQ(counter->load(), 0u);
  EXPECT_TRUE(fake_->requests().empty());

  auto missing = c->put((*slots)[0].upload_url, (dir_ / "gone.jpg").string(), "image/jpeg", 1, counter);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Other);
  EXPECT_EQ(missing.error().text(),
            "open " + (dir_ / "gone.jpg").string() + ": No such file or directory (os error 2)");
}

TEST_F(ApiClientTest, PutRefusalKeepsTheFirst300CharactersOfTheBody) {
  std::string path = write_file("a.jpg", 3000);
  auto c = client(std::string("test-token"));
  auto slots = c->reserve("f1", {{"a.jpg", "image/jpeg", 3000}});
  ASSERT_TRUE(slots.ok());
  // 1000 characters, two bytes each: the cut is by characters, not bytes.
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "\xc3\xa9";
  fake_->add_fault({{"endpoint", "put"}, {"status", 403}, {"body", body}});
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto st = c->put((*slots)[0].upload_url, path, "image/jpeg", 3000, counter);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Http);
  EXPECT_EQ(st.error().status(), 403);
  EXPECT_EQ(st.error().detail(), body.substr(0, 600));
  EXPECT_EQ(st.error().text(), "403 Forbidden: " + body.substr(0, 600));

  fake_->add_fault({{"endpoint", "put"}, {"status", 500}, {"body", ""}});
  auto empty = c->put((*slots)[0].upload_url, path, "image/jpeg", 3000, counter);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "500 Internal Server Error: ");

  fake_->set_options({{"put_status", 201}});
  EXPECT_TRUE(c->put((*slots)[0].upload_url, path, "image/jpeg", 3000, counter).ok());
}

TEST_F(ApiClientTest, PutCutMidBodyIsANetworkError) {
  const size_t size = 16u << 20;
  std::string path = write_file("a.jpg", size);
  auto c = client(std::string("test-token"));
  auto slots = c->reserve("f1", {{"a.jpg", "image/jpeg", size}});
  ASSERT_TRUE(slots.ok());
  fake_->add_fault({{"endpoint", "put"}, {"action", "drop"}, {"drop_after_bytes", 1 << 20}});
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto st = c->put((*slots)[0].upload_url, path, "image/jpeg", size, counter);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Network);
  EXPECT_EQ(st.error().text().rfind("network error: ", 0), 0u) << st.error().text();
  EXPECT_EQ(st.error().text().find("sig="), std::string::npos) << st.error().text();
  EXPECT_EQ(st.error().text().find("/__put/"), std::string::npos) << st.error().text();
  // The next PUT on the same client succeeds (the broken connection is not reused).
  counter->store(0);
  ASSERT_TRUE(c->put((*slots)[0].upload_url, path, "image/jpeg", size, counter).ok());
  EXPECT_EQ(counter->load(), size);
}

TEST_F(ApiClientTest, OnlyHttpAndHttpsSlotAddressesAreUsed) {
  std::string path = write_file("a.jpg", 100);
  std::string target = (dir_ / "target.bin").string();
  auto c = client(std::string("test-token"));
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  for (std::string url : {"file://" + target, std::string("ftp://127.0.0.1/x"), std::string("not a url"),
                          std::string("/relative/path")}) {
    SCOPED_TRACE(url);
    auto st = c->put(url, path, "image/jpeg", 100, counter);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Network);
    EXPECT_EQ(st.error().text().find(url), std::string::npos) << st.error().text();
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(counter->load(), 0u);
}

TEST_F(ApiClientTest, NetworkErrorsNeverShowTheAddress) {
  std::string path = write_file("a.jpg", 100);
  const int port = closed_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bucket/secret-key?X-Signature=abcdef123456";
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto st = client(std::nullopt)->put(url, path, "image/jpeg", 100, counter);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Network);
  std::string text = st.error().text();
  EXPECT_EQ(text.rfind("network error: ", 0), 0u) << text;
  for (std::string secret : {std::string("secret-key"), std::string("X-Signature"), std::string("abcdef123456"),
                             std::string("/bucket"), std::string("127.0.0.1"), std::to_string(port)})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // Said once: the library's buffer already ends with its code's text
  // ("Failed to connect to the server after 0 ms: Couldn't connect to server").
  EXPECT_EQ(st.error().message(), text);
  EXPECT_EQ(support::repeated_part(text), "") << text;
}

TEST_F(ApiClientTest, FunctionIdIsOnePathSegment) {
  auto c = client(std::string("test-token"));
  auto r = c->reserve("../me?x=1#", {{"a.jpg", "image/jpeg", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "404 Not Found: Function not found");
  EXPECT_EQ(received("reserve")[0]["path"], "/functions/..%2Fme%3Fx%3D1%23/uploads");
  fake_->clear_requests();
  for (const char* id : {"", ".", ".."}) {
    auto bad = c->reserve(id, {{"a.jpg", "image/jpeg", 1}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Other);
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ApiClientTest, TokenWithControlCharactersIsRefusedUnsent) {
  auto c = client(std::string("abc\r\nX-Injected: 1"));
  auto me = c->me();
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().kind(), ErrorKind::Network);
  EXPECT_EQ(me.error().text().find("abc"), std::string::npos);
  EXPECT_TRUE(fake_->requests().empty());
}

// ---- answers that cannot be used ----

TEST_F(ApiClientTest, RedirectsAreNotFollowed) {
  fake_->add_fault({{"endpoint", "me"}, {"action", "redirect"}, {"status", 302}, {"location", "/weddings"}});
  auto me = client(std::string("test-token"))->me();
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().kind(), ErrorKind::Http);
  EXPECT_EQ(me.error().text(), "302 Found: ");
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(ApiClientTest, UnusableSuccessfulAnswersAreNetworkErrors) {
  auto c = client(std::string("test-token"));
  struct Case {
    Json fault;
    std::function<uc::Error()> call;
  };
  const std::vector<Case> cases = {
      {{{"endpoint", "reserve"}, {"action", "malformed"}, {"body", R"({"photo_id":"x"})"}},
       [&] { return c->reserve("f1", {{"a.jpg", "image/jpeg", 1}}).error(); }},
      {{{"endpoint", "me"}, {"action", "malformed"}, {"body", "{not json"}}, [&] { return c->me().error(); }},
      {{{"endpoint", "me"}, {"action", "malformed"}, {"body", ""}}, [&] { return c->me().error(); }},
      {{{"endpoint", "complete"}, {"action", "malformed"}, {"body", R"({"queued":1} x)"}},
       [&] { return c->complete({"a"}).error(); }},
      {{{"endpoint", "complete"}, {"action", "malformed"}, {"body", R"({"queued":1,"queued":2})"}},
       [&] { return c->complete({"a"}).error(); }},
      {{{"endpoint", "weddings"}, {"action", "cut_answer"}}, [&] { return c->weddings().error(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fault.dump());
    fake_->add_fault(k.fault);
    uc::Error e = k.call();
    EXPECT_EQ(e.kind(), ErrorKind::Network) << e.text();
    EXPECT_EQ(e.text().rfind("network error: ", 0), 0u) << e.text();
  }
}

TEST_F(ApiClientTest, OversizedAnswersCountAsUnreadable) {
  auto o = options();
  o.max_answer_bytes = 1 << 20;
  auto c = client(std::string("test-token"), o);
  fake_->add_fault({{"endpoint", "weddings"}, {"action", "oversized"}, {"size", 3 << 20}});
  auto w = c->weddings();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::Network) << w.error().text();
  EXPECT_EQ(w.error().text(), "network error: error reading response body: the answer is longer than 1048576 bytes");
  // A refused answer that is too long gives an empty detail.
  fake_->add_fault({{"endpoint", "me"}, {"action", "oversized"}, {"status", 500}, {"size", 3 << 20}});
  auto me = c->me();
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().text(), "500 Internal Server Error: ");
  // The client still works afterwards.
  EXPECT_TRUE(c->me().ok());
}

TEST_F(ApiClientTest, TimeLimitsEndSlowCalls) {
  auto o = options();
  o.limits.request = std::chrono::milliseconds(1000);
  o.limits.heartbeat = std::chrono::milliseconds(800);
  auto c = client(std::string("test-token"), o);
  // Held unanswered: only the time limit can end the call.
  fake_->hold("me", 1);
  auto start = std::chrono::steady_clock::now();
  auto me = c->me();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().kind(), ErrorKind::Network);
  EXPECT_EQ(me.error().text().rfind("network error: operation timed out", 0), 0u) << me.error().text();
  EXPECT_LT(took, std::chrono::milliseconds(4000));

  auto pairing = client(std::nullopt)->pair_camera("PAIR-1234", "Desk");
  ASSERT_TRUE(pairing.ok());
  auto cam = client(pairing->upload_token, o);
  fake_->hold("heartbeat", 1);
  start = std::chrono::steady_clock::now();
  auto beat = cam->heartbeat("paired", false, 0);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(beat.ok());
  EXPECT_EQ(beat.error().kind(), ErrorKind::Network);
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  fake_->release_holds();
}

TEST_F(ApiClientTest, ServersAreVerifiedAgainstThePublicRootsOnly) {
  // Without the test CA the fake's certificate is refused.
  auto c = client(std::string("test-token"), uc::HttpTestOptions{});
  auto me = c->me();
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(fake_->requests().empty());
  // The shipped factory has no way to add one.
  auto shipped = ApiClient::create(fake_->https_base(), std::string("test-token"));
  ASSERT_TRUE(shipped.ok());
  EXPECT_FALSE((*shipped)->me().ok());
}

// The parsed roots are kept for the process, but a CA file that changed is
// read again by the next client, and one that cannot be read fails its
// creation.
TEST_F(ApiClientTest, ACaFileThatChangedIsReadAgain) {
  const std::string ca = (dir_ / "test-ca.pem").string();
  auto copy_to_ca = [&](const std::string& from) {
    std::error_code ec;
    fs::copy_file(from, ca, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
  };
  auto trusting = [&] {
    uc::HttpTestOptions o;
    o.extra_ca_file = ca;
    return client(std::string("test-token"), o);
  };
  // First a CA the fake's certificate does not come from.
  support::TempDir other("api-it-other-ca-");
  const std::string other_key = (other / "k.pem").string(), other_ca = (other / "ca.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                         other_key + "' -out '" + other_ca + "' -days 1 -subj /CN=Other >/dev/null 2>&1")
                            .c_str()),
            0);
  copy_to_ca(other_ca);
  auto refused = trusting()->me();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
  copy_to_ca(fake_->ca_file());
  auto me = trusting()->me();
  EXPECT_TRUE(me.ok()) << me.error().text();
  copy_to_ca(other_ca);
  EXPECT_FALSE(trusting()->me().ok());

  uc::HttpTestOptions missing;
  missing.extra_ca_file = (dir_ / "no-such-ca.pem").string();
  auto none = ApiClient::create_for_tests(fake_->https_base(), std::string("test-token"), missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text().rfind("build http client: read CA file " + missing.extra_ca_file, 0), 0u)
      << none.error().text();
}

// A server whose certificate is refused: nothing is sent, and a service call
// and an upload both say what is wrong with it in whole sentences, once, and
// without the address.
TEST_F(ApiClientTest, ARefusedCertificateIsNamedOnceByCallsAndUploads) {
  const std::string path = write_file("a.jpg", 1000);
  std::set<std::string> texts;
  for (const auto& c : support::kRefusedCertificates) {
    SCOPED_TRACE(c.cert);
    fake::FakeStudio studio({"--tls-cert", c.cert, "--tls-dir", (dir_ / c.cert).string()});
    uc::HttpTestOptions o;
    o.extra_ca_file = studio.ca_file();
    // The service itself behind the certificate.
    auto service = ApiClient::create_for_tests(studio.https_base(), std::nullopt, o);
    ASSERT_TRUE(service.ok()) << service.error().text();
    auto otp = (*service)->request_otp("+911234567890");
    ASSERT_FALSE(otp.ok());
    // The service over plain HTTP, the storage behind the certificate.
    studio.set_options({{"put_scheme", "https"}});
    auto plain = ApiClient::create_for_tests(studio.http_base(), std::string("test-token"), o);
    ASSERT_TRUE(plain.ok());
    auto slots = (*plain)->reserve("f1", {{"a.jpg", "image/jpeg", 1000}});
    ASSERT_TRUE(slots.ok()) << slots.error().text();
    const std::string url = (*slots)[0].upload_url;
    const std::string query = url.substr(url.find('?'));
    auto put = (*plain)->put(url, path, "image/jpeg", 1000, std::make_shared<std::atomic<uint64_t>>(0));
    ASSERT_FALSE(put.ok());
    for (const uc::Error& e : {otp.error(), put.error()}) {
      const std::string text = e.text();
      EXPECT_EQ(e.kind(), ErrorKind::Network) << text;
      EXPECT_EQ(text, std::string("network error: ") + c.problem);
      // A queue row shows the message, the sign-in the whole text: the same.
      EXPECT_EQ(e.message(), text);
      EXPECT_EQ(support::repeated_part(text), "") << text;
      for (const std::string& secret : {query, query.substr(query.find('=') + 1), std::string("/__put/"),
                                        std::string("127.0.0.1"), std::to_string(studio.https_port())})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      texts.insert(text);
    }
    // Only the reservation over plain HTTP arrived.
    std::vector<std::string> endpoints;
    for (const auto& r : studio.requests()) endpoints.push_back(r["endpoint"].get<std::string>());
    EXPECT_EQ(endpoints, std::vector<std::string>{"reserve"});
  }
  // One text for each problem, the same for a call and an upload.
  EXPECT_EQ(texts.size(), 3u);
}

// The public roots' file that cannot be used: the first TLS connection fails
// naming the file and what is wrong with it, once, with nothing sent; the
// file mended, the next connection reads it again.
TEST_F(ApiClientTest, AnUnusableCaBundleIsNamedWithItsProblem) {
  const std::string bundle = (dir_ / "bundle.pem").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string problem;
  };
  std::vector<Case> cases = {
      {"missing", [] {}, "No such file or directory (os error 2)"},
      {"a loop of links", [&] { fs::create_symlink(bundle, bundle); }, "Too many levels of symbolic links (os error 40)"},
      {"a folder", [&] { fs::create_directory(bundle); }, "not a regular file"},
      {"words", [&] { std::ofstream(bundle) << "no certificate here\n"; }, "not a certificate file"},
      {"a broken certificate",
       [&] { std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n"; },
       "not a certificate file"},
  };
  // Root reads whatever the mode says.
  if (geteuid() != 0)
    cases.push_back({"no read permission",
                     [&] {
                       std::ofstream(bundle) << "x";
                       fs::permissions(bundle, fs::perms::none);
                     },
                     "Permission denied (os error 13)"});
  uc::HttpTestOptions o;
  o.ca_bundle = bundle;
  auto c = client(std::string("test-token"), o);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(bundle);
    k.make();
    auto me = c->me();
    ASSERT_FALSE(me.ok());
    const std::string text = me.error().text();
    EXPECT_EQ(me.error().kind(), ErrorKind::Network) << text;
    EXPECT_NE(text.find(bundle), std::string::npos) << text;
    EXPECT_NE(text.find(k.problem), std::string::npos) << text;
    EXPECT_EQ(me.error().message(), text);
    EXPECT_EQ(support::repeated_part(text), "") << text;
    EXPECT_TRUE(fake_->requests().empty());
  }
  fs::remove_all(bundle);
  fs::copy_file(fake_->ca_file(), bundle);
  auto me = c->me();
  EXPECT_TRUE(me.ok()) << me.error().text();
}

// The fake must be able to catch a wrong client: each request below breaks a
// rule of the service and is refused as the client's fault, and recorded.
TEST_F(ApiClientTest, TheFakeRefusesWhatNoCorrectClientSends) {
  fake_->clear_violations();
  auto c = client(std::string("test-token"));
  std::vector<uc::ReserveItem> many;
  for (int i = 0; i < 51; ++i) many.push_back({"p" + std::to_string(i) + ".jpg", "image/jpeg", 1});
  auto too_many = c->reserve("f1", many);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().text(), "422 Unprocessable Entity: 51 files in one reservation; at most 50 are allowed");
  many.pop_back();
  ASSERT_TRUE(c->reserve("f1", many).ok());  // 50 pass

  auto ids = std::vector<std::string>(201, "ph-1");
  auto confirm = c->complete(ids);
  ASSERT_FALSE(confirm.ok());
  EXPECT_EQ(confirm.error().text(), "422 Unprocessable Entity: 201 photo ids in one confirmation; at most 200 are allowed");

  const std::string path = write_file("twelve.jpg", 12);
  auto slot = c->reserve("f1", {{"twelve.jpg", "image/jpeg", 10}});  // reserved for 10 bytes
  ASSERT_TRUE(slot.ok());
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto wrong_size = c->put((*slot)[0].upload_url, path, "image/jpeg", 12, counter);
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_EQ(wrong_size.error().text(), "400 Bad Request: Content-Length 12 differs from the reserved size 10");
  auto right = c->reserve("f1", {{"twelve.jpg", "image/jpeg", 12}});
  ASSERT_TRUE(right.ok());
  auto wrong_type = c->put((*right)[0].upload_url, path, "image/png", 12, counter);
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().text(),
            "400 Bad Request: Content-Type 'image/png' differs from the reserved 'image/jpeg'");

  // A bearer token at an upload address (the client never sends one there).
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer test-token");
  headers = curl_slist_append(headers, "Content-Type: image/jpeg");
  std::string body(12, 'x');
  std::string url = (*right)[0].upload_url;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, fake_->ca_file().c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 12L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  EXPECT_EQ(status, 400);

  auto seen = fake_->violations();
  std::vector<std::string> details;
  for (const auto& v : seen) details.push_back(v["endpoint"].get<std::string>() + ": " + v["detail"].get<std::string>());
  EXPECT_EQ(details, (std::vector<std::string>{
                         "reserve: 51 files in one reservation; at most 50 are allowed",
                         "complete: 201 photo ids in one confirmation; at most 200 are allowed",
                         "put: Content-Length 12 differs from the reserved size 10",
                         "put: Content-Type 'image/png' differs from the reserved 'image/jpeg'",
                         "put: an Authorization header reached an upload address"}));
  // The right PUT is still accepted.
  ASSERT_TRUE(c->put((*right)[0].upload_url, path, "image/jpeg", 12, counter).ok());
  fake_->clear_violations();
}

TEST_F(ApiClientTest, PlainHttpOnLoopbackWorks) {
  auto c = ApiClient::create(fake_->http_base(), std::string("test-token"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->base_url(), fake_->http_base());
  auto me = (*c)->me();
  ASSERT_TRUE(me.ok()) << me.error().text();
  EXPECT_FALSE(received("me")[0]["tls"].get<bool>());
}

TEST_F(ApiClientTest, ProxiesComeFromTheEnvironmentInEitherCase) {
  // HTTP_PROXY in upper case points at the fake's plain port: the request for
  // an unreachable host arrives there as a proxy request.
  setenv("HTTP_PROXY", fake_->http_base().c_str(), 1);
  auto c = ApiClient::create("http://localhost:1", std::string("test-token"));
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(c.ok());
  auto me = (*c)->me();
  auto got = fake_->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "http://localhost:1/me");
  // NO_PROXY exempts the host again.
  setenv("http_proxy", fake_->http_base().c_str(), 1);
  setenv("no_proxy", "localhost", 1);
  auto direct = ApiClient::create("http://localhost:1", std::string("test-token"));
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  fake_->clear_requests();
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE((*direct)->me().ok());
  EXPECT_TRUE(fake_->requests().empty());
}

// ---- proxies ----

// Sets environment variables for the life of one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const char* n : names_) unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

// The library's count of milliseconds made a placeholder, so a text can be
// compared whole.
std::string without_ms(const std::string& text) {
  static const std::regex ms(R"(after \d+ ms)");
  return std::regex_replace(text, ms, "after {ms} ms");
}

// A proxy setting's user name and password are in no error text: not when
// the setting cannot be used (it is refused naming its variable, unsent),
// not when the proxy does not answer (said to be the proxy, not the server),
// for a service call and for an upload alike.
TEST_F(ApiClientTest, AProxyPasswordIsInNoErrorText) {
  const std::string path = write_file("a.jpg", 100);
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  const std::string refused =
      " is not a usable proxy address; write it as http://host:port, or as http://user:password@host:port with "
      "any : @ / ? # or % in the user name or password percent-encoded";
  const std::string scheme = " is not a usable proxy address; its scheme must be http, https, socks4, socks4a, "
                             "socks5 or socks5h";
  struct Case {
    const char* variable;
    std::string value;
    std::vector<std::string> secrets;
    std::string text;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http://studio:pa#ss@" + closed, {"studio", "pa#ss", "pa%23ss"},
       "network error: The proxy setting HTTPS_PROXY" + refused},
      {"https_proxy", "http://studio:my secret@" + closed, {"studio", "my secret", "my%20secret"},
       "network error: Failed to connect to the proxy set by https_proxy after {ms} ms"},
      {"ALL_PROXY", "htps://studio:topsecret@proxy.lan:3128", {"studio", "topsecret", "htps://"},
       "network error: The proxy setting ALL_PROXY" + scheme},
      {"all_proxy", "socks5h://st%75dio:top%73ecret%21@" + closed,
       {"studio", "st%75dio", "topsecret!", "top%73ecret%21", "topsecret%21"},
       "network error: Failed to connect to the proxy set by all_proxy after {ms} ms"},
      {"HTTPS_PROXY", "http://studio:kestrel@[::1", {"studio", "kestrel"},
       "network error: The proxy setting HTTPS_PROXY" + refused},
      {"HTTPS_PROXY", closed, {},
       "network error: Failed to connect to the proxy set by HTTPS_PROXY after {ms} ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    std::shared_ptr<ApiClient> api;
    {
      ScopedEnv env({{c.variable, c.value}});
      api = client(std::string("test-token"));
    }
    auto me = api->me();
    auto put = api->put("https://127.0.0.1:1/bucket/key?sig=abcdef", path, "image/jpeg", 100,
                        std::make_shared<std::atomic<uint64_t>>(0));
    ASSERT_FALSE(me.ok());
    ASSERT_FALSE(put.ok());
    for (const uc::Error& e : {me.error(), put.error()}) {
      const std::string text = e.text();
      EXPECT_EQ(e.kind(), ErrorKind::Network) << text;
      EXPECT_EQ(without_ms(text), c.text);
      EXPECT_EQ(e.message(), text);
      EXPECT_EQ(support::repeated_part(text), "") << text;
      for (const std::string& secret : c.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_TRUE(fake_->requests().empty());
  }

  // NO_PROXY still decides first: a host it names is reached directly,
  // whatever the proxy setting holds.
  std::shared_ptr<ApiClient> exempt;
  {
    ScopedEnv env({{"HTTPS_PROXY", "http://studio:pa#ss@" + closed}, {"NO_PROXY", "127.0.0.1"}});
    exempt = client(std::string("test-token"));
  }
  auto me = exempt->me();
  EXPECT_TRUE(me.ok()) << me.error().text();
}

// A proxy that asks for a user name and password gets them (decoded from
// the setting's percent-encoding) for a tunnel to the service and for an
// upload it forwards, and both succeed; credentials it refuses, or none,
// are said to be the proxy's concern, without the password.
TEST_F(ApiClientTest, AProxyGetsItsUserNameAndPasswordApartFromItsAddress) {
  fake::FakeStudio proxy({"--user", "studio", "--password", "my secret#1"}, 600, "auth_proxy.py");
  const std::string address = "127.0.0.1:" + std::to_string(proxy.http_port());
  const std::string path = write_file("via-proxy.jpg", 300'000);
  std::shared_ptr<ApiClient> api;
  {
    // A space as written (the library alone refuses it), a "#" encoded.
    const std::string setting = "http://studio:my secret%231@" + address;
    ScopedEnv env({{"HTTPS_PROXY", setting}, {"http_proxy", setting}});
    api = client(std::string("test-token"));
  }
  auto me = api->me();
  ASSERT_TRUE(me.ok()) << me.error().text();
  fake_->set_options({{"put_scheme", "http"}});
  auto slots = api->reserve("f1", {{"via-proxy.jpg", "image/jpeg", 300'000}});
  ASSERT_TRUE(slots.ok()) << slots.error().text();
  const std::string url = (*slots)[0].upload_url;
  ASSERT_EQ(url.rfind(fake_->http_base() + "/", 0), 0u) << url;
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto put = api->put(url, path, "image/jpeg", 300'000, counter);
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_EQ(put_record((*slots)[0].key)["sha256"], support::sha256_file_hex(path));

  // Every request went through the proxy with the decoded credentials: the
  // tunnels to the service and the forwarded upload.
  std::set<std::string> seen;
  for (const auto& r : proxy.requests()) {
    EXPECT_EQ(r["auth"], "studio:my secret#1") << r.dump();
    seen.insert(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  }
  EXPECT_TRUE(seen.count("CONNECT 127.0.0.1:" + std::to_string(fake_->https_port()))) << uc::dump_json(proxy.requests());
  EXPECT_TRUE(seen.count("PUT " + url)) << uc::dump_json(proxy.requests());

  struct Refusal {
    std::string setting;
    std::string text;
  };
  const Refusal refusals[] = {
      {"http://studio:wrong%20guess@" + address,
       "network error: The proxy set by HTTPS_PROXY refused the user name and password it was given"},
      {"http://" + address,
       "network error: The proxy set by HTTPS_PROXY asks for a user name and password; write them into the "
       "setting as http://user:password@host:port"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.setting);
    std::shared_ptr<ApiClient> refused;
    {
      ScopedEnv env({{"HTTPS_PROXY", r.setting}});
      refused = client(std::string("test-token"));
    }
    auto no = refused->me();
    ASSERT_FALSE(no.ok());
    const std::string text = no.error().text();
    EXPECT_EQ(text, r.text);
    EXPECT_EQ(text.find("wrong guess"), std::string::npos);
    EXPECT_EQ(text.find("wrong%20guess"), std::string::npos);
  }
}

// A refusal that quotes the request it refuses, headers and all, as some
// filtering proxies and servers do: each call's error is "{status}: {detail}"
// with the quote as one line of at most 300 characters, the bearer token
// (the user's or the camera's) and the proxy's user name and password, in
// every form (written, percent-encoded, decoded, the Basic base64), hidden;
// a transfer's signed storage address too, in the request line (whole
// through a proxy, its path and query straight to the storage) and whole
// where the page names it, while the host it went to stays.
TEST_F(ApiClientTest, ARefusalThatQuotesTheRequestShowsNoSecret) {
  const std::string user = "studio-proxy", password = "kestrel #7", encoded = "kestrel%20%237";
  fake::FakeStudio proxy({"--user", user, "--password", password, "--quote-refusal", "403 Forbidden"}, 600,
                         "auth_proxy.py");
  const std::string setting = "http://" + user + ":" + encoded + "@127.0.0.1:" + std::to_string(proxy.http_port());
  // base64 of "studio-proxy:kestrel #7".
  const std::string basic = "c3R1ZGlvLXByb3h5Omtlc3RyZWwgIzc=";
  auto pairing = client(std::nullopt)->pair_camera("PAIR-1234", "Desk");
  ASSERT_TRUE(pairing.ok()) << pairing.error().text();
  const std::string camera_token = pairing->upload_token;
  // A real slot's signed address (plain http, so that the proxy reads the
  // request it refuses), and every part of it no text may show: the whole,
  // the path with the query, the query, the signature.
  auto signed_slot = [&](const std::string& name) -> std::pair<std::string, std::vector<std::string>> {
    auto plain = ApiClient::create_for_tests(fake_->http_base(), std::string("test-token"), options());
    EXPECT_TRUE(plain.ok());
    auto slots = (*plain)->reserve("f1", {{name, "image/jpeg", 100}});
    EXPECT_TRUE(slots.ok() && slots->size() == 1u);
    const std::string url = slots.ok() && !slots->empty() ? slots->front().upload_url : "";
    const size_t path = url.find("/__put/"), query = url.find("?sig=");
    EXPECT_TRUE(url.rfind(fake_->http_base(), 0) == 0 && path != std::string::npos && query != std::string::npos)
        << url;
    if (path == std::string::npos || query == std::string::npos) return {url, {url}};
    return {url, {url, url.substr(path), url.substr(query), url.substr(query + 5)}};
  };
  const auto [proxied_address, proxied_parts] = signed_slot("proxied.jpg");
  fake_->clear_requests();
  const std::vector<std::string> secrets = {"test-token", camera_token, user,  password, encoded,
                                            user + ":" + password, user + ":" + encoded, basic};

  // The quoted lines each error must show, so that it is known to quote;
  // `more`: what else it must not show.
  auto check = [&](const uc::Error& e, const std::vector<std::string>& quoted,
                   const std::vector<std::string>& more = {}) {
    const std::string text = e.text();
    SCOPED_TRACE(text);
    EXPECT_EQ(e.kind(), ErrorKind::Http);
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(text, "403 Forbidden: " + e.detail());
    EXPECT_LE(uc::code_points(e.detail()).size(), 300u);
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    for (const auto& q : quoted) EXPECT_NE(text.find(q), std::string::npos) << q;
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    for (const auto& secret : more) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(fake_->http_port()) + " ";
  const std::string path = write_file("quoted.jpg", 100);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  const std::string bearer = "Authorization: Bearer [hidden] ";
  const std::string proxy_basic = "Proxy-Authorization: Basic [hidden] ";

  // Through the proxy, which refuses what it would forward.
  std::shared_ptr<ApiClient> user_client, camera_client;
  {
    ScopedEnv env({{"http_proxy", setting}});
    user_client = *ApiClient::create_for_tests(fake_->http_base(), std::string("test-token"), options());
    camera_client = *ApiClient::create_for_tests(fake_->http_base(), camera_token, options());
  }
  auto me = user_client->me();
  ASSERT_FALSE(me.ok());
  check(me.error(), {"<h1>Refused</h1><pre> GET " + fake_->http_base() + "/me HTTP/1.1 ", proxy_basic, bearer});
  auto otp = user_client->request_otp("+911234567890");
  ASSERT_FALSE(otp.ok());
  check(otp.error(), {proxy_basic, bearer});
  auto reserve = user_client->reserve("f1", {{"quoted.jpg", "image/jpeg", 100}});
  ASSERT_FALSE(reserve.ok());
  check(reserve.error(), {proxy_basic, bearer});
  auto session = camera_client->camera_session();
  ASSERT_FALSE(session.ok());
  check(session.error(), {proxy_basic, bearer});
  auto proxied = user_client->put(proxied_address, path, "image/jpeg", 100, counter);
  ASSERT_FALSE(proxied.ok());
  check(proxied.error(), {"<h1>Refused</h1><pre> PUT [hidden] HTTP/1.1 " + host, proxy_basic}, proxied_parts);
  EXPECT_TRUE(fake_->requests().empty());

  // The service itself quoting the request.
  auto camera = client(camera_token);
  fake_->add_fault({{"endpoint", "heartbeat"}, {"action", "quote_request"}});
  auto beat = camera->heartbeat("idle", true, 0);
  ASSERT_FALSE(beat.ok());
  check(beat.error(), {"<h1>Refused</h1><pre> POST /camera/heartbeat HTTP/1.1 ", bearer});
  fake_->add_fault({{"endpoint", "weddings"}, {"action", "quote_request"}});
  auto weddings = client(std::string("test-token"))->weddings();
  ASSERT_FALSE(weddings.ok());
  check(weddings.error(), {bearer});

  // The storage itself quoting the transfer it refuses.
  auto [address, parts] = signed_slot("stored.jpg");
  fake_->add_fault({{"endpoint", "put"}, {"action", "quote_request"}});
  auto put = client(std::string("test-token"))->put(address, path, "image/jpeg", 100, counter);
  ASSERT_FALSE(put.ok());
  check(put.error(),
        {"<h1>Refused</h1><pre> PUT [hidden] HTTP/1.1 " + host, " </pre> <p>The requested URL [hidden] was refused."},
        parts);
}

}  // namespace
