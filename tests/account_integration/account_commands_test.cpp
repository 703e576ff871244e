// The account commands through the real dispatcher in the test command host,
// against the fake studio service on loopback: login_request, login_verify,
// select_company, list_functions and open_studio (reported by the host,
// which has no windows).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using uc::Json;

constexpr const char* kOwnerPhone = "+911234567890";  // one company: signed in at once
constexpr const char* kCrewPhone = "+919876543210";   // two companies: a choice
constexpr const char* kCode = "123456";
constexpr const char* kNoPendingSelectionText = "no pending company selection; sign in again";

using support::read_file;

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir = root + "/data/com.tarvix.uploader";
    fs::create_directories(data_dir);
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    unsetenv("TARVIX_STUDIO_URL");
  }
  void TearDown() override {
    host.reset();
    fake.reset();
    unsetenv("TARVIX_STUDIO_URL");
  }

  // Saved settings before the host starts; `extra` is merged into them.
  void save_settings(const Json& extra = Json::object()) {
    Json s = {{"api_base", fake->http_base()}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    std::ofstream(settings_path()) << s.dump();
  }
  void start_host() { host = std::make_unique<host::CommandHost>(root + "/data", root + "/host.log"); }
  std::string settings_path() const { return data_dir + "/settings.json"; }
  Json saved_settings() { return Json::parse(read_file(settings_path())); }
  size_t forgets() { return host->events("host:studio-forget").size(); }

  std::vector<Json> requests(const std::string& endpoint) {
    std::vector<Json> out;
    for (auto& r : fake->requests())
      if (r["endpoint"] == endpoint) out.push_back(r);
    return out;
  }

  host::Reply call(const std::string& cmd, Json args = Json::object()) { return host->call(cmd, std::move(args)); }

  support::TempDir tmp{"tarvix-account-it-"};
  const std::string root = tmp.path();
  std::string data_dir;
  std::unique_ptr<fake::FakeStudio> fake;
  std::unique_ptr<host::CommandHost> host;
};

TEST_F(AccountCommands, LoginRequestSendsTheTrimmedPhoneAndEchoesTheService) {
  save_settings();
  start_host();
  auto r = call("login_request", {{"phone", std::string(" \t") + kOwnerPhone + "\r\n\xe2\x80\x83"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse(R"({"phone":"+911234567890","expires_in_seconds":300})"));
  auto sent = requests("request_otp");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"phone":"+911234567890"})");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization")) << "no token is saved";
  EXPECT_FALSE(fs::exists(settings_path() + ".tmp"));
  EXPECT_EQ(forgets(), 0u) << "login_request never forgets the studio token";

  // The service answers the number as it stores it, not as it was typed:
  // the page must see the service's form.
  auto spaced = call("login_request", {{"phone", "+91 12345-67890"}});
  ASSERT_TRUE(spaced.ok) << spaced.error;
  EXPECT_EQ(spaced.value, Json::parse(R"({"phone":"+911234567890","expires_in_seconds":300})"));
  EXPECT_EQ(requests("request_otp")[1]["body"], R"({"phone":"+91 12345-67890"})");

  auto refused = call("login_request", {{"phone", "+910000000000"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "404 Not Found: No account uses this phone number");

  auto missing = call("login_request", Json::object());
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error,
            "invalid args `phone` for command `login_request`: command login_request missing required key phone");
}

