#pragma once

#include <cstddef>

// Size of the reply buffer handed to simConsoleCommand, terminating zero included.
constexpr size_t SIM_CONSOLE_REPLY_BYTES = 1024;

// Runs one command line that arrived in an RPC frame and writes its reply text into `reply`
// (SIM_CONSOLE_REPLY_BYTES bytes, starting empty). Defined by the program; called on the main
// thread from inside the console's read calls.
bool simConsoleCommand(const char *line, char *reply);
