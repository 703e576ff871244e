// A source of the common library that reaches for the application.
#include "common/error.hpp"
#include "src/state/app_state.hpp"
