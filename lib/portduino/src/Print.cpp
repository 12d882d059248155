/*
 * Formats text, integers, floating-point values and Printable objects, and passes the result to
 * the virtual write() calls. Integers meet in printUnsigned(), signed ones by way of
 * printSigned(); text goes through the buffer write, which a derived class may override to avoid
 * the byte loop. The returned counts are what write() accepted, so they can be smaller than the
 * text when the output refuses bytes.
 */
#include "Print.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Printable.h"

size_t Print::write(const uint8_t *buf, size_t n) {
    size_t done = 0;
    while (done < n && write(buf[done]) == 1) done++;
    return done;
}

size_t Print::write(const char *text) {
    // Null prints nothing and counts as 0.
    if (text == nullptr) return 0;
    return write(text, std::strlen(text));
}

size_t Print::print(const char *text) {
    return write(text);
}
size_t Print::print(char c) {
    return write(uint8_t(c));
}

// Builds the digits from the last to the first, moving p back from the end of the buffer. For 254
// in base 16, 254 % 16 = 14 gives 'E', then 15 gives 'F', so p points to "FE".
size_t Print::printUnsigned(unsigned long long n, int base) {
    if (base == 0) return write(uint8_t(n));
    // Base 0 has been handled above; other bases outside 2..36, such as 1 or 40, fall back to
    // decimal.
    if (base < 2 || base > 36) base = DEC;
    char digits[65];  // 64 binary digits of the widest type, plus the terminator
    char *p = digits + sizeof(digits) - 1;
    *p = '\0';
    // The body runs once even for 0, which therefore prints "0" and not an empty text.
    do {
        unsigned d = unsigned(n % unsigned(base));
        *--p = char(d < 10 ? '0' + d : 'A' + d - 10);
        n /= unsigned(base);
    } while (n != 0);
    return write(p);
}

// Takes the value twice: n carries the sign for decimal, as_unsigned the bit pattern in the
// argument's own width for other bases.
size_t Print::printSigned(long long n, unsigned long long as_unsigned, int base) {
    if (base == DEC && n < 0) {
        size_t sign = write(uint8_t('-'));
        // Negating in unsigned arithmetic keeps the most negative value representable.
        return sign + printUnsigned(0ull - static_cast<unsigned long long>(n), DEC);
    }
    return printUnsigned(as_unsigned, base);
}

size_t Print::print(unsigned char n, int base) {
    return printUnsigned(n, base);
}
size_t Print::print(int n, int base) {
    // The cast to unsigned int comes before the widening, so with a 32-bit int, -1 in HEX prints 8
    // F digits rather than 16.
    return printSigned(n, static_cast<unsigned int>(n), base);
}
size_t Print::print(unsigned int n, int base) {
    return printUnsigned(n, base);
}
size_t Print::print(long n, int base) {
    return printSigned(n, static_cast<unsigned long>(n), base);
}
size_t Print::print(unsigned long n, int base) {
    return printUnsigned(n, base);
}
size_t Print::print(long long n, int base) {
    return printSigned(n, static_cast<unsigned long long>(n), base);
}
size_t Print::print(unsigned long long n, int base) {
    return printUnsigned(n, base);
}

size_t Print::print(double x, int digits) {
    if (digits < 0) digits = 0;
    if (digits > 17) digits = 17;
    // The largest double needs 309 integer digits; sign, point and 17 decimals fit beside.
    char buf[340];
    // An out-of-range digit count is clamped above, which keeps the longest result within buf: a
    // sign, 309 digits, the point, 17 decimals and the terminator make 329 bytes.
    std::snprintf(buf, sizeof(buf), "%.*f", digits, x);
    return write(buf);
}

size_t Print::print(const Printable &p) {
    // The object does the formatting and calls back into this Print, so its count is returned
    // unchanged.
    return p.printTo(*this);
}

size_t Print::println() {
    return write("\r\n");
}
size_t Print::println(const char *text) {
    return print(text) + println();
}
size_t Print::println(char c) {
    return print(c) + println();
}
size_t Print::println(unsigned char n, int base) {
    return print(n, base) + println();
}
size_t Print::println(int n, int base) {
    return print(n, base) + println();
}
size_t Print::println(unsigned int n, int base) {
    return print(n, base) + println();
}
size_t Print::println(long n, int base) {
    return print(n, base) + println();
}
size_t Print::println(unsigned long n, int base) {
    return print(n, base) + println();
}
size_t Print::println(long long n, int base) {
    return print(n, base) + println();
}
size_t Print::println(unsigned long long n, int base) {
    return print(n, base) + println();
}
size_t Print::println(double x, int digits) {
    return print(x, digits) + println();
}
size_t Print::println(const Printable &p) {
    return print(p) + println();
}

size_t Print::printf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    size_t n = vprintf(fmt, args);
    va_end(args);
    return n;
}

size_t Print::vprintf(const char *fmt, va_list args) {
    char buf[PRINTF_BUFFER_BYTES];
    int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
    if (n <= 0) return 0;
    // vsnprintf returns the full length even when it cut the text: for 300 characters n is 300,
    // but only the 255 in buf are written.
    size_t len = size_t(n) < sizeof(buf) ? size_t(n) : sizeof(buf) - 1;
    return write(buf, len);
}
