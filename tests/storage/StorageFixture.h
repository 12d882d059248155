#pragma once

#include <string>
#include <utility>

#include <Stream.h>

#include "TempDir.h"
#include "portduino/PortduinoMeshFS.h"

// A node file system over a fresh host directory, removed afterwards.
class MeshRoot : public TempDir {
  public:
    MeshRoot() : TempDir("tilvar-storage") { fs.mountpoint(path().c_str()); }

    PortduinoMeshFS fs;
};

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
