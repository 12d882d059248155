// MediumBench: a LoraMedium on a table of link powers, with a sink that records what the medium
// says, and helpers to build frames and radio states for the medium tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "kivra/air/TimeOnAir.h"
#include "quorrel/LinkModel.h"
#include "quorrel/LoraInterference.h"
#include "quorrel/LoraMedium.h"
#include "quorrel/LoraPhy.h"

namespace quorrel::test {

// Received powers by directed link; a link that is not in the table does not exist.
class TableLinks final : public LinkModel {
  public:
    // Links are directed: set(1, 2, -90) lets 2 hear 1 and says nothing about 1 hearing 2. A
    // second call for the same pair replaces the power.
    void set(int tx, int rx, double rx_power_dbm) { _power[{tx, rx}] = rx_power_dbm; }
    double txPowerDbm(int, double requested_dbm) const override { return requested_dbm; }
    // Appends to out without clearing it, in ascending receiver order because the map is sorted by
    // (tx, rx). The requested power plays no part: the table already holds what the receiver gets.
    void reach(int tx_node, double, uint32_t, double bw_hz,
               std::vector<Reach> &out) const override {
        for (const auto &[link, p] : _power) {
            if (link.first == tx_node)
                out.push_back(Reach{link.second, p, kivra::noiseFloorDbm(bw_hz, 6.0)});
        }
    }
    // Must use the same formula and figure as reach(), or a link's noise floor would differ from
    // its receiver's.
    double noiseFloorDbm(int, double bw_hz) const override {
        return kivra::noiseFloorDbm(bw_hz, 6.0);
    }

  private:
    std::map<std::pair<int, int>, double> _power;
};

// Keeps a copy of each report in call order, so a test can look at it after the medium has moved
// on.
struct RecordingSink final : MediumSink {
    std::vector<std::pair<uint64_t, Arrival>> arrivals;
    // The receiver comes first here, then the frame id; arrivals and verdicts are keyed by frame
    // id.
    std::vector<std::tuple<int, uint64_t, kivra::Spoil, std::optional<uint64_t>>> spoils;
    std::vector<Decision> decisions;
    std::vector<std::pair<uint64_t, Reception>> verdicts;
    void frameArrives(const Transmission &tx, const Arrival &a) override {
        arrivals.emplace_back(tx.id, a);
    }
    void frameSpoiled(int rx, uint64_t id, kivra::Spoil s, std::optional<uint64_t> cut) override {
        spoils.emplace_back(rx, id, s, cut);
    }
    void frameVerdicts(const Transmission &tx, const std::vector<Reception> &due) override {
        for (const Reception &r : due) verdicts.emplace_back(tx.id, r);
    }
    void frameDecided(const Decision &d) override { decisions.push_back(d); }