TEST_F(AccountCommands, LoginVerifyWithATokenSignsInAndForgetsTheStudioToken) {
  // A saved empty token still goes out as the bearer of the sign-in calls.
  save_settings({{"token", ""}});
  start_host();

  auto wrong = call("login_verify", {{"phone", kOwnerPhone}, {"code", "000000"}});
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "400 Bad Request: Invalid or expired code");
  EXPECT_EQ(forgets(), 0u) << "a failed command does not forget";

  auto r = call("login_verify", {{"phone", std::string("  ") + kOwnerPhone + "\n"}, {"code", "\t123456 "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse(R"({"logged_in":true,"companies":[]})"));
  EXPECT_EQ(forgets(), 1u);

  auto verify = requests("verify_otp");
  ASSERT_EQ(verify.size(), 2u);
  EXPECT_EQ(verify[1]["body"], R"({"code":"123456","phone":"+911234567890"})");
  EXPECT_EQ(verify[1]["headers"]["authorization"], "Bearer ");

  // The profile was fetched with the new token, and all four values saved.
  auto me = requests("me");
  ASSERT_EQ(me.size(), 1u);
  Json saved = saved_settings();
  const std::string token = saved["token"];
  EXPECT_EQ(me[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(token.rfind("tok-", 0), 0u);
  EXPECT_EQ(saved["user_name"], "Asha Rao");
  EXPECT_EQ(saved["company_name"], "Lumbra Weddings");
  EXPECT_EQ(saved["role"], "owner");
  EXPECT_EQ(saved["api_base"], fake->http_base());

  auto session = call("session");
  ASSERT_TRUE(session.ok) << session.error;
  EXPECT_EQ(session.value["logged_in"], true);
  EXPECT_EQ(session.value["user_name"], "Asha Rao");
}

// A sign-out sent while a sign-in waits for the service stands: the sign-in
// that answers afterwards stores nothing. (It came after the sign-in was
// asked for; storing the token would undo it.)
TEST_F(AccountCommands, ASignOutDuringASignInStands) {
  save_settings({{"token", "test-token"}, {"user_name", "Asha Rao"}});
  start_host();
  fake->hold("me", 1);
  const int verify = host->send("login_verify", {{"phone", kOwnerPhone}, {"code", "123456"}});
  ASSERT_TRUE(support::wait_until([&] { return fake->held("me") == 1; }, 30s)) << "the profile call was not held";
  auto out = call("sign_out");
  ASSERT_TRUE(out.ok) << out.error;
  fake->release_holds();
  auto r = host->wait_reply(verify, 60s);
  EXPECT_FALSE(r.ok) << r.value.dump();
  EXPECT_EQ(r.error,
            "You signed out while the sign-in was being checked with the service; you were not signed in.");
  auto session = call("session");
  ASSERT_TRUE(session.ok) << session.error;
  EXPECT_EQ(session.value["logged_in"], false);
  const Json saved = saved_settings();
  EXPECT_TRUE(!saved.contains("token") || saved["token"].is_null()) << saved.dump();
}

// The server address changed while a sign-in or a company choice waited for
// server A: whatever A issued (a token, a selection) reaches no other
// server, and nothing A issued is stored with B's address. Each case ends
// with B's address saved, nobody signed in, and B never asked anything.
TEST_F(AccountCommands, ACredentialGoesOnlyToTheServerThatIssuedIt) {
  const std::string changed = "The server address was changed while the sign-in was being checked with the service; "
                              "you were not signed in.";
  struct Case {
    const char* name;
    const char* phone;
    const char* held;          // the call A holds while the address changes; none: it changes between two commands
    const char* command;       // the command that answers `error`
    std::string error;
  } cases[] = {
      {"the code's check held", kOwnerPhone, "verify_otp", "login_verify", changed},
      // The reverse order: A issued its token before the change; the sign-in
      // would store it after.
      {"the profile's fetch held", kOwnerPhone, "me", "login_verify", changed},
      {"the company choice held", kCrewPhone, "select_company", "select_company", changed},
      {"the company chosen after the change", kCrewPhone, nullptr, "select_company",
       "The server address was changed while the company was being chosen; sign in again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.reset();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});  // server A
    fake::FakeStudio b({"--no-tls"});
    fs::remove_all(root + "/data");
    fs::create_directories(data_dir);
    save_settings();
    start_host();

    const bool choice = c.command == std::string("select_company");
    if (choice) {
      auto verified = call("login_verify", {{"phone", c.phone}, {"code", kCode}});
      ASSERT_TRUE(verified.ok) << verified.error;
      ASSERT_EQ(verified.value["logged_in"], false);
    }
    const Json args = choice ? Json{{"companyId", "c1"}} : Json{{"phone", c.phone}, {"code", kCode}};
    int sent = 0;
    if (c.held) {
      fake->hold(c.held, 1);
      sent = host->send(c.command, args);
      ASSERT_TRUE(support::wait_until([&] { return fake->held(c.held) == 1; }, 30s)) << c.held << " was not held";
    }
    auto moved = call("set_api_base", {{"url", b.http_base()}});
    ASSERT_TRUE(moved.ok) << moved.error;
    host::Reply r;
    if (c.held) {
      fake->release_holds();
      r = host->wait_reply(sent, 60s);
    } else {
      r = call(c.command, args);
    }
    EXPECT_FALSE(r.ok) << r.value.dump();
    EXPECT_EQ(r.error, c.error);
    if (choice) {
      // A's selection is never sent to B, and is gone once that is known.
      auto again = call("select_company", {{"companyId", "c1"}});
      EXPECT_FALSE(again.ok);
      auto last = call("select_company", {{"companyId", "c1"}});
      EXPECT_EQ(last.error, kNoPendingSelectionText);
    }

    uc::Json asked = Json::array();
    for (auto& req : b.requests())
      if (req["endpoint"] != "control") asked.push_back(req);
    EXPECT_EQ(asked, Json::array()) << "server B was asked";
    auto session = call("session");
    ASSERT_TRUE(session.ok) << session.error;
    EXPECT_EQ(session.value["logged_in"], false);
    EXPECT_EQ(session.value["api_base"], b.http_base());
    const Json saved = saved_settings();
    EXPECT_EQ(saved["api_base"], b.http_base());
    EXPECT_TRUE(!saved.contains("token") || saved["token"].is_null()) << saved.dump();
    // The change of address forgot the studio's token, and the verify that
    // answered a choice; the refused commands did not.
    EXPECT_EQ(forgets(), choice ? 2u : 1u);
  }
}

TEST_F(AccountCommands, CompanyChoiceHoldsTheSelectionUntilASuccessfulChoice) {
  save_settings();
  const std::string before = read_file(settings_path());
  start_host();

  auto none = call("select_company", {{"companyId", "c1"}});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error, "no pending company selection; sign in again");

  auto r = call("login_verify", {{"phone", kCrewPhone}, {"code", kCode}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::parse(R"({"logged_in":false,"companies":[
      {"company_id":"c1","company_name":"Lumbra Weddings","role":"crew"},
      {"company_id":"c2","company_name":"Second Light Studio","role":"editor"}]})"));
  EXPECT_EQ(forgets(), 1u) << "both outcomes of login_verify forget";
  EXPECT_EQ(read_file(settings_path()), before) << "nothing is saved before the choice";

  // A refused choice keeps the pending selection; the id goes out unchanged.
  auto refused = call("select_company", {{"companyId", " c2"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "403 Forbidden: Not a member of this company");
  EXPECT_EQ(forgets(), 1u);
  auto sent = requests("select_company");
  ASSERT_EQ(sent.size(), 1u);
  auto body = Json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["company_id"], " c2");
  const std::string selection = body["selection_token"];
  EXPECT_EQ(sent[0]["body"], R"({"company_id":" c2","selection_token":")" + selection + R"("})");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));

  auto chosen = call("select_company", {{"companyId", "c2"}});
  ASSERT_TRUE(chosen.ok) << chosen.error;
  EXPECT_EQ(chosen.value["logged_in"], true);
  EXPECT_EQ(chosen.value["user_name"], "Ravi Kumar");
  EXPECT_EQ(chosen.value["company_name"], "Second Light Studio");
  EXPECT_EQ(chosen.value["role"], "editor");
  EXPECT_FALSE(chosen.value.contains("token"));
  EXPECT_EQ(forgets(), 2u);
  Json saved = saved_settings();
  EXPECT_EQ(saved["role"], "editor");
  ASSERT_TRUE(saved["token"].is_string());
  EXPECT_EQ(Json::parse(requests("select_company")[1]["body"].get<std::string>())["selection_token"], selection);

  auto again = call("select_company", {{"companyId", "c2"}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error, "no pending company selection; sign in again");
  EXPECT_EQ(forgets(), 2u);
}

TEST_F(AccountCommands, SignInFailuresStoreNothing) {
  save_settings();
  const std::string before = read_file(settings_path());
  start_host();

  // A selection token without companies still holds the selection.
  fake->add_fault({{"endpoint", "verify_otp"}, {"status", 200}, {"body", {{"selection_token", "sel-x"}}}});
  auto bare = call("login_verify", {{"phone", kCrewPhone}, {"code", kCode}});
  ASSERT_TRUE(bare.ok) << bare.error;
  EXPECT_EQ(bare.value, Json::parse(R"({"logged_in":false,"companies":[]})"));

  fake->add_fault({{"endpoint", "verify_otp"},
                   {"status", 200},
                   {"body", {{"companies", {{{"company_id", "c1"}, {"company_name", "L"}, {"role", "crew"}}}}}}});
  auto neither = call("login_verify", {{"phone", kCrewPhone}, {"code", kCode}});
  ASSERT_FALSE(neither.ok);
  EXPECT_EQ(neither.error, "API returned neither a token nor a company list");

  fake->add_fault({{"endpoint", "me"}, {"status", 500}});
  auto profile = call("login_verify", {{"phone", kOwnerPhone}, {"code", kCode}});
  ASSERT_FALSE(profile.ok);
  EXPECT_EQ(profile.error, "fetch profile: 500 Internal Server Error: injected 500");
  EXPECT_EQ(read_file(settings_path()), before) << "a failed sign-in saves nothing";
  auto session = call("session");
  ASSERT_TRUE(session.ok) << session.error;
  EXPECT_EQ(session.value["logged_in"], false);
  EXPECT_EQ(forgets(), 1u) << "only the successful verify forgot";

  // The selection held by the first verify is still there and is used.
  fake->clear_requests();
  auto chosen = call("select_company", {{"companyId", "c1"}});
  ASSERT_FALSE(chosen.ok);
  EXPECT_EQ(chosen.error, "401 Unauthorized: Selection expired; sign in again");
  auto sent = requests("select_company");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"company_id":"c1","selection_token":"sel-x"})");

  fake->add_fault({{"endpoint", "verify_otp"}, {"action", "drop"}});
  auto dropped = call("login_verify", {{"phone", kOwnerPhone}, {"code", kCode}});
  ASSERT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.error.rfind("network error: ", 0), 0u) << dropped.error;
  EXPECT_EQ(dropped.error.find("127.0.0.1"), std::string::npos) << dropped.error;
}

