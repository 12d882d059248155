// EtherProcess: one run of the real `ether` program (ETHER_BIN) with its standard output and
// error on one pipe, for the tests of the daemon.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "Subprocess.h"

namespace kivra::test {

class EtherProcess : public Subprocess {
  public:
    explicit EtherProcess(std::vector<std::string> args)
        : Subprocess(withProgram(std::move(args)), {.env = {}, .stderr_mode = Stderr::Merge}) {}

    // The next line with its '\n'; at the end of the output what is left ("" if nothing).
    std::string readLine() {
        std::string line;
        if (Subprocess::readLine(line)) return line + "\n";
        return Subprocess::readAll(std::chrono::milliseconds(0));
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
    // Sends sig first if one is given; the exit status, or 128 + the signal that ended it.
    int wait(int sig = 0) {
        if (sig != 0) signal(sig);
        return Subprocess::wait();
    }

  private:
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), ETHER_BIN);
        return args;
    }

    std::string _seen;
};

}  // namespace kivra::test
