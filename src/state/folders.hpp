// What the user means by a folder: a directory, reached through links. A
// link to a folder (a data folder moved elsewhere, a folder of photos on
// another drive) is a folder here; uc::fs::is_dir, which never follows a
// link, is for names the program creates itself.
#pragma once

#include <string>

namespace app {

bool is_folder(const std::string& path);

}  // namespace app
