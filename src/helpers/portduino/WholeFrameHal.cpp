/*
 * Each transfer runs in place: the outgoing bytes are first moved into the caller's receive
 * buffer, which the reply then overwrites; `out` keeps its contents unless both are the same.
 */
#include "WholeFrameHal.h"

#include <cstring>

#include <GPIOPin.h>

void WholeFrameHal::spiTransfer(uint8_t *out, size_t len, uint8_t *in) {
    if (out != in) std::memmove(in, out, len);
    spi.transfer(in, len);
}

void WholeFrameHal::delayMicroseconds(unsigned long us) {
    if (us > 1) ArduinoHal::delayMicroseconds(us);
}

bool WholeFrameHal::waitForPinLevel(uint32_t pin, uint32_t level, unsigned long timeout_ms) {
    return gpioWaitForLevel(pin_size_t(pin), PinStatus(level), uint32_t(timeout_ms));
}
