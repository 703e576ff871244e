// Service records, the answer rule and the error texts of the client.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/api/client.hpp"
#include "core/api/records.hpp"
#include "footage/probe/probe.hpp"

namespace {

using uc::ErrorKind;
using uc::HttpAnswer;

// ---- Http display ----

TEST(HttpError, DisplaysStatusReasonAndDetail) {
  struct Case {
    int status;
    const char* detail;
    const char* text;
  };
  const Case cases[] = {
      {401, "Invalid or expired token", "401 Unauthorized: Invalid or expired token"},
      {404, "x", "404 Not Found: x"},
      {429, "", "429 Too Many Requests: "},
      {302, "", "302 Found: "},
      {500, "boom", "500 Internal Server Error: boom"},
      {503, "later", "503 Service Unavailable: later"},
      {403, "no", "403 Forbidden: no"},
      {599, "odd", "599 <unknown status code>: odd"},
      {203, "", "203 Non-Authoritative Information: "},
      {425, "x", "425 Too Early: x"},
      {299, "", "299 <unknown status code>: "},
  };
  for (const auto& c : cases) {
    auto e = uc::http_error(c.status, c.detail);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.kind(), ErrorKind::Http);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.detail(), c.detail);
    EXPECT_EQ(e.chain().size(), 1u);  // no cause
  }
}

// A queue row shows an error's message alone, a command the whole chain:
// the message is the whole text, and says the client error once.
TEST(NetworkError, TheMessageSaysTheClientErrorAndItsCausesOnce) {
  auto e = uc::network_error("operation timed out", {"no answer within 20 s"});
  EXPECT_EQ(e.kind(), ErrorKind::Network);
  EXPECT_EQ(e.text(), "network error: operation timed out: no answer within 20 s");
  EXPECT_EQ(e.message(), e.text());
  EXPECT_EQ(uc::network_error("x").text(), "network error: x");
  EXPECT_EQ(uc::network_error("x", {"", "y"}).text(), "network error: x: y");
}

TEST(NetworkError, LibraryMessagesLoseTheAddress) {
  struct Case {
    std::string message;
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"Failed to connect to 127.0.0.1 port 40123 after 0 ms: Couldn't connect to server",
       "http://127.0.0.1:40123/bucket/key?sig=1", "Failed to connect to the server after 0 ms: Couldn't connect to server"},
      {"Failed to connect to up.example.com port 443 after 3 ms: Connection refused",
       "https://up.example.com/a", "Failed to connect to the server after 3 ms: Connection refused"},
      {"connect to ::1 port 8080 from ::1 port 51234 failed: Connection refused", "http://[::1]:8080/",
       "connect to the server failed: Connection refused"},
      {"Could not resolve host: studio.example", "https://studio.example/x", "Could not resolve host: the server"},
      {"SSL: no alternative certificate subject name matches target host name 'studio.example'",
       "https://studio.example/", "SSL: no alternative certificate subject name matches the server's host name"},
      {"SSL: certificate subject name 'elsewhere.invalid' does not match target host name '10.0.0.5'",
       "https://10.0.0.5:8443/a?sig=1",
       "SSL: certificate subject name 'elsewhere.invalid' does not match the server's host name"},
      {"Failed to connect to [::1]:9 and https://up.example.com/a?sig=secret gone", "https://up.example.com/a?sig=secret",
       "Failed to connect to [::1]:9 and  gone"},
      {"Operation timed out after 1001 milliseconds with 0 bytes received", "https://up.example.com/a",
       "Operation timed out after 1001 milliseconds with 0 bytes received"},
      {"Connection to studio.example:8443 reset", "https://studio.example:8443/", "Connection to the server reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(uc::detail::without_address(c.message, c.url), c.text);
  }
}

// ---- the error rule ----

