#include <CayenneLPP.h>

#include <cmath>

CayenneLPP::CayenneLPP(size_t size) : _max_size(size < MAX_BUFFER_BYTES ? size : MAX_BUFFER_BYTES) {
    for (uint8_t &b : _buffer) b = 0;
}

uint8_t CayenneLPP::addVoltage(uint8_t channel, float volts) {
    return addRecord(channel, LPP_VOLTAGE, volts, 100.0, 2, false);
}

uint8_t CayenneLPP::addTemperature(uint8_t channel, float celsius) {
    return addRecord(channel, LPP_TEMPERATURE, celsius, 10.0, 2, true);
}

uint8_t CayenneLPP::addRecord(uint8_t channel, uint8_t type, float value, double steps_per_unit,
                              uint8_t value_bytes, bool is_signed) {
    if (size_t(_cursor) + 2 + value_bytes > _max_size) return 0;

    // Scaled in double and rounded: 4.2f is 4.19999981 in binary, and truncating
    // 419.99998 would report 4.19 V.
    double scaled = std::round(double(value) * steps_per_unit);
    // Also rejects NaN; converting an out-of-range double to an integer is undefined.
    const double span = std::ldexp(1.0, 8 * value_bytes);
    const double lo = is_signed ? -span / 2 : 0.0;
    const double hi = is_signed ? span / 2 - 1 : span - 1;
    if (!(scaled >= lo && scaled <= hi)) return 0;

    // Two's complement of a negative value, in value_bytes bytes.
    uint32_t raw = uint32_t(int64_t(scaled)) & uint32_t(span - 1);
    _buffer[_cursor++] = channel;
    _buffer[_cursor++] = type;
    for (int shift = 8 * (value_bytes - 1); shift >= 0; shift -= 8) {
        _buffer[_cursor++] = uint8_t(raw >> shift);
    }
    return _cursor;
}
