#pragma once

#include <cstddef>
#include <cstdint>

#include <Arduino.h>

constexpr uint8_t SPI_MODE0 = 0;
constexpr uint8_t SPI_MODE1 = 1;
constexpr uint8_t SPI_MODE2 = 2;
constexpr uint8_t SPI_MODE3 = 3;

class SPISettings {
  public:
    SPISettings() = default;
    SPISettings(uint32_t clock_hz, BitOrder bit_order, uint8_t data_mode)
        : clock_hz(clock_hz), bit_order(bit_order), data_mode(data_mode) {}

    uint32_t clock_hz = 4000000;
    BitOrder bit_order = MSBFIRST;
    uint8_t data_mode = SPI_MODE0;
};

// The device at the far end of the SPI bus. One transfer() call is one complete transaction
// when deassertCS is true: chip select falls before the first byte and rises after the last.
class SPIChip {
  public:
    virtual ~SPIChip() = default;
    // Sends len bytes from out (zeros when out is null) and stores the bytes clocked back in
    // in (discarded when in is null); out and in may be the same buffer. Returns 0.
    virtual int transfer(const uint8_t *out, uint8_t *in, size_t len, bool deassertCS) = 0;
    virtual bool isSimulated() { return true; }
    virtual void beginTransaction(uint32_t clock_hz) { (void)clock_hz; }
    virtual void endTransaction() {}
};

// The bus object. Until a back end installs a chip, transfers go to a chip that answers
// zeros, so a driver without a device sees "nothing there" instead of crashing.
class SPIClass {
  public:
    constexpr SPIClass() = default;

    void begin() {}
    void end() {}
    void beginTransaction(const SPISettings &settings);
    void endTransaction();

    uint8_t transfer(uint8_t data);
    // In place: buf is sent and replaced by the reply.
    void transfer(void *buf, size_t len);
    void transfer(const void *out, void *in, size_t len);

    // The installed device, or the empty bus.
    SPIChip &chip();

  private:
    friend class SpiAccess;
    SPIChip *_chip = nullptr;
};

// Replaces the device behind an SPI bus; the chip is not owned. Null restores the empty bus.
class SpiAccess {
  public:
    static void install(SPIClass &spi, SPIChip *chip);
};

extern SPIClass SPI;
