/*
 * Routes the Arduino bus calls to the chip SpiAccess::install last set, looked up again on each
 * call, so a chip may be installed or removed between calls.
 */
#include <SPI.h>

#include <cstring>

namespace {

// The bus with no device on it: every byte clocked back is zero.
class EmptyBus : public SPIChip {
  public:
    int transfer(const uint8_t *, uint8_t *in, size_t len, bool) override {
        // A null in means the caller wants no reply bytes.
        if (in != nullptr) std::memset(in, 0, len);
        return 0;
    }
};

EmptyBus empty_bus;

}  // namespace

SPIClass SPI;

SPIChip &SPIClass::chip() {
    // Null stands for no device; the fallback spares the methods below a check.
    return _chip != nullptr ? *_chip : empty_bus;
}

void SPIClass::beginTransaction(const SPISettings &settings) {
    chip().beginTransaction(settings.clock_hz);
}

void SPIClass::endTransaction() {
    chip().endTransaction();
}

uint8_t SPIClass::transfer(uint8_t data) {
    uint8_t in = 0;
    chip().transfer(&data, &in, 1, true);
    return in;
}

void SPIClass::transfer(void *buf, size_t len) {
    // One buffer serves both directions, so the reply overwrites what was sent.
    chip().transfer(static_cast<const uint8_t *>(buf), static_cast<uint8_t *>(buf), len, true);
}

void SPIClass::transfer(const void *out, void *in, size_t len) {
    chip().transfer(static_cast<const uint8_t *>(out), static_cast<uint8_t *>(in), len, true);
}

void SpiAccess::install(SPIClass &spi, SPIChip *chip) {
    spi._chip = chip;
}
