/*
 * Writes serial output to stdout; a returned count below the request means stdio failed.
 */
#include <cstdio>

#include <Arduino.h>

StdoutSerial Serial;

size_t StdoutSerial::write(uint8_t b) {
    return std::fputc(b, stdout) == EOF ? 0 : 1;
}

size_t StdoutSerial::write(const uint8_t *buf, size_t n) {
    return std::fwrite(buf, 1, n, stdout);
}

void StdoutSerial::flush() {
    std::fflush(stdout);
}
