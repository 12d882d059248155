#pragma once

#include <cstdint>

#include "Stream.h"

// The Arduino code of the 8 data bits, no parity, 1 stop bit frame format.
constexpr uint16_t SERIAL_8N1 = 0x413;

// Base of every serial port. Virtual operations after Stream's: begin(baud),
// begin(baud, config), end, the boolean test.
class HardwareSerial : public Stream {
  public:
    virtual void begin(unsigned long baud) = 0;
    virtual void begin(unsigned long baud, uint16_t config) = 0;
    virtual void end() = 0;
    virtual explicit operator bool() { return true; }
};
