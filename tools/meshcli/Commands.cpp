/*
 * Turns command lines into calls on the client, for a single call of the program as well as for
 * the interactive mode. Parsing does no work itself: the callback of the chosen subcommand stores
 * a function in the Invocation, or sets a flag, and the caller runs that function with a Client
 * afterwards. The interactive loop builds a fresh parser and Invocation for each line. Its input
 * comes from a reader thread through a locked queue, while the loop's own thread keeps the station
 * running between lines.
 */
#include "Commands.h"

#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "CliError.h"
#include "ShellLine.h"
#include "idle.h"

namespace meshcli {

namespace {

// The option is not marked required, so leaving it out passes inv.repeater on as it stands and the
// client picks the default.
void addRepeater(CLI::App *cmd, Invocation &inv) {
    cmd->add_option("repeater", inv.repeater,
                    "Repeater: name, key prefix in hex or full key (default: the only session, "
                    "else the only repeater heard)");
}

}  // namespace

// The options are bound straight to opt, so parsing overwrites the caller's settings at once. That
// is why runShell restores them before each line.
void defineOutputOptions(CLI::App &app, ClientOptions &opt) {
    app.add_flag("--json", opt.json, "Print results as JSON for scripts");
    app.add_option("--timeout", opt.timeout_s,
                   "Seconds to wait for a reply (default 6, or two round trips along the route "
                   "when that is longer)")
        ->check(CLI::PositiveNumber);
    // PositiveNumber above refuses 0, which keeps 0 free to mean "not given" in ClientOptions.
    app.add_option("--attempts", opt.attempts,
                   "Sends per request within the time-out, against lost frames (default 3)")
        ->check(CLI::Range(1, 4));
}

// The callbacks and the functions they store hold inv by reference, so the Invocation must outlive
// both the parse and the run. With shell set, the password becomes mandatory and "quit" takes the
// place of "shell".
void defineCommands(CLI::App &app, Invocation &inv, bool shell) {
    const std::map<std::string, int> orders = {
        {"newest", 0}, {"oldest", 1}, {"strongest", 2}, {"weakest", 3}};

    auto *scan = app.add_subcommand("scan", "Listen for repeater adverts and list what is heard");
    scan->add_option("--seconds", inv.seconds, "How long to listen (default 10)")
        ->default_val(10.0)
        ->check(CLI::NonNegativeNumber);
    // inv.flag carries a different switch for each subcommand that uses it: --all here, --full for
    // owner, --verify for cmd, --prefix-only for discover and --flood for advert. A new switch on
    // one of these needs a field of its own.
    scan->add_flag("--all", inv.flag, "List adverts of every node type, not only repeaters");
    scan->callback([&inv] { inv.run = [&inv](Client &c) { c.scan(inv.seconds, inv.flag); }; });

    auto *login = app.add_subcommand("login", "Log in to a repeater with a password");
    login->add_option("repeater", inv.repeater, "Repeater: name, key prefix in hex or full key")
        ->required();
    auto *pw = login->add_option(
        "password", inv.password,
        shell ? "Password (an empty one is \"\")"
              : "Password; left out, it is read from standard input (safer than the command line)");
    // In the interactive mode the reader thread owns standard input, so a password prompt would
    // compete with it for the next line.
    if (shell) pw->required();
    login->callback([&inv, pw] {
        // Counting the option tells an empty password given on purpose from one left out; testing
        // the string for emptiness could not.
        inv.password_given = pw->count() > 0;
        inv.run = [&inv](Client &c) {
            // Asked for only when the command runs, so a line that fails to parse never prompts.
            if (!inv.password_given) inv.password = readPassword();
            c.login(inv.repeater, inv.password);
        };
    });

    auto *logout = app.add_subcommand("logout", "Forget the session with a repeater");
    logout->add_option("repeater", inv.repeater, "Repeater")->required();
    logout->callback([&inv] { inv.run = [&inv](Client &c) { c.logout(inv.repeater); }; });

    auto *status = app.add_subcommand("status", "Ask a repeater for its status record");
    addRepeater(status, inv);
    status->callback([&inv] { inv.run = [&inv](Client &c) { c.status(inv.repeater); }; });

    auto *tele = app.add_subcommand("telemetry", "Ask a repeater for its telemetry (Cayenne LPP)");
    addRepeater(tele, inv);
    tele->callback([&inv] { inv.run = [&inv](Client &c) { c.telemetry(inv.repeater); }; });

    auto *nb = app.add_subcommand("neighbours", "Ask a repeater for the repeaters it hears");
    nb->alias("neighbors");
    addRepeater(nb, inv);
    nb->add_option("--count", inv.count, "Entries wanted (0-255; the reply holds what fits)")
        ->default_val(255)
        ->check(CLI::Range(0, 255));
    nb->add_option("--offset", inv.offset, "Index of the first entry in the sorted list")
        ->default_val(0)
        ->check(CLI::Range(0, 65535));
    // default_str changes only the help text; without --order the value is whatever inv.order
    // started with. The transformer turns a name into its number, so "Strongest" arrives as 2, and
    // it also accepts the numbers themselves.
    nb->add_option("--order", inv.order, "Sort order: newest, oldest, strongest, weakest")
        ->default_str("newest")
        ->transform(CLI::CheckedTransformer(orders, CLI::ignore_case));
    nb->add_option("--prefix-len", inv.prefix_len, "Key bytes per entry (1-32)")
        ->default_val(4)
        ->check(CLI::Range(1, 32));
    nb->callback([&inv] {
        inv.run = [&inv](Client &c) {
            c.neighbours(inv.repeater, inv.count, inv.offset, inv.order, inv.prefix_len);
        };
    });

    auto *acl = app.add_subcommand("acl", "Ask a repeater for its access list (administrators)");
    addRepeater(acl, inv);
    acl->callback([&inv] { inv.run = [&inv](Client &c) { c.acl(inv.repeater); }; });

    auto *owner = app.add_subcommand("owner", "Ask a repeater for its name and owner information");
    addRepeater(owner, inv);
    owner->add_flag("--full", inv.flag,
                    "Ask through the session instead, which adds the firmware version");
    owner->callback([&inv] { inv.run = [&inv](Client &c) { c.owner(inv.repeater, inv.flag); }; });

    auto *clock = app.add_subcommand("clock", "Ask a repeater for its clock (no login needed)");
    addRepeater(clock, inv);
    clock->callback([&inv] { inv.run = [&inv](Client &c) { c.clock(inv.repeater); }; });

    auto *regions =
        app.add_subcommand("regions", "Ask a repeater which regions it floods (no login needed)");
    addRepeater(regions, inv);
    regions->callback([&inv] { inv.run = [&inv](Client &c) { c.regions(inv.repeater); }; });

    auto *cmd = app.add_subcommand("cmd", "Run an administrator command line on a repeater");
    cmd->add_option("-r,--repeater", inv.repeater, "Repeater (default: the only session)");
    cmd->add_option("text", inv.words, "The command line, e.g. \"get name\"")->required();
    cmd->add_flag("--verify", inv.flag,
                  "After a \"set KEY VALUE\" line, read KEY back with \"get KEY\" and fail "
                  "(status 7) when it differs");
    cmd->callback([&inv] {
        inv.run = [&inv](Client &c) {
            std::string text;
            // The words are joined with single spaces, so cmd set name Hill sends "set name Hill".
            // Spaces inside one quoted word are kept.
            for (const std::string &w : inv.words) text += (text.empty() ? "" : " ") + w;
            c.command(inv.repeater, text, inv.flag);
        };
    });

    auto *disc = app.add_subcommand("discover", "Ask the repeaters in range to answer (zero hop)");
    disc->add_option("--seconds", inv.seconds, "How long to collect answers (default 5)")
        ->default_val(5.0)
        ->check(CLI::NonNegativeNumber);
    disc->add_flag("--prefix-only", inv.flag, "Ask for 8-byte key prefixes instead of full keys");
    disc->add_option("--since", inv.since,
                     "Only repeaters whose settings changed at or after this Unix time");
    disc->callback(
        [&inv] { inv.run = [&inv](Client &c) { c.discover(inv.seconds, inv.flag, inv.since); }; });

    auto *adv = app.add_subcommand("advert", "Announce this client (node type chat) on the mesh");
    adv->add_option("--name", inv.name, "Name in the advert (default meshcli-<key prefix>)");
    adv->add_flag("--flood", inv.flag, "Flood it instead of sending it to neighbours only");
    adv->callback([&inv] {
        inv.run = [&inv](Client &c) {
            // The default name is built at run time because keyPrefix() needs the identity, which
            // the client must have opened by then. Four key bytes make eight hex digits after
            // "meshcli-".
            c.advert(inv.name.empty() ? "meshcli-" + c.keyPrefix() : inv.name, inv.flag);
        };
    });

    app.add_subcommand("heard", "List the repeaters remembered from earlier calls")
        ->callback([&inv] { inv.run = [](Client &c) { c.showHeard(); }; });
    app.add_subcommand("sessions", "List the stored sessions")->callback([&inv] {
        inv.run = [](Client &c) { c.showSessions(); };
    });
    app.add_subcommand("id", "Show this client's public key and station number")->callback([&inv] {
        inv.run = [](Client &c) { c.showId(); };
    });

    // These two set a flag and leave inv.run empty, so the caller has to look at the flags as well
    // as at the function.
    if (shell) {
        app.add_subcommand("quit", "End the interactive mode")->alias("exit")->callback([&inv] {
            inv.wants_quit = true;
        });
    } else {
        app.add_subcommand("shell", "Interactive mode: read commands from standard input")
            ->callback([&inv] { inv.wants_shell = true; });
    }
}

// Reads one line from standard input, with echo off when that is a terminal. An empty line is a
// valid, empty password; only input that ends before any character counts as none given. The
// prompt goes to standard error to keep it out of the results.
std::string readPassword() {
    bool tty = isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        std::cerr << "password: " << std::flush;
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= tcflag_t(~ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    bool got = bool(std::getline(std::cin, password));
    if (tty) {
        // Restored before the result is checked, so the throw below cannot leave the terminal
        // without echo.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed either, so the cursor has to be moved to a new line
        // here.
        std::cerr << "\n";
    }
    if (!got)
        throw CliError(EXIT_USAGE,
                       "no password given (none on the command line or standard input)");
    // Input with CRLF line ends leaves a carriage return behind: "abc\r\n" is read as "abc\r" and
    // must become "abc".
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

namespace {

// Lines of standard input, read on a thread of their own so the station keeps running
// (hearing adverts, answering path returns) while the user types.
class LineReader {
  public:
    LineReader() {
        // While tied, each read from std::cin could flush std::cout from the reader thread, in the
        // middle of the main thread's output.
        std::cin.tie(nullptr);
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) push(line, false);
            // The end is passed on as a flag and the empty string is not queued, so it cannot be
            // mistaken for an empty line typed by the user.
            push("", true);
        }).detach();
    }

    // A line if one is waiting; eof once input has ended and every line was taken.
    bool take(std::string &line, bool &eof) {
        std::lock_guard<std::mutex> lock(_mu);
        // The end is reported only once the queue is empty, so the last commands of piped input
        // still run. False with eof unset just means nothing has arrived yet.
        eof = _lines.empty() && _eof;
        if (_lines.empty()) return false;
        line = _lines.front();
        _lines.pop_front();
        return true;
    }

  private:
    void push(const std::string &line, bool eof) {
        {
            std::lock_guard<std::mutex> lock(_mu);
            if (eof) {
                _eof = true;
            } else {
                _lines.push_back(line);
            }
        }
        // Cuts short the serve() call in which the main loop waits, so a typed line need not wait
        // for its time to run out. Called after the lock is released, so the woken thread does not
        // run into it.
        velk_wake();
    }

    std::mutex _mu;
    std::deque<std::string> _lines;
    bool _eof = false;
};

}  // namespace

