/*
 * Turns the command line into options and prepares the directory that serves as the node's file
 * system. portduinoParseOptions() only fills the options and reports usage errors;
 * portduinoPrepareRoot() then chooses, creates and optionally empties the directory and mounts it
 * on PortduinoFS. The chosen path is kept in a global string that both the mount and
 * portduinoRoot() point into, so that string must not change while they are in use.
 */
#include <Portduino.h>

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The mount point stores a pointer to this text, so it lives for the whole process.
std::string root_dir;
// Set only after the root is usable, so portduinoRoot() returns null rather than an empty text
// before that.
bool root_ready = false;

// Returned for a missing value, an unknown option and a stray argument alike; the help text lists
// the same number.
constexpr int kUsageStatus = 2;

void printUsage(FILE *to, const char *program) {
    std::fprintf(to,
                 "usage: %s [--fsdir DIR] [--erase]\n"
                 "  -d, --fsdir DIR  root directory of the node's files "
                 "(default $HOME/.portduino/default)\n"
                 "  -e, --erase      delete everything below the root before starting\n"
                 "  -h, --help       show this text\n",
                 program);
}

// The environment that places a node in the simulation; read by the radio back end, the
// console and the board, listed here because this is the program's only help text.
void printEnvironment(FILE *to) {
    std::fputs(
        "environment:\n"
        "  QUORREL_ETHER=HOST:PORT      the ether daemon to join (required; no default)\n"
        "  QUORREL_NODE_ID=N            this station's number in the simulation (default 0)\n"
        "  QUORREL_BIND_ADDR=ADDR       local address of the link to the ether "
        "(default 127.0.0.1)\n"
        "  TILVAR_SERIAL_LISTEN=ADDR:PORT  serve the console to one TCP client there instead "
        "of\n"
        "                               standard input/output (default unset: stdio)\n"
        "  QUORREL_BOARD=TEXT           board description for the banner, e.g.\n"
        "                               {\"chip\": \"sx1262\", \"max_dbm\": 22, "
        "\"fem_part\": \"none\"}\n"
        "                               (default chip sx1262, max ?, front end none)\n"
        "  TILVAR_SIM_FIRMWARE=LABEL    firmware package label in the banner "
        "(default (unpackaged))\n"
        "  KIVRA_TCXO=0                 simulate a board whose SX1262 has no TCXO "
        "(default: a TCXO)\n"
        "  KIVRA_REALTIME=1             run the radio model's thread at the lowest real-time\n"
        "                               priority where permitted (default: normal priority)\n"
        "  KIVRA_PIN_NSS, KIVRA_PIN_RESET, KIVRA_PIN_BUSY, KIVRA_PIN_DIO1=N\n"
        "                               the chip's pin numbers (default 1, 2, 3, 4)\n"
        "  HOME                         where the default root lies\n"
        "exit status: 0 after a reboot command, 1 a start-up failure, 2 usage\n",
        to);
}

// stat() follows links, so a link to a directory is accepted as a root.
bool isDirectory(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Depends on errno from the failed removal, so removeBelow() must call it before any other library
// call.
void reportNotRemoved(const char *host_path, void *) {
    std::fprintf(stderr, "Portduino: cannot remove %s: %s\n", host_path, std::strerror(errno));
}

}  // namespace

// Options are applied as they are met: the last --fsdir wins, and values set before an error stay
// in options. --help ends parsing at once, so later arguments are not checked.
int portduinoParseOptions(int argc, char **argv, PortduinoOptions &options) {
    static const option long_options[] = {
        {"fsdir", required_argument, nullptr, 'd'},
        {"erase", no_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char *program = argc > 0 ? argv[0] : "portduino";
    optind = 0;  // a full rescan, so the parser can run more than once in a process
    for (;;) {
        // Quiet: a usage error is reported in one line of our own.
        opterr = 0;
        // The leading ':' in the option string makes a missing value come back as ':' rather than
        // '?', which lets the two errors have different messages.
        int c = getopt_long(argc, argv, ":d:eh", long_options, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'd':
                options.fsdir = optarg;
                break;
            case 'e':
                options.erase = true;
                break;
            case 'h':
                printUsage(stdout, program);
                printEnvironment(stdout);
                return 0;
            case ':':
                std::fprintf(stderr, "%s: %s needs a value; see --help\n", program,
                             argv[optind - 1]);
                return kUsageStatus;
            default:
                std::fprintf(stderr, "%s: unknown option %s; see --help\n", program,
                             argv[optind - 1]);
                return kUsageStatus;
        }
    }
    // Parsing stops with optind at the first argument that is not an option, so "--erase foo" is
    // refused because of "foo".
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument %s; see --help\n", program, argv[optind]);
        return kUsageStatus;
    }
    return -1;
}

bool portduinoPrepareRoot(const PortduinoOptions &options) {
    std::string root = options.fsdir;
    if (root.empty()) {
        const char *home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            std::fprintf(stderr, "Portduino: HOME is not set; give the root with --fsdir DIR\n");
            return false;
        }
        // mkdir() creates one level at a time, so the parent must come first. Its result is not
        // checked, as it normally exists already; if it could not be made, creating the root below
        // fails and is reported.
        std::string dot = std::string(home) + "/.portduino";
        ::mkdir(dot.c_str(), 0700);
        root = dot + "/default";
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    // Trailing slashes are gone by now: "/srv/node//" is shown and mounted as "/srv/node", while
    // "/" alone is kept.
    std::printf("Portduino is starting, VFS root at %s\n", root.c_str());
    bool existed = isDirectory(root.c_str());
    // A plain file at this path also ends here: it is not a directory, and mkdir() refuses a name
    // that exists.
    if (!existed && ::mkdir(root.c_str(), 0700) != 0) {
        std::fprintf(stderr, "Portduino: cannot create %s: %s\n", root.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (existed && options.erase) {
        std::printf("Erasing virtual Filesystem!\n");
        // The result is not used: an entry that cannot be removed is reported on standard error
        // and start-up goes on.
        fs::removeBelow(root.c_str(), reportNotRemoved, nullptr);
    }
    // stdout may be buffered; flushing puts these lines ahead of anything later written to the
    // descriptor without stdio.
    std::fflush(stdout);

    root_dir = root;
    root_ready = true;
    // Must follow the assignment to root_dir, which may move the string's text. The local root
    // would be gone after the return.
    PortduinoFS.mountpoint(root_dir.c_str());
    return true;
}

const char *portduinoRoot() {
    return root_ready ? root_dir.c_str() : nullptr;
}