// A sign-in whose save fails signs nobody in, in memory as in the file: the
// next start would not find the member signed in either.
TEST_F(AccountCommands, AFailedSaveSignsNobodyInAndKeepsTheSelection) {
  save_settings();
  const std::string before = read_file(settings_path());
  start_host();
  auto r = call("login_verify", {{"phone", kCrewPhone}, {"code", kCode}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value["logged_in"], false);

  // The settings file cannot be replaced: its temporary file is a folder.
  fs::create_directory(settings_path() + ".tmp");
  auto failed = call("select_company", {{"companyId", "c1"}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "open private settings: Is a directory (os error 21)");
  EXPECT_EQ(forgets(), 1u) << "a failed command does not forget";
  EXPECT_EQ(read_file(settings_path()), before);
  auto session = call("session");
  ASSERT_TRUE(session.ok) << session.error;
  EXPECT_EQ(session.value["logged_in"], false) << "signed in in memory only";
  EXPECT_TRUE(session.value["role"].is_null()) << session.value.dump();
  EXPECT_TRUE(session.value["user_name"].is_null()) << session.value.dump();

  // The pending selection stayed: the member can choose again.
  fs::remove(settings_path() + ".tmp");
  auto chosen = call("select_company", {{"companyId", "c1"}});
  ASSERT_TRUE(chosen.ok) << chosen.error;
  EXPECT_EQ(forgets(), 2u);
  EXPECT_EQ(saved_settings()["role"], "crew");
  EXPECT_EQ(requests("select_company").size(), 2u);
}

// Weddings with functions listed out of order; two share position 1.
Json wedding_state() {
  auto fn = [](const char* id, const char* wedding, const char* name, int64_t pos) {
    return Json{{"id", id}, {"wedding_id", wedding}, {"name", name}, {"position", pos}};
  };
  Json w1 = {{"id", "w1"},
             {"company_id", "c1"},
             {"title", "Asha & Vikram"},
             {"couple_names", "Asha & Vikram"},
             {"status", "active"},
             {"functions",
              {fn("f3", "w1", "Reception", 3), fn("fA", "w1", "Haldi A", 1), fn("fB", "w1", "Haldi B", 1),
               fn("f2", "w1", "Mehendi", 2), fn("fN", "w1", "Engagement", -1)}}};
  Json w2 = {{"id", "w2"},
             {"company_id", "c1"},
             {"title", "Meera & Arjun"},
             {"functions",
              {{{"id", "g1"},
                {"wedding_id", "elsewhere"},
                {"name", "Sangeet"},
                {"date", "2025-03-02"},
                {"start_time", "19:00"},
                {"venue", "Hall"},
                {"position", 0},
                {"photo_count", 7}}}}};
  Json w3 = {{"id", "w3"}, {"company_id", "c1"}, {"title", "No functions yet"}};
  // Many functions on few positions: a sort that is not stable reorders them.
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back(fn(("m" + std::to_string(i)).c_str(), "w4", "Day", (i * 7) % 3));
  Json w4 = {{"id", "w4"}, {"company_id", "c1"}, {"title", "Three-day wedding"}, {"functions", many}};
  Json assignments = {{{"id", "a1"}, {"company_id", "c1"}, {"function_id", "fB"}, {"user_id", "u2"}},
                      {{"id", "a2"}, {"company_id", "c1"}, {"function_id", "g1"}, {"user_id", "u2"}},
                      {{"id", "a3"}, {"company_id", "c1"}, {"function_id", "f2"}, {"user_id", "u2"}},
                      {{"id", "a4"}, {"company_id", "c1"}, {"function_id", "gone"}, {"user_id", "u2"}}};
  return {{"weddings", {w1, w2, w3, w4}}, {"assignments", assignments}};
}

std::vector<std::string> function_ids(const Json& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r["function_id"]);
  return out;
}

TEST_F(AccountCommands, ListFunctionsForAnOwnerKeepsTheServiceOrderWithinPositions) {
  save_settings({{"token", "test-token"}, {"role", "owner"}});
  start_host();
  fake->set_state(wedding_state());

  auto r = call("list_functions");
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> expected = {"fN", "fA", "fB", "f2", "f3", "g1"};
  for (int pos = 0; pos < 3; ++pos)
    for (int i = 0; i < 40; ++i)
      if ((i * 7) % 3 == pos) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(function_ids(r.value), expected);
  EXPECT_EQ(r.value[0], Json::parse(R"({"wedding_id":"w1","wedding_title":"Asha & Vikram",
      "couple_names":"Asha & Vikram","wedding_status":"active","function_id":"fN","function_name":"Engagement",
      "date":null,"start_time":null,"venue":null,"position":-1,"photo_count":0})"));
  EXPECT_EQ(r.value[5], Json::parse(R"({"wedding_id":"w2","wedding_title":"Meera & Arjun","couple_names":"",
      "wedding_status":"","function_id":"g1","function_name":"Sangeet","date":"2025-03-02","start_time":"19:00",
      "venue":"Hall","position":0,"photo_count":7})"));
  EXPECT_TRUE(requests("my_assignments").empty());
  auto weddings = requests("weddings");
  ASSERT_EQ(weddings.size(), 1u);
  EXPECT_EQ(weddings[0]["headers"]["authorization"], "Bearer test-token");
}

TEST_F(AccountCommands, ListFunctionsForCrewListsOnlyAssignedFunctions) {
  save_settings({{"token", "crew-token"}, {"role", "crew"}});
  start_host();
  fake->set_state(wedding_state());

  auto r = call("list_functions");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(function_ids(r.value), (std::vector<std::string>{"fB", "f2", "g1"}));
  EXPECT_EQ(requests("my_assignments").size(), 1u);

  // No assignments: nothing listed.
  fake->set_state({{"assignments", Json::array()}});
  auto empty = call("list_functions");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.value, Json::array());

  fake->add_fault({{"endpoint", "my_assignments"}, {"status", 503}});
  auto failed = call("list_functions");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "list assignments: 503 Service Unavailable: injected 503");
}

