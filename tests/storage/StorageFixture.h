#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Stream.h>

#include "portduino/PortduinoMeshFS.h"

// A node file system over a fresh host directory, removed afterwards.
class MeshRoot {
  public:
    MeshRoot() {
        char tmpl[] = "/tmp/tilvar-storage-XXXXXX";
        path = mkdtemp(tmpl);
        fs.mountpoint(path.c_str());
    }
    ~MeshRoot() {
        fs::removeBelow(path.c_str());
        ::rmdir(path.c_str());
    }
    MeshRoot(const MeshRoot &) = delete;
    MeshRoot &operator=(const MeshRoot &) = delete;

    std::string host(const std::string &rel) const { return path + rel; }
    bool hostExists(const std::string &rel) const {
        struct stat st {};
        return ::stat(host(rel).c_str(), &st) == 0;
    }
    int hostMode(const std::string &rel) const {
        struct stat st {};
        return ::stat(host(rel).c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    }
    std::string slurp(const std::string &rel) const {
        std::ifstream in(host(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put(const std::string &rel, const std::string &content) const {
        std::ofstream(host(rel), std::ios::binary) << content;
    }
    // Names in the root directory, sorted, for checking that nothing stray is left behind.
    std::string listing(const std::string &rel = "") const;

    std::string path;
    PortduinoMeshFS fs;
};

inline std::string MeshRoot::listing(const std::string &rel) const {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(host(rel).c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto &n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// A Stream over a string: reads what it was given, collects what is written.
class MemStream : public Stream {
  public:
    explicit MemStream(std::string in = "") : input(std::move(in)) {}

    using Print::write;
    size_t write(uint8_t b) override {
        output.push_back(char(b));
        return 1;
    }
    int available() override { return int(input.size() - pos); }
    int read() override { return pos < input.size() ? uint8_t(input[pos++]) : -1; }
    int peek() override { return pos < input.size() ? uint8_t(input[pos]) : -1; }

    std::string input;
    size_t pos = 0;
    std::string output;
};
