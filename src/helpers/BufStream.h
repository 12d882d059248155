#pragma once

#include <cstddef>
#include <cstdint>

#include <Stream.h>

// A write-only Stream into a caller's character buffer, kept NUL-terminated; bytes that do
// not fit are dropped. Lets text exporters write to a reply buffer and to a file alike.
class BufStream : public Stream {
  public:
    BufStream(char *buf, size_t max_len) : _buf(buf), _max_len(max_len), _pos(0) {
        if (_max_len != 0) _buf[0] = 0;
    }

    using Print::write;
    size_t write(uint8_t b) override;
    size_t write(const uint8_t *buf, size_t n) override;
    void flush() override {}
    int available() override { return 0; }
    int read() override { return -1; }
    int peek() override { return -1; }

    size_t length() const { return _pos; }

  private:
    char *_buf;
    size_t _max_len;
    size_t _pos;
};
