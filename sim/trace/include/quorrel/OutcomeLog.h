// OutcomeLog: one JSON object per line for every transmission ("event": "tx") followed by one
// for each receiver in range ("event": "rx"), in the medium's decision order. Every line names
// the transmission by its run-wide frame number ("frame"); the tx line also says what the frame
// is (route, payload type, path, transport codes, packet hash, advert key and name, or why it
// is malformed), so a relay is recognisable as the same packet hash. Times are us of
// CLOCK_MONOTONIC, the clock stations and the ether share; figures have fixed precision, so
// the same run gives the same bytes.
//
// The level says which receptions are written: all of them, those a receiver could have heard
// (the SNR reaches the spreading factor's floor, whatever else then spoilt the frame; the far
// receivers below it are the bulk of a large world), or none. Every reception is counted
// whatever the level. Lines are formatted and written by a thread of the log's own, from
// copies handed over by decided(), so the medium's thread never waits for the disk.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorrel/Medium.h"

namespace quorrel {

struct MeshFrame;

class OutcomeLog final : public DecisionObserver {
  public:
    enum class Level : uint8_t { kAll, kHeard, kTx };
    struct Counts {
        uint64_t tx = 0;
        uint64_t rx = 0;          // receptions decided
        uint64_t rx_written = 0;  // of which written
        std::array<uint64_t, kOutcomeCount> rx_by_outcome{};
    };

    static std::unique_ptr<OutcomeLog> open(const std::string &path, Level level,
                                            std::string *error);
    // Writes to a stream the caller keeps open (tests).
    explicit OutcomeLog(FILE *stream, Level level = Level::kAll);
    ~OutcomeLog() override;

    void decided(const Decision &decision) override;
    // Returns once everything handed over so far is written and flushed.
    void flush();
    Counts counts() const;

    static bool parseLevel(const std::string &text, Level *level);
    static const char *levelName(Level level);
    static bool writes(Level level, const Transmission &tx, const Reception &reception);
    // `receivers`: how many were in range, written or not.
    static std::string txLine(const Transmission &tx, double tx_power_dbm, size_t receivers,
                              const MeshFrame &frame);
    static std::string rxLine(const Transmission &tx, const Reception &reception);

  private:
    OutcomeLog(FILE *file, bool owned, Level level);
    void writer();

    FILE *_file;
    bool _owned;
    Level _level;
    mutable std::mutex _mu;
    std::condition_variable _wake;  // the writer: work or stop
    std::condition_variable _idle;  // flush(): the writer caught up
    struct Entry {
        Decision decision;  // with only the receptions to write
        size_t receivers = 0;
    };
    std::vector<Entry> _pending;  // handed over, not yet written
    uint64_t _handed = 0, _written = 0;
    bool _stop = false;
    Counts _counts;
    std::thread _thread;
};

}  // namespace quorrel
