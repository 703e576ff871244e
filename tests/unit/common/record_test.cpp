// Records by one field list: read from a command's arguments (values in the
// order their keys arrive, then the first missing field in list order) and
// written with the keys in list order.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/record.hpp"

namespace shapes {

enum class Light { Red, Amber, Green };
// kLights lists the wire names in enum order, so index i names Light value i; its order also fixes
// the "expected one of" text.
constexpr std::string_view kLights[] = {"red", "amber", "green"};

struct Stop {
  std::string name;
  std::optional<std::string> note;
};
template <class V, uc::RecordOf<Stop> R>
void fields(V& v, R& r) {
  v.text("name", r.name);
  v.opt_text("note", r.note);
}

struct Route {
  std::string folder;
  std::vector<std::string> drives;
  std::string title;
  bool express = false;
  uint8_t level = 0;
  Light light = Light::Red;
  std::optional<std::string> tools;
  std::vector<Stop> stops;
};
// A missing flag reads as false and a missing list or path_list reads as empty, while opt_path
// takes absent or null as an empty optional.
template <class V, uc::RecordOf<Route> R>
void fields(V& v, R& r) {
  v.path("folder", r.folder);
  v.path_list("drives", r.drives);
  v.text("title", r.title);
  v.flag("express", r.express);
  v.u8("level", r.level);
  v.choice("light", r.light, kLights, "a Light");
  v.opt_path("tools", r.tools);
  v.list("stops", r.stops, "Stop");
}

// Written by a function of its own, as a record without a field list is.
struct Legacy {
  int n = 0;
};
// Legacy has no field list, so v.record in Report's list writes it through this to_json.
uc::Json to_json(const Legacy& l) { return uc::Json{{"n", l.n}}; }

struct Report {
  double speed = 0;
  std::optional<double> eta;
  std::optional<int8_t> current;
  std::string path;
  std::vector<std::string> paths;
  Light light = Light::Amber;
  std::optional<Stop> last;
  Legacy legacy;
};
// Report covers the writer's kinds: a non-finite number and each empty optional become null, and a
// path with bad bytes becomes U+FFFD in write_record and an error in write_record_strict.
template <class V, uc::RecordOf<Report> R>
void fields(V& v, R& r) {
  v.number("speed", r.speed);
  v.opt_number("eta", r.eta);
  v.opt_integer("current", r.current);
  v.path("path", r.path);
  v.path_list("paths", r.paths);
  v.choice("light", r.light, kLights, "a Light");
  v.opt_record("last", r.last);
  v.record("legacy", r.legacy);
}

struct Failure {
  std::string reason;
  std::optional<std::string> cause;
};
template <class V, uc::RecordOf<Failure> R>
void fields(V& v, R& r) {
  // Lossy text fields get U+FFFD for bad bytes from both writers instead of failing.
  v.lossy_text("reason", r.reason);
  v.opt_lossy_text("cause", r.cause);
}

}  // namespace shapes

namespace {

uc::Result<shapes::Route> read(const char* text) {
  // The text is parsed leniently before reading, and "Route" is the name type errors quote as
  // "struct Route".
  return uc::read_arguments<shapes::Route>(uc::Json::parse(text), "Route");
}

std::string error_of(const char* text) {
  auto r = read(text);
  // "(read)" is returned on success, so a case that unexpectedly reads fails as a text mismatch.
  return r.ok() ? "(read)" : r.error().text();
}

// kWhole gives every required field but leaves out express, tools and the stop's note, so their
// defaults are checked.
constexpr const char* kWhole =
    R"({"folder":"/a","drives":["/b","/c"],"title":"T","level":7,"light":"green","stops":[{"name":"x"}]})";

}  // namespace

TEST(ArgumentRecords, ReadEveryKindAndTheirDefaults) {
  auto r = read(kWhole);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->folder, "/a");
  EXPECT_EQ(r->drives, (std::vector<std::string>{"/b", "/c"}));
  EXPECT_EQ(r->title, "T");
  EXPECT_FALSE(r->express);  // missing: false
  EXPECT_EQ(r->level, 7);
  EXPECT_EQ(r->light, shapes::Light::Green);
  EXPECT_FALSE(r->tools);
  ASSERT_EQ(r->stops.size(), 1u);
  EXPECT_EQ(r->stops[0].name, "x");
  EXPECT_FALSE(r->stops[0].note);

  // null on an optional path reads as empty, an unknown key is ignored, and stops may be left out
  // even when other optional fields are given.
  auto nulls = read(
      R"({"folder":"/a","drives":[],"title":"T","level":0,"light":"red","tools":null,"unknown":5,"express":true})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().text();
  EXPECT_FALSE(nulls->tools);
  EXPECT_TRUE(nulls->express);
  EXPECT_TRUE(nulls->stops.empty());  // missing: empty
}

