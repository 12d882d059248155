#pragma once

#include <cstddef>
#include <cstdint>

// A fixed-capacity byte queue, so the console never allocates after start-up and outside
// input cannot grow the process without bound. Not thread-safe: callers hold their own lock.
template <size_t N>
class ByteRing {
  public:
    static constexpr size_t CAPACITY = N;

    size_t size() const { return _count; }
    size_t space() const { return N - _count; }
    bool empty() const { return _count == 0; }

    // Appends as many bytes as fit and returns how many did.
    size_t push(const uint8_t *bytes, size_t n) {
        size_t taken = 0;
        while (taken < n && _count < N) {
            _buf[(_head + _count) % N] = bytes[taken++];
            _count++;
        }
        return taken;
    }
    bool push(uint8_t b) { return push(&b, 1) == 1; }

    // The oldest byte, or -1 when empty.
    int front() const { return _count == 0 ? -1 : _buf[_head]; }
    int pop() {
        if (_count == 0) return -1;
        uint8_t b = _buf[_head];
        _head = (_head + 1) % N;
        _count--;
        return b;
    }
    void clear() {
        _head = 0;
        _count = 0;
    }

  private:
    uint8_t _buf[N];
    size_t _head = 0;
    size_t _count = 0;
};
