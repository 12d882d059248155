// The chip model's view of the radio medium: what it tells the medium (radio state, frames it
// starts and abandons) and what the medium tells it back (signals on air at this receiver).
// The station link implements MediumPort over UDP; tests implement it with fakes.
#pragma once

#include <cstdint>

#include "kivra/FrameBytes.h"
#include "kivra/air/AirConfig.h"

namespace kivra {

struct RadioReport {
    AirMode mode = AirMode::kIdle;
    AirConfig cfg;
    int8_t tx_power_dbm = 0;
    // When the radio entered this state, on the chip's clock (0: not known). Not part of the
    // state: two reports that differ only here are the same.
    uint64_t at_us = 0;

    bool operator==(const RadioReport &o) const {
        return mode == o.mode && cfg == o.cfg && tx_power_dbm == o.tx_power_dbm;
    }
};

// A frame this chip puts on the air; start_us is the first preamble chip (BUSY fall after SetTx).
struct TxFrame {
    uint32_t seq = 0;
    AirConfig cfg;
    int8_t tx_power_dbm = 0;
    uint64_t start_us = 0;
    uint64_t airtime_us = 0;
    FrameBytes payload;
};

// A frame on air at this receiver, from the first preamble chip to the end.
struct Signal {
    uint64_t id = 0;
    uint64_t start_us = 0;
    uint64_t end_us = 0;
    double rssi_dbm = 0;
    double snr_db = 0;
    bool decodable =
        false;  // the medium's verdict at the start: receivable if the chip is listening
    // The medium decides the frame's fate at its end and says so with a verdict
    // (Sx1262Model::signalVerdict); the chip holds RxDone until then.
    bool verdict_follows = false;
    Spoil spoil = Spoil::kNone;
    AirConfig cfg;
    FrameBytes payload;
};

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
