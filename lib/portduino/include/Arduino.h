#pragma once

// The Arduino API as this platform provides it: pin constants, time, pseudo-random numbers,
// GPIO calls, text output and the core's `Serial`. Implementations are in the `portduino`
// library; this header has no operating-system dependence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HardwareSerial.h"
#include "Print.h"
#include "Printable.h"
#include "Stream.h"
#include "StdoutSerial.h"

using pin_size_t = uint8_t;

enum PinStatus { LOW = 0, HIGH = 1, CHANGE = 2, FALLING = 3, RISING = 4 };
enum PinMode { INPUT = 0, OUTPUT = 1, INPUT_PULLUP = 2, INPUT_PULLDOWN = 3 };
enum BitOrder { LSBFIRST = 0, MSBFIRST = 1 };

using voidFuncPtr = void (*)();

// Milliseconds and microseconds since the first call of either.
unsigned long millis();
unsigned long micros();
// Polls the bound pins once (so edge handlers run), then sleeps.
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
// Lets other work run while the caller waits; on this platform it polls the pins.
void yield();

// min + rand() % (max - min), or min when max <= min.
long random(long min, long max);
long random(long max);
void randomSeed(unsigned long seed);

void pinMode(pin_size_t pin, PinMode mode);
void digitalWrite(pin_size_t pin, PinStatus status);
PinStatus digitalRead(pin_size_t pin);
inline pin_size_t digitalPinToInterrupt(pin_size_t pin) {
    return pin;
}
// mode is RISING, FALLING or CHANGE; the handler runs from the pin polling.
void attachInterrupt(pin_size_t interrupt_num, voidFuncPtr handler, PinStatus mode);
void detachInterrupt(pin_size_t interrupt_num);

// Platform log lines: formatted like Print::printf (cut at 255 characters) and written to
// `Serial` followed by "\n".
void log_e(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_i(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

extern StdoutSerial Serial;