// Each fault alone, with the reader's text.
TEST(ArgumentRecords, EachFaultHasItsText) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([1])", "invalid type: sequence, expected struct Route"},
      {R"({"drives":[],"title":"T","level":1,"light":"red"})", "missing field `folder`"},
      {R"({"folder":"/a","title":"T","level":1,"light":"red"})", "missing field `drives`"},
      {R"({"folder":"/a","drives":[],"title":"T","light":"red"})", "missing field `level`"},
      {R"({"folder":"/a","drives":[],"title":"T","level":1})", "missing field `light`"},
      {R"({"folder":5,"drives":[],"title":"T","level":1,"light":"red"})",
       "invalid type: integer `5`, expected a string"},
      {"{\"folder\":\"/a\\u0000b\",\"drives\":[],\"title\":\"T\",\"level\":1,\"light\":\"red\"}",
       "folder is not a valid path: it holds a NUL character"},
      {"{\"folder\":\"/a\",\"drives\":[\"/b\\u0000\"],\"title\":\"T\",\"level\":1,\"light\":\"red\"}",
       "drives is not a valid path: it holds a NUL character"},
      {R"({"folder":"/a","drives":"/b","title":"T","level":1,"light":"red"})",
       "invalid type: string \"/b\", expected a sequence"},
      {R"({"folder":"/a","drives":[],"title":null,"level":1,"light":"red"})", "invalid type: null, expected a string"},
      {R"({"folder":"/a","drives":[],"title":"T","express":null,"level":1,"light":"red"})",
       "invalid type: null, expected a boolean"},
      {R"({"folder":"/a","drives":[],"title":"T","level":256,"light":"red"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"folder":"/a","drives":[],"title":"T","level":-1,"light":"red"})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"folder":"/a","drives":[],"title":"T","level":1.5,"light":"red"})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"folder":"/a","drives":[],"title":"T","level":1,"light":"blue"})",
       "unknown variant `blue`, expected one of `red`, `amber`, `green`"},
      {R"({"folder":"/a","drives":[],"title":"T","level":1,"light":2})", "invalid type: integer `2`, expected a Light"},
      {R"({"folder":"/a","drives":[],"title":"T","level":1,"light":"red","stops":{}})",
       "invalid type: map, expected a sequence"},
      // A record within the list answers its own error, without its place.
      {R"({"folder":"/a","drives":[],"title":"T","level":1,"light":"red","stops":[{"note":"n"}]})",
       "missing field `name`"},
      {R"({"folder":"/a","drives":[],"title":"T","level":1,"light":"red","stops":[1]})",
       "invalid type: integer `1`, expected struct Stop"},
  };
  // Each case has one fault, so each line shows which check fires: a NUL in a path, the u8 range
  // and sign, a float for an integer, a name or number for the enum, and a bad element.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

// A value the error quotes is cut to its first 64 code points and "…",
// whatever kind of field refused it: a page may send a megabyte.
TEST(ArgumentRecords, AQuotedValueIsCutToItsHead) {
  std::string head;
  // Sixteen repeats make exactly 64 code points, the length of the head; the quote inside checks
  // that the shown head is escaped as JSON.
  for (int i = 0; i < 16; ++i) head += "\u00e4b\"/";  // 4 code points in 5 bytes
  const std::string big = head + std::string(1'000'000, 'x');
  const std::string quoted = uc::dump_json(head);
  // shown drops the closing quote of the dumped head, then appends the ellipsis and a quote.
  const std::string shown = quoted.substr(0, quoted.size() - 1) + "\u2026\"";  // "head…"
  // with starts from a record that reads and replaces one key, so only that field can fail.
  auto with = [](const char* key, uc::Json value) {
    uc::Json j = uc::Json::parse(R"({"folder":"/a","drives":[],"title":"T","level":1,"light":"red"})");
    j[key] = std::move(value);
    return j;
  };
  // A choice quotes its raw head in backticks without JSON escaping, while every other kind shows
  // a JSON string; a value of 65 code points is cut, and one of 64 is not.
  const struct Case {
    const char* kind;
    uc::Json record;
    std::string error;
  } cases[] = {
      {"flag", with("express", big), "invalid type: string " + shown + ", expected a boolean"},
      {"u8", with("level", big), "invalid type: string " + shown + ", expected u8"},
      {"path_list", with("drives", big), "invalid type: string " + shown + ", expected a sequence"},
      {"list", with("stops", big), "invalid type: string " + shown + ", expected a sequence"},
      {"a record in a list", with("stops", uc::Json::array({big})),
       "invalid type: string " + shown + ", expected struct Stop"},
      {"choice", with("light", big),
       "unknown variant `" + head + "\u2026`, expected one of `red`, `amber`, `green`"},
      {"the record", big, "invalid type: string " + shown + ", expected struct Route"},
      // Up to the head's length a value is quoted whole.
      {"flag, 64 code points", with("express", head), "invalid type: string " + uc::dump_json(head) + ", expected a boolean"},
      {"choice, 65 code points", with("light", head + "x"),
       "unknown variant `" + head + "\u2026`, expected one of `red`, `amber`, `green`"},
  };
  for (const auto& c : cases) {
    auto r = uc::read_arguments<shapes::Route>(c.record, "Route");
    ASSERT_FALSE(r.ok()) << c.kind;
    const std::string text = r.error().text();
    EXPECT_TRUE(text == c.error) << c.kind << ": " << text.substr(0, 200) << "... (" << text.size() << " bytes)";
  }
}

