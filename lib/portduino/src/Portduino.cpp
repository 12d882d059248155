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
bool root_ready = false;

void printUsage(FILE *to, const char *program) {
    std::fprintf(to,
                 "usage: %s [--fsdir DIR] [--erase]\n"
                 "  -d, --fsdir DIR  root directory of the node's files "
                 "(default $HOME/.portduino/default)\n"
                 "  -e, --erase      delete everything below the root before starting\n"
                 "  -h, --help       show this text\n",
                 program);
}

bool isDirectory(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void reportNotRemoved(const char *host_path, void *) {
    std::fprintf(stderr, "Portduino: cannot remove %s: %s\n", host_path, std::strerror(errno));
}

}  // namespace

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
        int c = getopt_long(argc, argv, "d:eh", long_options, nullptr);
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
                return 0;
            default:
                printUsage(stderr, program);
                return 1;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument %s\n", program, argv[optind]);
        printUsage(stderr, program);
        return 1;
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
        std::string dot = std::string(home) + "/.portduino";
        ::mkdir(dot.c_str(), 0700);
        root = dot + "/default";
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    std::printf("Portduino is starting, VFS root at %s\n", root.c_str());
    bool existed = isDirectory(root.c_str());
    if (!existed && ::mkdir(root.c_str(), 0700) != 0) {
        std::fprintf(stderr, "Portduino: cannot create %s: %s\n", root.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (existed && options.erase) {
        std::printf("Erasing virtual Filesystem!\n");
        fs::removeBelow(root.c_str(), reportNotRemoved, nullptr);
    }
    std::fflush(stdout);

    root_dir = root;
    root_ready = true;
    PortduinoFS.mountpoint(root_dir.c_str());
    return true;
}

const char *portduinoRoot() {
    return root_ready ? root_dir.c_str() : nullptr;
}
