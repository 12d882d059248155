// What a station and the medium tell each other about the air: the radio's state, the frames
// it starts, and the signals that reach it. The wire protocol carries these as they are.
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

}  // namespace kivra
