#pragma once

#include <cstddef>
#include <cstdint>

#include "Print.h"

// A Print that can also be read from: files, buffers and serial ports.
class Stream : public Print {
  public:
    // Virtual operations after Print's: available, read, peek.
    virtual int available() = 0;
    // The next byte, or -1 when none is at hand.
    virtual int read() = 0;
    virtual int peek() = 0;

    // Reads up to len bytes that the stream holds now and returns how many arrived. It never
    // waits for more: the node reads files and buffers this way, whose bytes are all at hand,
    // and polls the console with available() instead of blocking on it.
    size_t readBytes(uint8_t *buf, size_t len);
    size_t readBytes(char *buf, size_t len) {
        return readBytes(reinterpret_cast<uint8_t *>(buf), len);
    }
};
