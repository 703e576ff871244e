// A source of the dispatcher that reaches for the commands above it, which
// reach it only as the table the setup step hands over.
#include "src/dispatch/dispatch.hpp"
#include "src/commands/table.hpp"
