// A source of the application that reaches for a private source of the
// footage library.
#include "src/state/app_state.hpp"
#include "footage/src/look/staging.hpp"
