// EtherProcess: one run of the real `ether` program (ETHER_BIN) with its standard output and
// error on a pipe, for the tests of the daemon.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace kivra::test {

class EtherProcess {
  public:
    explicit EtherProcess(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char *> argv;
        args.insert(args.begin(), ETHER_BIN);
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&_pid, ETHER_BIN, &actions, nullptr, argv.data(), environ) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        _out = fdopen(fds[0], "r");
    }
    ~EtherProcess() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out != nullptr) fclose(_out);
    }
    std::string readLine() {
        char line[512];
        return (_out != nullptr && fgets(line, sizeof line, _out) != nullptr) ? line : "";
    }
    std::string readAll() {
        std::string all;
        for (std::string l = readLine(); !l.empty(); l = readLine()) all += l;
        return all;
    }
    // Waits for the "listening on HOST:PORT" line; returns the port (0 if the ether ended).
    uint16_t port() {
        for (std::string line = readLine(); !line.empty(); line = readLine()) {
            _seen += line;
            if (line.find("listening on") == std::string::npos) continue;
            return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        }
        return 0;
    }
    // Reads lines until one contains `text`; returns all read so far (empty if never).
    std::string readUntil(const std::string &text) {
        std::string all;
        for (std::string line = readLine(); !line.empty(); line = readLine()) {
            all += line;
            if (line.find(text) != std::string::npos) return all;
        }
        return "";
    }
    // The lines port() read on its way.
    const std::string &seen() const { return _seen; }
    void signal(int sig) { kill(_pid, sig); }
    int wait(int sig = 0) {
        if (sig != 0) kill(_pid, sig);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t _pid = -1;
    FILE *_out = nullptr;
    std::string _seen;
};

}  // namespace kivra::test
