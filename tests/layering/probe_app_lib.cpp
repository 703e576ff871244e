// A source of the application that reaches for a private source of the
// core library.
#include "src/state/app_state.hpp"
#include "core/src/backup/card_backup.hpp"
