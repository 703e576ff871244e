#include <gtest/gtest.h>

#include "core/raws/pick.hpp"

namespace uc::raws {
namespace {

TEST(PickKey, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"IMG_0412.JPG", "img_0412"},
      {"IMG_0412", "img_0412"},
      {"img_0412.png", "img_0412"},
      {"IMG_1.CR2.JPG", "img_1.cr2"},
      {".jpg", ".jpg"},      // the only dot starts the name: its own stem
      {"abc.", "abc"},       // ends in its only dot
      {"..jpg", "."},
      {"...", ".."},
      {" IMG 1 .jpg", " img 1 "},  // blanks are kept
      {"a/b.jpg", std::nullopt},
      {"a\\b.jpg", std::nullopt},
      {std::string("a\0b.jpg", 7), std::nullopt},
      {"IMG_1.jpg\n", std::nullopt},
      {"IMG_1\r.jpg", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"C:x.jpg", std::nullopt},
      {"z:x", std::nullopt},
      // Unicode's full lower-case mapping, not only ASCII.
      {"ÉTÉ.JPG", "été"},
      {"ΟΔΟΣ.jpg", "οδος"},        // final capital sigma becomes final small sigma
      {"ΣΑ.jpg", "σα"},            // a sigma that starts a word does not
      {"ΟΔΟΣ.Α.jpg", "οδοσ.α"},    // the dot is looked through: not word-final
      {"\xC4\xB0STANBUL.jpg", "i\xCC\x87stanbul"},  // İ becomes i + combining dot
      {"ДОМ.NEF", "дом"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_key(c.name), c.key) << "name: " << c.name;
  }
}

TEST(PickKey, DuplicateKeysAreCounted) {
  const PickKeys p = read_pick_list({"IMG_1.JPG", "img_1.jpeg", "a/b.jpg", "IMG_2.png"});
  ASSERT_EQ(p.keys.size(), 4u);
  EXPECT_EQ(p.counts.at("img_1"), 2u);
  EXPECT_EQ(p.counts.at("img_2"), 1u);
  EXPECT_FALSE(p.keys[2].has_value());
  EXPECT_EQ(p.counts.size(), 2u);
}

TEST(FileKey, NonUnicodeStemHasNoKey) {
  EXPECT_EQ(file_key("IMG_1.CR2"), "img_1");
  EXPECT_EQ(file_key("IMG_\xFF.CR2"), std::nullopt);
}

TEST(FileFingerprint, Table) {
  struct Case {
    uint64_t size;
    int64_t sec, nsec;
    std::string text;
  };
  const Case cases[] = {
      {12, 86400, 500'000'000, "12:Ok(86400.5s)"},
      {12, 86400, 50'000'000, "12:Ok(86400.05s)"},
      {1, 1, 123'456'789, "1:Ok(1.123456789s)"},
      {1, 1'700'000'000, 100, "1:Ok(1700000000.0000001s)"},
      {7, 5, 0, "7:Ok(5s)"},
      {0, 0, 0, "0:Ok(0ns)"},
      {1, 0, 999, "1:Ok(999ns)"},
      {1, 0, 1'000, "1:Ok(1\xC2\xB5s)"},
      {1, 0, 1'500, "1:Ok(1.5\xC2\xB5s)"},
      {1, 0, 999'999, "1:Ok(999.999\xC2\xB5s)"},
      {1, 0, 1'000'000, "1:Ok(1ms)"},
      {1, 0, 1'500'000, "1:Ok(1.5ms)"},
      {1, 0, 999'999'999, "1:Ok(999.999999ms)"},
      // Before 1970: the distance back to it.
      {3, -2, 500'000'000, "3:Err(SystemTimeError(1.5s))"},
      {3, -1, 0, "3:Err(SystemTimeError(1s))"},
      {3, -1, 999'999'000, "3:Err(SystemTimeError(1\xC2\xB5s))"},
      {3, -86401, 0, "3:Err(SystemTimeError(86401s))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_fingerprint(c.size, c.sec, c.nsec), c.text) << c.sec << "s " << c.nsec << "ns";
  }
}

TEST(QuotedPath, EscapesBackslashAndQuote) {
  EXPECT_EQ(quoted_path("/tmp/a\"b\\c"), "\"/tmp/a\\\"b\\\\c\"");
}

}  // namespace
}  // namespace uc::raws
