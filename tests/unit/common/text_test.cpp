// The text words every library shares: the two rules of Unicode lower case
// and the decimal readers' grammar.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/text.hpp"

using uc::LowerCase;

// The full rule differs from the simple one only where Unicode's full
// mapping adds to a character's own lower case.
TEST(UnicodeLower, TheFullRuleAddsOnlyTheContextAndExpansionRules) {
  struct Case {
    const char* text;
    std::string full, simple;
  } cases[] = {
      {"IMG_0001.CR2", "img_0001.cr2", "img_0001.cr2"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                   // ÉTÉ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",            // ΟΔΟΣ: final sigma
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},                                               //   or not
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", "\xCF\x83\xCE\xB1"},                       // ΣΑ: never final
      {"\xC4\xB0STANBUL", "i\xCC\x87stanbul", "istanbul"},                                // İ
      {"A\xFF" "B", "a\xFF" "b", "a\xFF" "b"},                                            // bytes not UTF-8 stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uc::unicode_lower(c.text, LowerCase::Full), c.full) << c.text;
    EXPECT_EQ(uc::unicode_lower(c.text, LowerCase::Simple), c.simple) << c.text;
  }
}

TEST(DecimalReaders, OnlyPlainDecimalTextReads) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;  // nullopt: not a number; NaN: reads as NaN
  } cases[] = {
      {"1.5", 1.5},      {"+.5", 0.5},     {"5.", 5.0},        {"-1e3", -1000.0}, {"2E+02", 200.0},
      {"INF", inf},      {"-Infinity", -inf}, {"nan", std::nan("")}, {"1e999", inf}, {"1e-999", 0.0},
      {"", std::nullopt}, {"+", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
      {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1,5", std::nullopt}, {"--1", std::nullopt}, {"+-1", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = uc::read_decimal(c.text);
    auto f = uc::read_decimal_f32(c.text);
    ASSERT_EQ(d.has_value(), c.value.has_value()) << c.text;
    ASSERT_EQ(f.has_value(), c.value.has_value()) << c.text;
    if (!c.value) continue;
    if (std::isnan(*c.value)) {
      EXPECT_TRUE(std::isnan(*d) && std::isnan(*f)) << c.text;
    } else {
      EXPECT_EQ(*d, *c.value) << c.text;
      EXPECT_EQ(*f, static_cast<float>(*c.value)) << c.text;
    }
  }
  // Too large for 32 bits but not for 64.
  EXPECT_EQ(uc::read_decimal_f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(uc::read_decimal("1e39"), 1e39);
}

TEST(DecimalReaders, DigitsFitTheirType) {
  EXPECT_EQ(uc::read_digits<uint32_t>("+42"), 42u);
  EXPECT_EQ(uc::read_digits<uint32_t>("0004294967295"), 4294967295u);
  EXPECT_EQ(uc::read_digits<uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(uc::read_digits<int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(uc::read_digits<int64_t>("-1"), std::nullopt);
  for (const char* bad : {"", "+", "++1", " 1", "1 ", "1.0", "0x1"})
    EXPECT_EQ(uc::read_digits<uint32_t>(bad), std::nullopt) << bad;
}

// An error quotes what it was sent whole up to its room, and beyond it the
// first characters of the room and "…", never a character cut in two.
TEST(QuotedHead, WholeUpToTheRoomThenItsHeadOnACharacterBoundary) {
  const std::string ellipsis = "\u2026";
  auto repeat = [](const std::string& piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::string photo = "\xF0\x9F\x93\xB7";  // one character in four bytes
  const struct Case {
    const char* what;
    std::string text;
    size_t limit;
    std::string quoted;
  } cases[] = {
      {"empty", "", 4, ""},
      {"short", "abc", 4, "abc"},
      {"exactly the room", "abcd", 4, "abcd"},
      {"one past the room", "abcde", 4, "abcd" + ellipsis},
      {"four-byte characters at the room", repeat(photo, 4), 4, repeat(photo, 4)},
      {"four-byte characters past it", repeat(photo, 5), 4, repeat(photo, 4) + ellipsis},
      {"a cut inside a character moves to its start", "abc" + photo + "x", 4, "abc" + photo + ellipsis},
      {"an ill-formed byte counts as one", "ab\xFF" "cd", 4, "ab\xFF" "c" + ellipsis},
      {"the room for a value", repeat("v", uc::kQuotedHead + 1), uc::kQuotedHead,
       repeat("v", uc::kQuotedHead) + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(uc::quoted_head(c.text, c.limit), c.quoted) << c.what;
  EXPECT_EQ(uc::quoted_head(repeat("\u00e9", uc::kQuotedHead)), repeat("\u00e9", uc::kQuotedHead));
  EXPECT_EQ(uc::quoted_head(repeat("\u00e9", 1'000'000)), repeat("\u00e9", uc::kQuotedHead) + ellipsis);
}

// A path is quoted by a longer room than a value, as the page shows it
// (U+FFFD for bytes that are not UTF-8).
TEST(QuotedHead, APathIsQuotedAsTextByItsOwnRoom) {
  const std::string ordinary = "/media/studio/EOS_DIGITAL/DCIM/100CANON/" + std::string(200, 'p');
  ASSERT_GT(ordinary.size(), uc::kQuotedHead);
  ASSERT_LT(ordinary.size(), uc::kQuotedPath);
  EXPECT_EQ(uc::path_head(ordinary), ordinary);
  const std::string room(uc::kQuotedPath, 'p');
  EXPECT_EQ(uc::path_head(room), room);
  EXPECT_EQ(uc::path_head(room + "/x"), room + "\u2026");
  EXPECT_EQ(uc::path_head("/cards/a\xFF" "b"), "/cards/a\xEF\xBF\xBD" "b");
  // A byte that is not UTF-8 takes one character of the room, as its U+FFFD.
  EXPECT_EQ(uc::path_head("\xFF" + room), "\xEF\xBF\xBD" + room.substr(1) + "\u2026");
}
