#pragma once

// The command set, as CLI11 subcommands. The same definitions serve the shell's command line
// and every line of the interactive mode, so each command has the same options and --help
// in both.

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "Client.h"

namespace meshcli {

// What one parse produced: the chosen command's action and the values of its options.
struct Invocation {
    std::function<void(Client &)> run;
    bool wants_shell = false;
    bool wants_quit = false;

    std::string repeater;
    std::string password;
    bool password_given = false;
    std::vector<std::string> words;
    double seconds = 0;
    bool flag = false;
    int count = 255;
    int offset = 0;
    int order = 0;
    int prefix_len = 4;
    uint32_t since = 0;
    std::string name;
};

// Adds the subcommands to app. In the interactive mode (shell true) there is no "shell"
// command, "quit" ends the session, and login needs its password on the line.
void defineCommands(CLI::App &app, Invocation &inv, bool shell);

// Per-call output options that also work after the command (fallthrough).
void defineOutputOptions(CLI::App &app, ClientOptions &opt);

// Reads a password from standard input: without echo on a terminal, else one line.
std::string readPassword();

// Runs the interactive mode until end of input or "quit"; returns the exit status.
int runShell(Client &client);

}  // namespace meshcli