TEST(ErrorRule, DetailFromTheRefusedBody) {
  struct Case {
    const char* body;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"detail":"Code expired"})", "Code expired"},
      {R"({"detail":"a \"quoted\" \u00e9 line\nbreak"})", "a \"quoted\" \xc3\xa9 line\nbreak"},
      {R"({"detail":null})", "null"},
      {R"({"detail":true})", "true"},
      {R"({"detail":42})", "42"},
      {R"({"detail":[{"loc":["body","phone"],"msg":"field required"}]})",
       R"([{"loc":["body","phone"],"msg":"field required"}])"},
      {R"({"detail": {"z": 1, "a": [1, 2]}})", R"({"a":[1,2],"z":1})"},
      {R"({"other":1,"detail":"x","other":2})", "x"},  // unknown keys may repeat
      {R"({"detail":"a","detail":"b"})", R"({"detail":"a","detail":"b"})"},
      {R"({"error":"x"})", R"({"error":"x"})"},
      {"<html><body>502 Bad Gateway</body></html>", "<html><body>502 Bad Gateway</body></html>"},
      {R"({"detail":"x"} trailing)", R"({"detail":"x"} trailing)"},
      {R"(  {"detail":"x"}  )", "x"},
      {"", ""},
      {"[]", "[]"},
      {"\xef\xbb\xbf{\"detail\":\"x\"}", "\xef\xbb\xbf{\"detail\":\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(uc::error_detail(c.body), c.detail);
  }
}

TEST(ErrorRule, NestingWithoutBoundIsTextNotACrash) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string deep = R"({"detail":)" + nested(100000) + "}";
  EXPECT_EQ(uc::error_detail(deep), deep);
  EXPECT_EQ(uc::error_detail(R"({"detail":)" + nested(100) + "}"), nested(100));
  auto r = uc::read_answer<uc::CompleteOut>(HttpAnswer{200, R"({"queued":1,"x":)" + nested(100000) + "}", true, "", nullptr});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Network);
}

// Every reader of outside JSON has the one depth rule: a document nested
// kMaxJsonDepth (128) deep reads, one level more does not, be it a service
// answer, a settings file or a page call (both read by
// parse_json_marking_repeats), or ffprobe's output (read by the footage
// run's and the looks' one reader of it).
TEST(StrictJson, OneDepthLimitForEveryReader) {
  // An object holding `depth - 1` arrays, one in the other.
  auto nested = [](size_t depth) {
    return R"({"detail":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  auto status = [](const auto& r) { return r.ok() ? uc::Status() : uc::Status(r.error()); };
  const struct Reader {
    const char* what;
    std::function<uc::Status(const std::string&)> read;
  } readers[] = {
      {"a service answer", [&](const std::string& t) { return status(uc::decode_record<uc::ErrorOut>(t)); }},
      {"a settings file or a page call", [&](const std::string& t) { return status(uc::parse_json_marking_repeats(t)); }},
      {"ffprobe's output", [&](const std::string& t) { return status(footage::read_probe_output(t)); }},
  };
  ASSERT_EQ(uc::kMaxJsonDepth, 128u);
  for (const auto& r : readers) {
    for (size_t depth : {uc::kMaxJsonDepth - 1, uc::kMaxJsonDepth, uc::kMaxJsonDepth + 1}) {
      SCOPED_TRACE(std::string(r.what) + ", depth " + std::to_string(depth));
      auto read = r.read(nested(depth));
      if (depth <= uc::kMaxJsonDepth) {
        EXPECT_TRUE(read.ok()) << read.error().text();
      } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text(), "recursion limit exceeded");
      }
    }
  }
  // The detail of a refusal nested that deep is the value, not the body.
  EXPECT_EQ(uc::error_detail(nested(uc::kMaxJsonDepth)),
            std::string(uc::kMaxJsonDepth - 1, '[') + std::string(uc::kMaxJsonDepth - 1, ']'));
}

