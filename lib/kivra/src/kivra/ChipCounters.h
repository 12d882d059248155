// ChipCounters: what became of every signal the medium announced to one chip, and how quickly
// the chip was listening again after its own transmissions. Kept by Sx1262Model; printed by the
// station's counter dump (KIVRA_COUNTERS) and read by tests.
//
// Every announced decodable signal ends in exactly one of: not considered yet (still on air),
// a refused lock (by reason), a lock. Every lock ends in exactly one of: RxDone (intact or CRC
// error), HeaderErr, dropped without an interrupt (by reason), or still in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivra {

struct ChipCounters {
    // Signals from the medium.
    uint64_t announced = 0;            // FRAME datagrams (signalStart)
    uint64_t announced_decodable = 0;  // of which the medium said could be received
    uint64_t verdicts = 0;             // FRAME_END datagrams for a signal still known
    uint64_t verdicts_unknown = 0;     // FRAME_END for a signal the chip no longer (or never) had

    // The lock decision at the end of each decodable preamble.
    uint64_t locks = 0;
    uint64_t lock_refused_spoiled = 0;  // the medium had spoiled it silently by then
    uint64_t lock_refused_not_rx = 0;   // not in RX (TX, FS, standby, sleep, CAD) or not armed
    uint64_t lock_refused_busy = 0;     // already receiving another frame
    uint64_t lock_refused_late = 0;     // RX entered after the last lockable preamble symbol
    uint64_t lock_refused_other = 0;    // packet type not LoRa

    // The fate of each lock.
    uint64_t rx_done = 0;               // RxDone, intact
    uint64_t rx_done_crc = 0;           // RxDone with CrcErr
    uint64_t header_errors = 0;         // HeaderErr
    uint64_t dropped_silent = 0;        // the medium spoiled it silently after the lock
    uint64_t dropped_verdict_late = 0;  // no verdict within the verdict wait after end of air
    uint64_t dropped_by_host = 0;       // a command left RX (standby, SetRx, SetTx...) meanwhile
    uint64_t dropped_vanished = 0;      // the signal was no longer known at header or end time

    // RxDone raised while the previous RxDone was still latched (the host had not read it).
    uint64_t rx_done_unread = 0;

    // Transmissions and the way back to receive.
    uint64_t tx_done = 0;
    uint64_t tx_aborted = 0;
    uint64_t turnarounds = 0;        // TxDone followed by listening again
    uint64_t turnaround_sum_us = 0;  // TxDone -> RX armed (BUSY fell after SetRx)
    uint64_t turnaround_max_us = 0;
    uint64_t host_rearm_sum_us = 0;  // TxDone -> the host's SetRx
    uint64_t host_rearm_max_us = 0;
    // TxDone -> RX armed, by bound: at most 0.5, 1, 2, 5, 10 ms, and more.
    static constexpr uint64_t kTurnaroundBoundsUs[] = {500, 1000, 2000, 5000, 10000};
    uint64_t turnaround_hist[6] = {};

    void addTurnaround(uint64_t us);

    // The counters as one JSON object, written into buf (NUL-terminated, cut to capacity);
    // returns the full length. kJsonMax always suffices.
    static constexpr size_t kJsonMax = 2048;
    size_t json(char *buf, size_t capacity) const;
    std::string json() const;
};

}  // namespace kivra
