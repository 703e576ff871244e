#pragma once
#include <string>

#include "common/error.hpp"
#include "common/thread_safety.hpp"
#include "src/dispatch/app.hpp"

namespace app {

// The reverse-domain application identifier; it also names the private data
// folder under $XDG_DATA_HOME (default ~/.local/share).
inline constexpr const char* kAppIdentifier = "com.tarvix.uploader";

// The start-up step: runs once when the event loop is ready, before the page
// can call a command. It makes the application state and the long jobs and
// hands them, with the command table, to `app`. A failure ends the process.
uc::Status setup(App& app) TAKES_QUEUE_LOCK;

// $XDG_DATA_HOME (default ~/.local/share) joined with kAppIdentifier; fails
// with "app data dir: ..." when no home folder is known.
uc::Result<std::string> private_data_folder();

}  // namespace app
