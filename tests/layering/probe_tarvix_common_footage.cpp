// A source of the common library that reaches for the footage library above it.
#include "common/error.hpp"
#include "footage/tools/tools.hpp"
