// A source of the core library that reaches for the application.
#include "core/api/client.hpp"
#include "src/state/app_state.hpp"
