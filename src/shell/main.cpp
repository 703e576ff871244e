/*
 * Entry point that only hands control to the shell's run function.
 */
#include "src/shell/shell.hpp"

int main() { app::shell::run(); }
