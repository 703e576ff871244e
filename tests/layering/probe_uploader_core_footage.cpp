// A source of the core library that reaches for the footage library.
#include "core/api/client.hpp"
#include "footage/tools/tools.hpp"
