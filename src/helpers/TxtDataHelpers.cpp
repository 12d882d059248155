#include "TxtDataHelpers.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

void StrHelper::strncpy(char *dest, const char *src, size_t size) {
    if (size == 0) return;
    size_t i = 0;
    for (; i + 1 < size && src[i] != 0; i++) dest[i] = src[i];
    dest[i] = 0;
}

bool StrHelper::isBlank(const char *text) {
    for (; *text; text++) {
        if (*text != ' ') return false;
    }
    return true;
}

const char *StrHelper::ftoa(float f) {
    static char buf[16];
    if (f == 0.0f) return std::strcpy(buf, "0.0");

    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    int e = int((bits >> 23) & 0xFF) - 127;
    uint32_t m = (bits & 0x7FFFFF) | 0x800000;
    // Out of the range a 32-bit integer part and a 24-bit fraction can hold; this also
    // covers NaN, the infinities and subnormals.
    if (e > 30 || e < -23) return std::strcpy(buf, "0");

    uint32_t int_part, frac;
    if (e >= 23) {
        int_part = m << (e - 23);
        frac = 0;
    } else if (e >= 0) {
        int_part = m >> (23 - e);
        frac = (m << (e + 1)) & 0xFFFFFF;
    } else {
        int_part = 0;
        frac = m >> (-e - 1);
    }

    // Worst case is 15 characters: a 6-digit integer part leaves 7 fraction bits.
    int n =
        std::snprintf(buf, sizeof(buf), "%s%lu.", (bits >> 31) ? "-" : "", (unsigned long)int_part);
    if (frac == 0) {
        buf[n++] = '0';
    } else {
        for (int i = 0; i < 7 && n < int(sizeof(buf)) - 1; i++) {
            frac *= 10;
            buf[n++] = char('0' + (frac >> 24));
            frac &= 0xFFFFFF;
        }
        while (buf[n - 1] == '0' && buf[n - 2] != '.') n--;
    }
    buf[n] = 0;
    return buf;
}

const char *StrHelper::ftoa3(float f) {
    static char buf[16];
    if (std::isnan(f)) return std::strcpy(buf, "nan");
    double scaled = double(f) * 1000.0 + (f < 0 ? -0.5 : 0.5);
    // A larger value would not fit the integer, nor the buffer; report it rather than
    // print a wrapped number.
    if (!(std::fabs(scaled) < 2147483647.0)) return std::strcpy(buf, std::isinf(f) ? "inf" : "ovf");
    long m = long(scaled);
    long whole = m / 1000;
    long rem = m % 1000;
    char tmp[32];  // the value range keeps this within 12 characters
    std::snprintf(tmp, sizeof(tmp), "%s%ld.%03ld", f < 0 ? "-" : "", whole < 0 ? -whole : whole,
                  rem < 0 ? -rem : rem);
    StrHelper::strncpy(buf, tmp, sizeof(buf));
    size_t n = std::strlen(buf);
    while (n > 0 && buf[n - 1] == '0') buf[--n] = 0;
    if (n > 0 && buf[n - 1] == '.') buf[--n] = 0;
    return buf;
}
