#pragma once

#include <cstddef>
#include <cstdint>

// Cayenne LPP payload builder: a plain concatenation of records, each a channel byte, a
// type byte and the value as a big-endian integer in the type's resolution. The buffer is
// part of the object, so building a payload never allocates.
class CayenneLPP {
  public:
    static constexpr uint8_t LPP_TEMPERATURE = 103;  // 2 bytes, 0.1 degC, signed
    static constexpr uint8_t LPP_VOLTAGE = 116;      // 2 bytes, 0.01 V, unsigned

    // The largest payload one LoRa frame could carry; bigger sizes are cut to it.
    static constexpr size_t MAX_BUFFER_BYTES = 255;

    explicit CayenneLPP(size_t size);

    void reset() { _cursor = 0; }
    uint8_t getSize() const { return _cursor; }
    const uint8_t *getBuffer() const { return _buffer; }
    size_t getMaxSize() const { return _max_size; }

    // Each returns the payload size after the record, or 0 when the record was not added:
    // it would not fit, or the value is not a number or outside what the type can hold.
    // Values are rounded to the nearest step of the resolution.
    uint8_t addVoltage(uint8_t channel, float volts);
    uint8_t addTemperature(uint8_t channel, float celsius);

  private:
    uint8_t addRecord(uint8_t channel, uint8_t type, float value, double steps_per_unit,
                      uint8_t value_bytes, bool is_signed);

    uint8_t _buffer[MAX_BUFFER_BYTES];
    size_t _max_size;
    uint8_t _cursor = 0;
};
