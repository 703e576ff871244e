// A source of the common library that reaches for the core library above it.
#include "common/error.hpp"
#include "core/api/client.hpp"
