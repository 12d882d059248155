#pragma once

#include <Arduino.h>

#include "Tilvar.h"

// The mesh's millisecond clock over the platform's millis().
class ArduinoMillis : public mesh::MillisecondClock {
  public:
    unsigned long long getMillis() override { return millis(); }
};

// Fast, non-cryptographic randomness for delays, tags and filler bytes. Identity keys
// come from the operating system's generator instead.
class StdRNG : public mesh::RNG {
  public:
    void begin(long long seed) { randomSeed(seed); }
    void random(uint8_t *dest, size_t size) override {
        for (size_t i = 0; i < size; i++) dest[i] = uint8_t(::random(0, 256));
    }
};