TEST(AnswerRule, RefusedAnswers) {
  HttpAnswer a{404, R"({"detail":"Wedding not found"})", true, "", nullptr};
  auto r = uc::read_answer<uc::MeOut>(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "404 Not Found: Wedding not found");
  // Invalid UTF-8 in a refused body becomes U+FFFD in the detail.
  HttpAnswer bad{500, "oops \xff!", true, "", nullptr};
  EXPECT_EQ(uc::read_answer<uc::MeOut>(bad).error().detail(), "oops \xef\xbf\xbd!");
  // A refused body that could not be read gives an empty detail.
  HttpAnswer unread{503, "partial", false, "connection closed", nullptr};
  EXPECT_EQ(uc::read_answer<uc::MeOut>(unread).error().text(), "503 Service Unavailable: ");
}

TEST(AnswerRule, SuccessfulAnswersThatDoNotDecodeAreNetworkErrors) {
  const char* bodies[] = {
      "",
      "{not json",
      R"({"queued":1} {})",
      R"({"queued":1,"queued":1})",
      R"({"queued":-1})",
      R"({"queued":1.0})",
      R"({"queued":"1"})",
      R"([{"queued":1}])",
      "\xef\xbb\xbf{\"queued\":1}",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto r = uc::read_answer<uc::CompleteOut>(HttpAnswer{200, body, true, "", nullptr});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Network);
    EXPECT_EQ(r.error().message().rfind("network error: error decoding response body: ", 0), 0u)
        << r.error().text();
  }
  auto ok = uc::read_answer<uc::CompleteOut>(HttpAnswer{201, " {\"queued\": 3, \"extra\": [1,{}]}\n", true, "", nullptr});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->queued, 3u);
  auto unread = uc::read_answer<uc::CompleteOut>(HttpAnswer{200, "", false, "connection reset", nullptr});
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().kind(), ErrorKind::Network);
  // A reservation answered with an object instead of a list.
  auto slots = uc::read_answer_list<uc::UploadSlot>(HttpAnswer{200, R"({"photo_id":"p"})", true, "", nullptr});
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(slots.error().kind(), ErrorKind::Network);
}

// ---- record reading ----

template <class T>
uc::Result<T> decode(const char* body) {
  return uc::decode_record<T>(body);
}

constexpr const char* kSession =
    R"({"id":"s1","function_id":"f1","wedding_id":"w1","function_name":"Haldi","wedding_title":"A & B",)"
    R"("label":"Cam A","status":"paired","expires_at":"2025-01-01T00:00:00Z","pairing_expires_at":"x",)"
    R"("device_name":null,"folder_ready":false,"queued":0,"ready":1,"processing":2,"failed":3)";

TEST(Records, DefaultsApplyOnlyToMissingKeys) {
  auto t = decode<uc::TokenOut>(R"({"access_token":"abc"})");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->token_type, "bearer");
  EXPECT_EQ(t->expires_in_seconds, 0);
  EXPECT_FALSE(decode<uc::TokenOut>(R"({"access_token":"abc","token_type":null})").ok());

  auto v = decode<uc::OtpVerifyOut>("{}");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_FALSE(v->token.has_value());
  EXPECT_FALSE(v->selection_token.has_value());
  EXPECT_TRUE(v->companies.empty());
  EXPECT_FALSE(decode<uc::OtpVerifyOut>(R"({"companies":null})").ok());
  auto vt = decode<uc::OtpVerifyOut>(R"({"token":null,"selection_token":null})");
  ASSERT_TRUE(vt.ok());
  EXPECT_FALSE(vt->token.has_value());

  auto w = decode<uc::WeddingOut>(R"({"id":"w","title":"T"})");
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w->couple_names, "");
  EXPECT_EQ(w->status, "");
  EXPECT_TRUE(w->functions.empty());
  auto no_title = decode<uc::WeddingOut>(R"({"id":"w"})");
  ASSERT_FALSE(no_title.ok());
  EXPECT_EQ(no_title.error().text(), "missing field `title`");

  auto f = decode<uc::FunctionOut>(R"({"id":"f","wedding_id":"w","name":"N","date":null})");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_FALSE(f->date.has_value());
  EXPECT_FALSE(f->start_time.has_value());
  EXPECT_EQ(f->position, 0);
  EXPECT_FALSE(decode<uc::FunctionOut>(R"({"id":"f","wedding_id":"w","name":"N","position":3.0})").ok());
}

