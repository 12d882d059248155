#include "WholeFrameHal.h"

#include <cstring>

void WholeFrameHal::spiTransfer(uint8_t *out, size_t len, uint8_t *in) {
    if (out != in) std::memmove(in, out, len);
    spi.transfer(in, len);
}

void WholeFrameHal::delayMicroseconds(unsigned long us) {
    if (us > 1) ArduinoHal::delayMicroseconds(us);
}
