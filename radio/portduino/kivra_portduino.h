#pragma once

// The host side of the simulated radio: joins the ether, opens the simulated SX1262 of
// libkivra-sx1262, puts it behind the core's SPI bus and binds its four lines as GPIO pins.
// The driver then talks to it exactly as to a real chip.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <GPIOPin.h>
#include <SPI.h>

#include "PinLevel.h"

// Runs from the board's portduinoSetup(), before setup(). Ends the process with status 1
// (after one line on standard error) when the ether or the chip cannot be opened.
void native_radio_backend_init();

// The variable's value through atoi when it is set and not empty, else fallback.
int envInt(const char *name, int fallback);

// The library's pin callback: BUSY (code 2) and DIO1 (code 1) levels; may run on a thread of
// the library.
void onPin(void *ctx, int pin, int level);

// The SPI device: each transfer is one whole transaction with the simulated chip.
class SimChip : public SPIChip {
  public:
    SimChip();
    int transfer(const uint8_t *out, uint8_t *in, size_t len, bool deassertCS) override;

  private:
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
};

// Chip select: every transfer is already a whole frame, so writes are only recorded.
class NssPin : public GPIOPin {
  public:
    explicit NssPin(pin_size_t number);
};

// NRESET: a rising edge resets the simulated chip.
class ResetPin : public GPIOPin {
  public:
    explicit ResetPin(pin_size_t number);
    void writePin(PinStatus status) override;

  private:
    PinStatus level_ = HIGH;
};

// A chip output whose level the library reports into a PinLevel. Waiting for a level blocks
// until the report arrives rather than sampling.
class LevelPin : public GPIOPin {
  public:
    LevelPin(pin_size_t number, const char *name, PinLevel *level);
    bool waitForLevel(PinStatus level, uint32_t timeout_ms) override;

  protected:
    PinStatus readPinHardware() override;

  private:
    PinLevel *level_;
};

// DIO1: every rise the library reported becomes one LOW-to-HIGH edge at the next samples,
// even when the pulse ended between two of them.
class Dio1Pin : public GPIOPin {
  public:
    explicit Dio1Pin(pin_size_t number);

  protected:
    PinStatus readPinHardware() override;

  private:
    unsigned seen_ = 0;
    PinStatus last_ = LOW;
};
