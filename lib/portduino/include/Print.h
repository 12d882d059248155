#pragma once

// Text and byte output of the Arduino API. Everything that prints (the console port, files,
// buffers) derives from Print and supplies write(byte); the rest is formatting on top of it.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr int BIN = 2;
constexpr int OCT = 8;
constexpr int DEC = 10;
constexpr int HEX = 16;

class Printable;

class Print {
  public:
    // Virtual operations in the order derived ports rely on: write(byte), write(bytes, n),
    // availableForWrite, flush.
    virtual size_t write(uint8_t b) = 0;
    // Default: byte by byte until one is refused; returns the number accepted.
    virtual size_t write(const uint8_t *buf, size_t n);
    virtual int availableForWrite() { return 0; }
    virtual void flush() {}

    size_t write(const char *text);
    size_t write(const char *buf, size_t n) {
        return write(reinterpret_cast<const uint8_t *>(buf), n);
    }

    size_t print(const char *text);
    size_t print(char c);
    // Integers in base 2..36; base 0 writes the low byte as it is. A minus sign is shown in
    // base 10 only; other bases show the two's complement of the argument's own width.
    size_t print(unsigned char n, int base = DEC);
    size_t print(int n, int base = DEC);
    size_t print(unsigned int n, int base = DEC);
    size_t print(long n, int base = DEC);
    size_t print(unsigned long n, int base = DEC);
    size_t print(long long n, int base = DEC);
    size_t print(unsigned long long n, int base = DEC);
    // Fixed-point with `digits` decimals (0..17), rounded; "nan" and "inf" as such.
    size_t print(double x, int digits = 2);
    size_t print(const Printable &p);

    size_t println();
    size_t println(const char *text);
    size_t println(char c);
    size_t println(unsigned char n, int base = DEC);
    size_t println(int n, int base = DEC);
    size_t println(unsigned int n, int base = DEC);
    size_t println(long n, int base = DEC);
    size_t println(unsigned long n, int base = DEC);
    size_t println(long long n, int base = DEC);
    size_t println(unsigned long long n, int base = DEC);
    size_t println(double x, int digits = 2);
    size_t println(const Printable &p);

    // Formats into a 256-byte buffer, so output beyond 255 characters is cut. Returns the
    // number of characters written.
    size_t printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    size_t vprintf(const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

    static constexpr size_t PRINTF_BUFFER_BYTES = 256;

  private:
    size_t printUnsigned(unsigned long long n, int base);
    size_t printSigned(long long n, unsigned long long as_unsigned, int base);
};
