// A source of the footage library that reaches for the core library.
#include "footage/tools/tools.hpp"
#include "core/api/client.hpp"
