// The look commands: `look_choose`, `look_preview`, `look_stills`,
// `look_start`, `look_status`, `look_stop`, `look_clear` and `look_reveal`.
#pragma once

#include <string>

namespace app {

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::string& path);

}  // namespace app
