// InterferenceModel: whether a frame survives the other frames that overlap it at one receiver.
// The medium gathers the overlapping frames at the end of the wanted frame and asks once; the
// model knows nothing of receivers, links or time beyond the frames it is given.
#pragma once

#include <cstdint>
#include <vector>

#include "quorrel/Medium.h"

namespace quorrel {

// One frame as a receiver sees it: its power there, its spreading factor and its time on air.
struct FrameAtReceiver {
    double power_dbm = 0;
    uint8_t sf = 7;
    uint64_t start_us = 0;
    uint64_t end_us = 0;
};

// The stretch of the preamble during which the receiver locks on a frame.
struct LockWindow {
    uint64_t start_us = 0;
    uint64_t end_us = 0;
};

struct InterferenceResult {
    bool lock_hit = false;       // a stronger frame of the same spreading factor took the lock
    bool sir_ok = true;          // the interference stayed within the isolation of every SF
    bool overpowered = false;    // one same-SF interferer beat the frame by the capture margin
    double interference_mw = 0;  // mean interfering power over the wanted frame
};

class InterferenceModel {
  public:
    virtual ~InterferenceModel() = default;
    virtual LockWindow lockWindow(const Transmission &tx) const = 0;
    // Whether `other` takes the lock of `wanted` (cheap; used as frames start).
    virtual bool hitsLock(const FrameAtReceiver &wanted, const LockWindow &lock,
                          const FrameAtReceiver &other) const = 0;
    // The verdict on `wanted` against every frame that overlapped it on its channel.
    virtual InterferenceResult evaluate(const FrameAtReceiver &wanted, const LockWindow &lock,
                                        const std::vector<FrameAtReceiver> &others) const = 0;
};

}  // namespace quorrel
