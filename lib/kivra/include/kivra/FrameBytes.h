// FrameBytes: the bytes of one LoRa frame (at most 255, what the chip's length byte can say),
// held inline, so that frames can be decoded, copied and queued without touching the heap.
// It reads and converts like the std::vector<uint8_t> that code around the chip uses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace kivra {

class FrameBytes {
  public:
    static constexpr size_t kCapacity = 255;

    using value_type = uint8_t;
    using size_type = size_t;
    using iterator = uint8_t *;
    using const_iterator = const uint8_t *;

    FrameBytes() = default;
    FrameBytes(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    // NOLINTNEXTLINE(google-explicit-constructor): stands in for a vector.
    FrameBytes(const std::vector<uint8_t> &bytes) { assign(bytes.begin(), bytes.end()); }
    FrameBytes(size_t n, uint8_t value) { assign(n, value); }

    FrameBytes(const FrameBytes &o) : _size(o._size) {
        std::copy(o.begin(), o.end(), _bytes.begin());
    }
    FrameBytes &operator=(const FrameBytes &o) {
        _size = o._size;
        std::copy(o.begin(), o.end(), _bytes.begin());
        return *this;
    }

    // NOLINTNEXTLINE(google-explicit-constructor): stands in for a vector.
    operator std::vector<uint8_t>() const { return {begin(), end()}; }

    // Beyond the capacity the rest is cut off: no frame is that long.
    // Not for two integers: assign(10, 1) is a count and a value, as for a vector.
    template <typename It, typename = std::enable_if_t<!std::is_integral_v<It>>>
    void assign(It first, It last) {
        _size = 0;
        for (; first != last && _size < kCapacity; ++first) _bytes[_size++] = *first;
    }
    void assign(size_t n, uint8_t value) {
        _size = std::min(n, kCapacity);
        std::fill_n(_bytes.begin(), _size, value);
    }
    void assign(const uint8_t *data, size_t n) { assign(data, data + n); }
    void resize(size_t n, uint8_t value = 0) {
        n = std::min(n, kCapacity);
        if (n > _size) std::fill(_bytes.begin() + _size, _bytes.begin() + n, value);
        _size = n;
    }
    void push_back(uint8_t b) {
        if (_size < kCapacity) _bytes[_size++] = b;
    }
    void clear() { _size = 0; }

    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    static constexpr size_t capacity() { return kCapacity; }
    uint8_t *data() { return _bytes.data(); }
    const uint8_t *data() const { return _bytes.data(); }
    uint8_t &operator[](size_t i) { return _bytes[i]; }
    const uint8_t &operator[](size_t i) const { return _bytes[i]; }
    iterator begin() { return _bytes.data(); }
    iterator end() { return _bytes.data() + _size; }
    const_iterator begin() const { return _bytes.data(); }
    const_iterator end() const { return _bytes.data() + _size; }

    friend bool operator==(const FrameBytes &a, const FrameBytes &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const FrameBytes &a, const std::vector<uint8_t> &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    // Only the first _size bytes are ever written or read: the rest stays untouched memory.
    std::array<uint8_t, kCapacity> _bytes;
    uint8_t _size = 0;
};

}  // namespace kivra
