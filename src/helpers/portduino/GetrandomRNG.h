#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "Tilvar.h"

// Randomness from the operating system, for new identity keys; the everyday fast generator is
// seeded from the radio instead. It never reports failure: it returns only with every byte
// filled, and ends the process when the system has no random source at all.
class GetrandomRNG : public mesh::RNG {
  public:
    void random(uint8_t *dest, size_t size) override;

  protected:
    // One request to the system: bytes filled (possibly fewer than asked), or -1 with errno.
    virtual ssize_t systemRandom(uint8_t *dest, size_t size);
    // Fallback when the system call itself is unusable; same contract.
    virtual ssize_t deviceRandom(uint8_t *dest, size_t size);
};
