// A source of the footage library that reaches for the application.
#include "footage/tools/tools.hpp"
#include "src/state/app_state.hpp"
