/*
 * Pins the exact texts and behavior of the shared error and JSON helpers. It covers error chains
 * built with context and caused_by, and the strict parser, which refuses byte-order marks,
 * duplicate keys, trailing text and ill-formed UTF-8. It also covers the typed field accessors,
 * sorted and lossy dumping, the UTF-8 text helpers, and the lenient reader that marks repeated
 * keys instead of refusing them. The last test checks that an error quoting a huge token or key
 * shows only a head of kQuotedHead characters and an ellipsis, not the whole megabyte.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

using namespace uc;

TEST(ErrorChain, RendersOutermostFirstAndKeepsRootKind) {
  Error root = Error::http(503, "busy", "503 Service Unavailable: busy");
  // Each context call wraps the error before it, so the text added last renders first, while kind
  // and status still come from the root error.
  Error e = root.context("upload").context("engine pass");
  EXPECT_EQ(e.text(), "engine pass: upload: 503 Service Unavailable: busy");
  EXPECT_EQ(e.kind(), ErrorKind::Http);
  EXPECT_EQ(e.status(), 503);
  // caused_by puts the cause after the message, so in both directions of chaining the outer text
  // comes first, joined by ": ".
  EXPECT_EQ(Error("invalid API URL").caused_by("relative URL without a base").text(),
            "invalid API URL: relative URL without a base");
}

TEST(StrictJson, RefusesWhatTheLenientParserAccepts) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":1}", true},
      {"  {\"a\":{\"a\":1}}  \n", true},  // same key in different objects is fine
      {"\xEF\xBB\xBF{\"a\":1}", false},  // byte-order mark
      {"{\"a\":1,\"a\":2}", false},       // duplicate key
      {"{\"o\":{\"k\":1,\"k\":1}}", false},
      {"{\"a\":1} x", false},             // trailing text
      {"{\"a\":\"\xC3\x28\"}", false},    // ill-formed UTF-8
      {"", false},
  };
  // A key may repeat across different objects, but a repeat inside one object is refused at any
  // depth; the empty input fails as well.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_strict(c.text).ok(), c.ok) << c.text;
  }
  // The duplicate-key error names the key in backticks, the same quoting the record reader uses
  // for missing fields.
  EXPECT_EQ(parse_json_strict("{\"k\":1,\"k\":2}").error().text(), "duplicate field `k`");
}

TEST(JsonFields, TypeRulesForRecords) {
  Json obj = Json::parse(R"({"s":"x","n":null,"i":5,"f":3.0,"neg":-1,"b":true})");
  EXPECT_EQ(*field_string(obj, "s"), "x");
  EXPECT_EQ(field_string(obj, "missing").error().text(), "missing field `missing`");
  // A present null is a type error for a required string, while the optional accessor on the next
  // line turns the same null into an empty optional.
  EXPECT_EQ(field_string(obj, "n").error().text(), "invalid type: null, expected a string");
  EXPECT_FALSE(field_opt_string(obj, "n")->has_value());
  EXPECT_EQ(*field_i64(obj, "i"), 5);
  EXPECT_FALSE(field_i64(obj, "f").ok());    // 3.0 is a float, not an integer
  EXPECT_FALSE(field_u64(obj, "neg").ok());  // sign checked
  // The default applies only to an absent key, which is where false comes from here.
  EXPECT_EQ(*field_bool_default(obj, "absent", false), false);
  EXPECT_FALSE(field_bool_default(obj, "n", false).ok());  // a default never applies to null
}

TEST(JsonDump, SortedBodiesAndLossyStrings) {
  Json j = Json::object();
  j["size_bytes"] = 3;
  j["filename"] = "a.jpg";
  j["content_type"] = "image/jpeg";
  // dump_json_sorted writes the keys in alphabetical order, whatever order they were inserted in.
  EXPECT_EQ(dump_json_sorted(j), R"({"content_type":"image/jpeg","filename":"a.jpg","size_bytes":3})");
  // dump_json does not fail on an invalid byte; the lone 0xFF becomes U+FFFD inside the quoted
  // string.
  EXPECT_EQ(dump_json(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(Text, LossyUtf8AndTrim) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x93\xB7"), "\xF0\x9F\x93\xB7");  // outside the BMP, unchanged
  // A truncated three-byte sequence yields a single U+FFFD, not one per byte.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");              // one maximal subpart
  // The byte pattern has the shape of a three-byte sequence, yet is refused because it encodes a
  // surrogate.
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));                     // surrogate
  EXPECT_EQ(trim_ascii("  x y \t\n"), "x y");
  // Unlike trim_ascii, trim_unicode also strips the multibyte space characters at both ends.
  EXPECT_EQ(trim_unicode("\xC2\xA0 code\xE3\x80\x80"), "code");
}

TEST(MarkingJson, RepeatedKeysAreMarkedNotRefused) {
  // Repeats occur at the top level, in a nested object and in an object inside an array, so marks
  // are checked per object.
  auto j = parse_json_marking_repeats(R"({"a":1,"a":2,"o":{"k":1,"k":[{"q":1,"q":2}]},"u":3})");
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_TRUE(key_repeated(*j, "a"));
  EXPECT_FALSE(key_repeated(*j, "u"));
  EXPECT_FALSE(key_repeated(*j, "k"));  // repeated one level down only
  EXPECT_TRUE(key_repeated((*j)["o"], "k"));
  // first_repeated_key looks only at the object it is given; the number under u has no keys and
  // gives nullopt.
  EXPECT_EQ(first_repeated_key((*j)["o"]), "k");
  EXPECT_EQ(first_repeated_key((*j)["u"]), std::nullopt);
  EXPECT_EQ((*j)["a"], 2);  // the last value, as the lenient reader keeps
  // strip_repeat_marks removes the marks at every depth, including inside the array, and keeps
  // each repeated key's last value.
  EXPECT_EQ(dump_json(strip_repeat_marks(*j)), R"({"a":2,"o":{"k":[{"q":2}]},"u":3})");

  struct Case {
    std::string text;
    const char* error;  // a part of the error; nullptr: reads
  } cases[] = {
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), nullptr},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), "recursion limit exceeded"},
      {std::string(100000, '[') + std::string(100000, ']'), "recursion limit exceeded"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{} x", "parse error"},
      {"{\"a\":\"\xC3\x28\"}", "parse error"},
  };
  // Exactly kMaxJsonDepth nested arrays read, while one more level fails, as does a hundred
  // thousand. The byte-order mark, trailing text and bad UTF-8 are refused here even though
  // repeats are allowed.
  for (const auto& c : cases) {
    auto r = parse_json_marking_repeats(c.text);
    if (!c.error) {
      // Only the first 20 bytes are printed, so a failure on a deep bracket string stays short.
      EXPECT_TRUE(r.ok()) << c.text.substr(0, 20);
    } else {
      ASSERT_FALSE(r.ok()) << c.text.substr(0, 20);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

// A document that stops the reader inside a megabyte-long token, or repeats
// a megabyte-long key, is refused by an error that quotes the token's or
// the key's head; a short one is quoted whole, as the library words it.
TEST(StrictJson, ErrorsQuoteTheHeadOfALongTokenOrKey) {
  const std::string big(1'000'000, 'a');
  // head is what an error shows for a long key: kQuotedHead characters, then an ellipsis.
  const std::string head = std::string(kQuotedHead, 'a') + "\u2026";
  // A short token is quoted whole, in the library's own wording with its bracketed tag and its
  // column count.
  EXPECT_EQ(parse_json_strict(R"({"cmd":"abc\ud800"})").error().text(),
            "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while parsing value - "
            "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
            "'\"abc\\ud800\"'");
  // For a token, the quoted head keeps kQuotedHead - 1 of the repeated characters, because the
  // token's first character (the opening quote or the digit 1) fills one place. Column numbers
  // still count every byte read. JsonErrorText::Untagged drops the bracketed tag from the front.
  const struct Case {
    const char* what;
    Result<Json> read;
    std::string error;
  } cases[] = {
      {"a lone surrogate at a string's end", parse_json_strict(R"({"cmd":")" + big + R"(\ud800"})"),
       "[json.exception.parse_error.101] parse error at line 1, column 1000015: syntax error while parsing value - "
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"" +
           std::string(kQuotedHead - 1, 'a') + "\u2026'"},
      {"a control character, without the library's tag",
       parse_json_marking_repeats(R"({"cmd":")" + big + "\x01\"}", JsonErrorText::Untagged),
       "parse error at line 1, column 1000009: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '\"" + std::string(kQuotedHead - 1, 'a') + "\u2026'"},
      {"a token followed by what was expected",
       parse_json_strict("{\"a\":1" + std::string(1'000'000, ' ') + "x}"),
       "[json.exception.parse_error.101] parse error at line 1, column 1000007: syntax error while parsing object - "
       "invalid literal; last read: '1" + std::string(kQuotedHead - 1, ' ') + "\u2026'; expected '}'"},
      {"a repeated key", parse_json_strict(R"({")" + big + R"(":1,")" + big + R"(":2})"),
       "duplicate field `" + head + "`"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.read.ok()) << c.what;
    const std::string text = c.read.error().text();
    // The texts are compared with == and at most 400 bytes are printed with the size, so a
    // mismatch report stays readable.
    EXPECT_TRUE(text == c.error) << c.what << ": " << text.substr(0, 400) << " (" << text.size() << " bytes)";
  }
  // repeated_key_error cuts a long key to the same head, while a key of exactly kQuotedHead
  // characters is shown whole, without an ellipsis.
  EXPECT_EQ(repeated_key_error(big).text(), "duplicate field `" + head + "`");
  EXPECT_EQ(repeated_key_error(std::string(kQuotedHead, 'k')).text(),
            "duplicate field `" + std::string(kQuotedHead, 'k') + "`");
}