// Runs lines until input ends, "quit" is given or an interrupt arrives between commands. A failed
// command is reported and the loop goes on, so the result is EXIT_OK even then.
int runShell(Client &client) {
    ClientOptions defaults = client.options();
    // serve() may only be called once the radio is up, and the loop below calls it before any
    // command has run.
    client.start();
    bool tty = isatty(STDIN_FILENO);
    LineReader reader;
    for (;;) {
        // On standard error, so that standard output carries results only.
        if (tty) std::cerr << "meshcli> " << std::flush;
        std::string line;
        bool eof = false;
        bool quit = false;
        // take() comes first because it also sets eof. Each pass serves for at most 1000 ms, which
        // bounds how long an interrupt can go unnoticed at the prompt; one that a running command
        // has taken does not end the loop.
        while (!reader.take(line, eof) && !eof && !quit) {
            client.serve(1000);
            quit = consumeInterrupt();
        }
        if (eof || quit) break;
        auto words = splitShellLine(line);
        if (!words) {
            std::cerr << "error: unbalanced quote or trailing backslash\n";
            continue;
        }
        // A quoted empty first word is no problem here: index 0 of an empty string reads the
        // terminating null, and the word is then refused as an unknown command.
        if (words->empty() || (*words)[0][0] == '#') continue;
        if ((*words)[0] == "help") words->at(0) = "--help";

        // Output options given on the line hold for that line only.
        client.options().json = defaults.json;
        client.options().timeout_s = defaults.timeout_s;
        client.options().attempts = defaults.attempts;
        Invocation inv;
        CLI::App app{"Commands of the interactive mode; COMMAND --help for each.", "meshcli"};
        // Lets an output option follow the command, as in "status --json". Subcommands copy this
        // setting when they are created, so it must come before defineCommands.
        app.fallthrough();
        app.require_subcommand(1);
        defineOutputOptions(app, client.options());
        defineCommands(app, inv, true);
        const std::string &first = words->front();
        // Looked up before parsing to give a short message of our own. check_name also matches
        // aliases such as "neighbors" and "exit"; words starting with a dash are left to the
        // parser.
        auto known =
            app.get_subcommands([&first](CLI::App *sub) { return sub->check_name(first); });
        if (first[0] != '-' && known.empty()) {
            std::cerr << "error: unknown command '" << first << "'; 'help' lists them\n";
            continue;
        }
        // CLI11 takes its argument vector in reverse and consumes it from the back: "login hill
        // pw" is passed as pw, hill, login.
        std::vector<std::string> args(words->rbegin(), words->rend());
        try {
            app.parse(args);
        } catch (const CLI::Success &e) {
            // Help is for the person at the keyboard; standard output keeps the results only
            // (in the JSON mode the help becomes a document of its own).
            std::ostringstream text;
            // Success derives from ParseError, so this handler must stay ahead of the other one,
            // or a request for help would be printed as an error.
            app.exit(e, text, std::cerr);
            if (client.options().json) {
                std::cout << json{{"help", text.str()}}.dump() << std::endl;
            } else {
                std::cerr << text.str() << std::flush;
            }
            continue;
        } catch (const CLI::ParseError &e) {
            std::cerr << "error: " << e.what() << "\n";
            continue;
        }
        if (inv.wants_quit) break;
        if (!inv.run) continue;
        try {
            inv.run(client);
        } catch (const CliError &e) {
            // Only CliError is held back here; any other exception leaves the loop and the
            // function.
            std::cerr << "error: " << e.what() << "\n";
        }
    }
    // Commands and the station's own replies may still have packets queued, which would be lost if
    // the process ended now.
    client.finish();
    return EXIT_OK;
}

}  // namespace meshcli