TEST(Records, CameraSessionFieldRules) {
  auto ok = decode<uc::CameraSession>((std::string(kSession) + "}").c_str());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_FALSE(ok->device_name.has_value());
  EXPECT_FALSE(ok->last_seen_at.has_value());
  EXPECT_EQ(ok->failed, 3u);
  struct Case {
    std::string extra;  // appended to the session's fields
    const char* error;  // nullptr: decodes
  };
  std::string without_ready = kSession;
  without_ready.replace(without_ready.find(R"("folder_ready":false,)"), 21, "");
  const Case cases[] = {
      {R"(,"last_error":"disk full","device_name_x":1})", nullptr},
      {R"(,"queued":5})", "duplicate field `queued`"},
      {R"(,"unknown":1,"unknown":2})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto r = decode<uc::CameraSession>((kSession + c.extra).c_str());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().text();
    }
  }
  auto neg = decode<uc::CameraSession>(
      (std::string(kSession).replace(std::string(kSession).find(R"("queued":0)"), 10, R"("queued":-1)") + "}").c_str());
  EXPECT_FALSE(neg.ok());
  auto missing_ready = decode<uc::CameraSession>((without_ready + "}").c_str());
  ASSERT_FALSE(missing_ready.ok());
  EXPECT_EQ(missing_ready.error().text(), "missing field `folder_ready`");
}

TEST(Records, NestedFailuresSayWhere) {
  auto w = decode<uc::WeddingOut>(R"({"id":"w","title":"T","functions":[{"id":"f","wedding_id":"w","name":"a"},)"
                                  R"({"id":"g","wedding_id":"w"}]})");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "missing field `name` (at functions[1])");
  auto list = uc::decode_record_list<uc::AssignmentOut>(R"([{"id":"a","function_id":"f","user_id":7}])");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "invalid type: integer `7`, expected a string (at [0])");
  auto me = decode<uc::MeOut>(R"({"user":"x","company":{"id":"c","name":"n"}})");
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().text(), "invalid type: string \"x\", expected struct UserOut (at user)");
  auto slot = decode<uc::UploadSlot>("[]");
  ASSERT_FALSE(slot.ok());
  EXPECT_EQ(slot.error().text(), "invalid type: sequence, expected struct UploadSlot");
}

TEST(Records, DuplicateNamedKeysFailAtAnyDepth) {
  auto paired = decode<uc::CameraPaired>(
      (std::string(R"({"upload_token":"t","session":)") + kSession + R"(,"id":"again"}})").c_str());
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error().text(), "duplicate field `id` (at session)");
  // A duplicate inside a value the record skips does not matter.
  auto skipped = decode<uc::CompleteOut>(R"({"queued":1,"meta":{"a":1,"a":2}})");
  EXPECT_TRUE(skipped.ok());
}

TEST(Records, WrittenInDeclaredOrderWithNullForAbsentTexts) {
  auto s = decode<uc::CameraSession>((std::string(kSession) + "}").c_str());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(uc::dump_json(uc::record_to_json(*s)),
            R"({"id":"s1","function_id":"f1","wedding_id":"w1","function_name":"Haldi","wedding_title":"A & B",)"
            R"("label":"Cam A","status":"paired","expires_at":"2025-01-01T00:00:00Z","pairing_expires_at":"x",)"
            R"("device_name":null,"last_seen_at":null,"folder_ready":false,"queued":0,"ready":1,"processing":2,)"
            R"("failed":3,"last_error":null})");
  // What is written reads back the same.
  auto again = uc::record_from_json<uc::CameraSession>(uc::record_to_json(*s));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *s);
  uc::MeOut me{{"u", "c", "Asha", "+91", "owner"}, {"c", "Co"}};
  EXPECT_EQ(uc::dump_json(uc::record_to_json(me)),
            R"({"user":{"id":"u","company_id":"c","name":"Asha","phone":"+91","role":"owner"},)"
            R"("company":{"id":"c","name":"Co"}})");
}

}  // namespace
