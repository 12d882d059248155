/*
 * Collects bytes until len or the first negative read(), so the count may fall short.
 */
#include "Stream.h"

size_t Stream::readBytes(uint8_t *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        int c = read();
        if (c < 0) break;
        buf[got++] = uint8_t(c);
    }
    return got;
}