TEST_F(AccountCommands, ListFunctionsRoleIsComparedExactly) {
  save_settings({{"token", "crew-token"}, {"role", "Crew"}});
  start_host();
  fake->set_state(wedding_state());
  auto r = call("list_functions");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.size(), 46u);
  EXPECT_TRUE(requests("my_assignments").empty());

  fake->add_fault({{"endpoint", "weddings"}, {"status", 500}, {"body", {{"detail", {1, 2}}}}});
  auto failed = call("list_functions");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "list weddings: 500 Internal Server Error: [1,2]");
}

TEST_F(AccountCommands, ListFunctionsSignedOutSendsNothing) {
  save_settings({{"token", ""}, {"role", "owner"}});
  start_host();
  auto r = call("list_functions");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "not signed in");
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(AccountCommands, OpenStudioFindsTheStudioAddress) {
  // Without TARVIX_STUDIO_URL a loopback API origin on another port than 8000
  // has no studio.
  save_settings({{"token", "test-token"}});
  start_host();
  auto refused = call("open_studio");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Studio can't be opened for this server address. Check the address in Settings.");
  EXPECT_TRUE(host->events("host:studio-open").empty());
  host.reset();

  setenv("TARVIX_STUDIO_URL", "  http://localhost:5173/app/?q=1#top ", 1);
  start_host();
  auto opened = call("open_studio");
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.value, nullptr);
  auto events = host->events("host:studio-open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json::parse(R"({"page":"http://localhost:5173/app/dashboard",
      "studio":"http://localhost:5173/app/?q=1#top","origin":"http://localhost:5173","startup_script":true})"));
  host.reset();

  setenv("TARVIX_STUDIO_URL", "http://studio.example", 1);
  start_host();
  auto plain_http = call("open_studio");
  ASSERT_FALSE(plain_http.ok);
  EXPECT_EQ(plain_http.error, "Studio can't be opened for this server address. Check the address in Settings.");
  host.reset();

  unsetenv("TARVIX_STUDIO_URL");
  save_settings({{"api_base", "http://127.0.0.1:8000"}});
  start_host();
  auto derived = call("open_studio");
  ASSERT_TRUE(derived.ok) << derived.error;
  events = host->events("host:studio-open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["page"], "http://127.0.0.1:3000/login");
  EXPECT_EQ(events[0]["startup_script"], false);
}

}  // namespace
