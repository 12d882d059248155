#pragma once

#include "HardwareSerial.h"

// The core's own `Serial`: every byte goes to standard output through stdio; nothing is ever
// read. Platform log lines and driver messages are written through it.
class StdoutSerial : public HardwareSerial {
  public:
    using Print::write;
    size_t write(uint8_t b) override;
    size_t write(const uint8_t *buf, size_t n) override;
    void flush() override;
    int available() override { return 0; }
    int read() override { return -1; }
    int peek() override { return -1; }
    void begin(unsigned long) override {}
    void begin(unsigned long, uint16_t) override {}
    void end() override {}
};
