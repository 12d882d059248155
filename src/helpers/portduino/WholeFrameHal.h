#pragma once

#include <ArduinoHal.h>

// The radio's board access for the simulated chip, which sees no chip-select line and treats
// each SPI transfer as one complete transaction: every command goes to the bus in one call.
class WholeFrameHal : public ArduinoHal {
  public:
    WholeFrameHal(SPIClass &spi, SPISettings settings) : ArduinoHal(spi, settings) {}

    void spiTransfer(uint8_t *out, size_t len, uint8_t *in) override;
    // Waits of 0 and 1 µs return at once; anything shorter than a scheduler tick is noise.
    void delayMicroseconds(unsigned long us) override;
    // The pin object's own wait: for BUSY it ends when the chip reports the fall.
    bool waitForPinLevel(uint32_t pin, uint32_t level, unsigned long timeout_ms) override;
};