    // The pointer is into the vector, so a later arrival may invalidate it. Null if the frame
    // never arrived at rx.
    const Arrival *arrival(uint64_t id, int rx) const {
        for (const auto &[i, a] : arrivals) {
            if (i == id && a.rx_node == rx) return &a;
        }
        return nullptr;
    }
    // Searches the decisions, not the verdicts. A decision on the frame that lacks this receiver
    // does not end the search.
    const Reception *reception(uint64_t id, int rx) const {
        for (const Decision &d : decisions) {
            if (d.tx.id != id) continue;
            for (const Reception &r : d.receptions) {
                if (r.rx_node == rx) return &r;
            }
        }
        return nullptr;
    }
    // Matches the reason but ignores the cut time.
    bool spoiled(uint64_t id, int rx, kivra::Spoil s) const {
        for (const auto &[r, i, sp, cut] : spoils) {
            if (r == rx && i == id && sp == s) return true;
        }
        return false;
    }
};

// The node's own radio profile: 869.618 MHz, SF8, 62.5 kHz, preamble 16, sync word 0x12.
inline kivra::AirConfig profile(uint8_t sf = 8) {
    kivra::AirConfig c;
    c.freq_hz = 869618000;
    c.bw_code = 0x03;
    c.sf = sf;
    // The chip's two-byte form of 0x12: each nibble becomes the high half of a byte whose low half
    // is 4, so 1 and 2 give 0x14 and 0x24.
    c.sync_word = 0x1424;
    c.preamble_symbols = 16;
    // Derived from sf, so that a test asking for another spreading factor gets a matching setting.
    c.ldro = kivra::loraLdroRecommended(sf, c.bw_code);
    return c;
}

inline Transmission frame(uint64_t id, int node, uint64_t start_us, const kivra::AirConfig &c,
                          size_t len = 20) {
    const kivra::LoraFrameParams fp{
        c.sf, c.bw_code, c.cr, c.ldro, c.preamble_symbols, c.implicit_header, c.crc_on};
    Transmission t;
    t.id = id;
    t.node = node;
    t.seq = uint32_t(id);
    t.cfg = c;
    t.tx_power_dbm = 22;
    t.start_us = start_us;
    // The three later moments are offsets from start_us, computed from the same parameters; a test
    // that shifts start_us afterwards must shift them too.
    t.lock_us = start_us + kivra::loraPreambleUs(fp);
    t.header_end_us = start_us + kivra::loraHeaderEndUs(fp);
    t.end_us = start_us + kivra::loraTimeOnAirUs(fp, unsigned(len));
    // Every byte is the low byte of the id, which tells frames apart in a dump; ids 2 and 258 give
    // the same bytes.
    t.payload.assign(len, uint8_t(id));
    return t;
}

// For the default profile, 2^8 chips at 62.5 kHz make 4096 us.
inline uint64_t symbolUs(const kivra::AirConfig &c) {
    return kivra::loraSymbolUs(c.sf, c.bw_code);
}

class MediumBench {
  public:
    explicit MediumBench(LoraInterference::Options interference = {}) {
        auto links = std::make_unique<TableLinks>();
        // Taken before the move empties the local pointer. The bench does not own the table, it
        // only edits it through this pointer.
        this->links = links.get();
        medium = std::make_unique<LoraMedium>(std::move(links),
                                              std::make_unique<LoraInterference>(interference),
                                              LoraMedium::Options{});
    }
    void state(int node, kivra::AirMode mode, const kivra::AirConfig &c, uint64_t at_us = 0) {
        // insert() reports true only the first time, so a node joins once, and before its first
        // radio change.
        if (joined.insert(node).second) medium->stationJoined(node, at_us);
        medium->radioChanged(node, RadioState{mode, c, 22}, at_us);
    }
    void listen(int node, const kivra::AirConfig &c = profile(), uint64_t at_us = 0) {
        state(node, kivra::AirMode::kRx, c, at_us);
    }
    // Reports a transmission as a station does, a moment after it started.
    void send(const Transmission &t) {
        // A sender that was never given a radio state still joins before its transmission is
        // reported.
        if (joined.insert(t.node).second) medium->stationJoined(t.node, t.start_us);
        medium->transmissionStarted(t, t.start_us + 80, sink);
    }
    void finish() {
        // Far past the end of any test frame, yet with room to add a duration without wrapping.
        // Call this after the last send().
        medium->advance(UINT64_MAX / 2, sink);
        medium->catchUp(sink);
    }
    Outcome outcome(uint64_t id, int rx) const {
        const Reception *r = sink.reception(id, rx);
        EXPECT_NE(r, nullptr) << "no decision for frame " << id << " at " << rx;
        // A missing decision has already failed the test above; kOk only lets it run on, and is
        // not a result.
        return r ? r->outcome : Outcome::kOk;
    }

    TableLinks *links = nullptr;
    std::unique_ptr<LoraMedium> medium;
    RecordingSink sink;
    std::set<int> joined;
};

}  // namespace quorrel::test
