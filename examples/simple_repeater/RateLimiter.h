#pragma once

#include <cstdint>

// At most `maximum` calls per window of `secs` seconds; a window starts with the first
// call after the previous one ended. Refused calls count too, so a sender that keeps
// trying stays refused until the window is over.
class RateLimiter {
  public:
    RateLimiter(uint16_t maximum, uint32_t secs) : _secs(secs), _maximum(maximum) {}

    // now: wall-clock seconds.
    bool allow(uint32_t now) {
        // Elapsed time as an unsigned difference: stays right across the 32-bit wrap, and
        // a clock set back before the window's start begins a new window rather than
        // refusing everything until the clock catches up again.
        if (uint32_t(now - _start_timestamp) < _secs) {
            // Held at the top, so a long burst cannot wrap the count back to "allowed".
            if (_count < UINT16_MAX) _count++;
            return _count <= _maximum;
        }
        _start_timestamp = now;
        _count = 1;
        return true;
    }

  private:
    uint32_t _start_timestamp = 0;
    uint32_t _secs;
    uint16_t _maximum;
    uint16_t _count = 0;
};
