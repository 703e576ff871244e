// The before-and-after stills of a look: one frame of the first clip with a
// picture, at a third of its length, once through the colour conversions
// alone and once with the look at the chosen strength, each a 960-pixel-wide
// JPEG handed back as a data address.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "footage/look/runner.hpp"

namespace footage {

struct LookStills {
  std::string clip;
  std::string plain;   // "data:image/jpeg;base64,..."
  std::string graded;  // the same, with the look
};

uc::Json to_json(const LookStills& s);

// Standard Base64 (RFC 4648) with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// The time of the still: a third of the duration with three decimals.
std::string still_time(double duration);

// The plain chain: the strength-100 chain without the look's stage.
std::string plain_still_filter(std::string_view matrix);

// Makes both stills for a checked job (its destination is not used). The
// temporary look folder is gone when this returns, whatever the outcome.
uc::Result<LookStills> make_look_stills(const LookJob& job);

}  // namespace footage
