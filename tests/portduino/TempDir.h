/*
 * Gives a test its own directory under /tmp through the object's lifetime, with helpers that write
 * and read whole files in it.
 */
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <FS.h>

// A fresh host directory per test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/tilvar-portduino-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The contents go first, because rmdir only removes an empty directory.
        fs::removeBelow(path.c_str());
        ::rmdir(path.c_str());
    }
    std::string host(const std::string &rel) const { return path + rel; }
    std::string slurp(const std::string &rel) const {
        std::ifstream in(host(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put(const std::string &rel, const std::string &content) const {
        std::ofstream(host(rel), std::ios::binary) << content;
    }

    std::string path;
};
