// The pick-list reader and the review sent back by the page. The input is
// read both as picked names (separated by the byte 0x1E) and as a review in
// JSON. Keys never hold a separator, every key is counted once per name,
// and a review that reads is equal to itself written and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/raws/pick.hpp"
#include "core/raws/review.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using namespace uc::raws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The names, one a line as the page splits them (line breaks stay inside
  // a name here, as a hand-made call could send them).
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\x1e') {
      names.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  const PickKeys picks = read_pick_list(names);
  FUZZ_CHECK(picks.keys.size() == names.size(), input);
  size_t counted = 0;
  for (const auto& [key, n] : picks.counts) counted += n;
  size_t with_key = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& k = picks.keys[i];
    if (!k) continue;
    ++with_key;
    FUZZ_CHECK(!k->empty() && k->find('/') == std::string::npos && k->find('\0') == std::string::npos, names[i]);
    FUZZ_CHECK(!uc::is_valid_utf8(names[i]) || uc::is_valid_utf8(*k), names[i]);
    FUZZ_CHECK(pick_key(names[i]) == k, names[i]);
  }
  FUZZ_CHECK(counted == with_key, input);

  auto json = uc::parse_json_strict(input);
  if (json.ok()) {
    auto review = review_from_json(*json);
    if (review.ok()) {
      auto written = review_to_json(*review);
      FUZZ_CHECK(written.ok(), input);  // text read from JSON is always valid UTF-8
      auto back = review_from_json(*written);
      FUZZ_CHECK(back.ok() && reviews_equal(*review, *back), input);
    }
  }
  return 0;
}
