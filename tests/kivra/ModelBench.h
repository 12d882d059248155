// ModelBench: a bare Sx1262Model on a clock the test moves, with a recording medium port and
// pin log, driven through ChipCommands.
#pragma once

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "ChipCommands.h"
#include "kivra/Sx1262Model.h"

namespace kivra::test {

struct RecordingPort final : MediumPort {
    std::vector<RadioReport> reports;
    std::vector<TxFrame> frames;
    std::vector<std::pair<uint32_t, uint64_t>> aborts;
    void reportRadio(const RadioReport &r) override { reports.push_back(r); }
    void transmitStart(const TxFrame &f) override { frames.push_back(f); }
    void transmitAbort(uint32_t seq, uint64_t at_us) override { aborts.emplace_back(seq, at_us); }
};

struct PinLog final : PinSink {
    explicit PinLog(const uint64_t *clock) : _clock(clock) {}
    std::vector<std::tuple<uint64_t, int, int>> changes;  // time, pin, level
    void pinChanged(int pin, int level) override { changes.emplace_back(*_clock, pin, level); }
    int rises(int pin) const {
        int n = 0;
        for (const auto &[t, p, l] : changes) n += (p == pin && l == 1) ? 1 : 0;
        return n;
    }
    const uint64_t *_clock;
};

class ModelBench {
  public:
    explicit ModelBench(Sx1262Model::Options options = {})
        : model(port, &pins, options),
          chip([this](const uint8_t *o, size_t l, uint8_t *i) { model.transfer(now, o, l, i); },
               [this] { waitReady(); }) {}

    // Lets time pass until BUSY is low, event by event (so that pin times are exact).
    void waitReady() {
        while (model.busy() && model.mode() != Sx1262Model::Mode::kSleep) {
            const std::optional<uint64_t> d = model.nextDeadlineUs();
            ASSERT_TRUE(d.has_value()) << "BUSY high with nothing pending";
            now = std::max(now, *d);
            model.advance(now);
        }
    }
    void runUntil(uint64_t t) {
        for (std::optional<uint64_t> d = model.nextDeadlineUs(); d && *d <= t;
             d = model.nextDeadlineUs()) {
            now = std::max(now, *d);
            model.advance(now);
        }
        now = std::max(now, t);
        model.advance(now);
    }
    void runFor(uint64_t us) { runUntil(now + us); }

    // Time of the first change of pin to level after `after`, 0 if none.
    uint64_t pinTime(int pin, int level, uint64_t after = 0) const {
        for (const auto &[t, p, l] : pins.changes) {
            if (p == pin && l == level && t > after) return t;
        }
        return 0;
    }

    uint64_t now = 1000000;
    RecordingPort port;
    PinLog pins{&now};
    Sx1262Model model;
    ChipCommands chip;
};

}  // namespace kivra::test