// Of several faults, the first value in the order the keys arrive fails the
// record; a missing field counts only once every value given is read.
TEST(ArgumentRecords, ValuesInArrivalOrderThenMissingFieldsInListOrder) {
  // level comes before title in the first text and after it in the second, and each time the
  // earlier key's fault wins. In the last two all given values read, so the first missing field in
  // list order is reported.
  EXPECT_EQ(error_of(R"({"level":300,"title":5})"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(error_of(R"({"title":5,"level":300})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(R"({"light":"red","title":"T"})"), "missing field `folder`");
  EXPECT_EQ(error_of(R"({"folder":"/a","light":"red"})"), "missing field `drives`");
}

TEST(WrittenRecords, KeysInListOrderAndEveryKindWritten) {
  shapes::Report r;
  // Infinity has no JSON number form, so speed is written as null; eta, last and the note inside
  // last are empty and are written as null too.
  r.speed = std::numeric_limits<double>::infinity();
  r.current = -1;
  // The 0xFF byte makes write_record write U+FFFD here and makes write_record_strict fail.
  r.path = "/a\xFF";
  r.paths = {"/b"};
  r.last = shapes::Stop{"s", std::nullopt};
  r.legacy.n = 3;
  const uc::Json j = uc::write_record(r);
  EXPECT_EQ(uc::dump_json(j),
            R"({"speed":null,"eta":null,"current":-1,"path":"/a)"
            "\xEF\xBF\xBD"
            R"(","paths":["/b"],"light":"amber","last":{"name":"s","note":null},"legacy":{"n":3}})");

  r.speed = 2.5;
  r.eta = 4.0;
  r.last.reset();
  // Finite values are written as numbers, and resetting last writes it as null again.
  EXPECT_EQ(uc::write_record(r)["speed"], 2.5);
  EXPECT_EQ(uc::write_record(r)["eta"], 4.0);
  EXPECT_TRUE(uc::write_record(r)["last"].is_null());

  // The strict writer refuses a path that is not UTF-8, in a list as well.
  auto strict = uc::write_record_strict(r);
  ASSERT_FALSE(strict.ok());
  // The strict error names the field that failed, here path.
  EXPECT_EQ(strict.error().text(), "path contains invalid UTF-8 characters");
  r.path = "/a";
  // A truncated sequence in one path_list element also fails the strict writer.
  r.paths = {"/b\xC3"};
  EXPECT_FALSE(uc::write_record_strict(r).ok());
  r.paths = {"/b"};
  EXPECT_TRUE(uc::write_record_strict(r).ok());
}

// A text that may name a file is written with U+FFFD for its bad bytes by
// either writer: the strict one refuses only paths.
TEST(WrittenRecords, LossyTextsAreWrittenByBothWriters) {
  shapes::Failure f{"could not open /a\xFF", std::nullopt};
  const std::string shown = R"({"reason":"could not open /a)" "\xEF\xBF\xBD" R"(","cause":null})";
  // Both writers give the same bytes here, because Failure holds only lossy texts.
  EXPECT_EQ(uc::dump_json(uc::write_record(f)), shown);
  auto strict = uc::write_record_strict(f);
  ASSERT_TRUE(strict.ok()) << strict.error().text();
  EXPECT_EQ(uc::dump_json(*strict), shown);
  f.cause = "b\xC3";
  // An optional lossy text is replaced the same way once it is set.
  EXPECT_EQ(uc::write_record(f)["cause"], "b\xEF\xBF\xBD");
}

// A record read back from what was written is the record.
TEST(WrittenRecords, ArgumentsReadBackWhatWasWritten) {
  auto r = read(kWhole);
  ASSERT_TRUE(r.ok());
  r->tools = "/t";
  // express and tools get values other than their defaults, so the round trip also covers a
  // written flag and a written optional path.
  r->express = true;
  auto back = uc::read_arguments<shapes::Route>(uc::write_record(*r), "Route");
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The two dumps are compared, so every field is checked in list order.
  EXPECT_EQ(uc::dump_json(uc::write_record(*back)), uc::dump_json(uc::write_record(*r)));
}
