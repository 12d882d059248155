// The chip model's view of the radio medium: what it tells the medium (radio state, frames it
// starts and abandons) and what the medium tells it back (signals on air at this receiver).
// The station link implements MediumPort over UDP; tests implement it with fakes.
#pragma once

#include <cstdint>

#include "kivra/air/AirEvents.h"

namespace kivra {

class MediumPort {
  public:
    virtual ~MediumPort() = default;
    virtual void reportRadio(const RadioReport &report) = 0;
    virtual void transmitStart(const TxFrame &frame) = 0;
    // The transmission seq stopped before its end (standby, timeout, reset) at at_us.
    virtual void transmitAbort(uint32_t seq, uint64_t at_us) = 0;
};

// A port that goes nowhere: a chip without a station.
class NullMediumPort final : public MediumPort {
  public:
    void reportRadio(const RadioReport &) override {}
    void transmitStart(const TxFrame &) override {}
    void transmitAbort(uint32_t, uint64_t) override {}
};

class PinSink {
  public:
    virtual ~PinSink() = default;
    virtual void pinChanged(int pin, int level) = 0;
};

}  // namespace kivra
