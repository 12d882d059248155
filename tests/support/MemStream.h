#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <Stream.h>

// A Stream over strings for tests and fuzz targets: reads `input` from `pos` on, collects
// what is written in `output`. Writes fail (return 0) once `output` holds `capacity` bytes,
// for the paths that must notice a full medium.
class MemStream : public Stream {
  public:
    explicit MemStream(std::string in = "") : input(std::move(in)) {}

    using Print::write;
    size_t write(uint8_t b) override {
        if (output.size() >= capacity) return 0;
        output.push_back(char(b));
        return 1;
    }
    int available() override { return int(input.size() - pos); }
    int read() override { return pos < input.size() ? uint8_t(input[pos++]) : -1; }
    int peek() override { return pos < input.size() ? uint8_t(input[pos]) : -1; }

    std::string input;
    size_t pos = 0;
    std::string output;
    size_t capacity = std::numeric_limits<size_t>::max();
};
