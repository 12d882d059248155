/*
 * Appends bytes to the buffer while room remains for the terminator, and reports how many fitted.
 */
#include "BufStream.h"

size_t BufStream::write(uint8_t b) {
    if (_pos + 1 >= _max_len) return 0;
    _buf[_pos++] = char(b);
    _buf[_pos] = 0;
    return 1;
}

size_t BufStream::write(const uint8_t *buf, size_t n) {
    size_t done = 0;
    while (done < n && write(buf[done]) == 1) done++;
    return done;
}
