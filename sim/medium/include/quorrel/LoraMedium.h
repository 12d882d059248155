// LoraMedium: the medium as a LoRa receiver experiences it. It holds the attached radios and
// their recent history; a LinkModel says who reaches whom at what power, an InterferenceModel
// whether a frame survives what overlapped it. When a frame starts, every station in range is
// told of its energy (and, if it could demodulate it, that a verdict follows); the frame's fate
// at each receiver is decided at its end plus a short delay that lets late transmission reports
// arrive, in an order that depends only on the frames' own times, so the same schedule of
// transmissions always gives the same decisions.
//
// A receiver demodulates one frame at a time: it locks on a frame at the end of its preamble
// unless a stronger frame of the same spreading factor overlapped the lock window, and stays on
// it until that frame's end; a frame whose preamble ends meanwhile is lost there.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "quorrel/InterferenceModel.h"
#include "quorrel/LinkModel.h"
#include "quorrel/Medium.h"
#include "quorrel/NodeCounters.h"

namespace quorrel {

class LoraMedium final : public Medium {
  public:
    struct Options {
        // Decisions wait this long past a frame's end, so that a transmission which started just
        // before the end, and whose report is still on its way, is counted.
        uint64_t decision_delay_us = 300;
        // Stations are told of a frame's energy (MediumSink::frameArrives) when it reaches them
        // no further than this under their noise floor, or within 5 dB of their activity
        // detector's threshold at the frame's SF: anything weaker changes no reading of their
        // chip (10 dB under the noise adds 0.4 dB to RSSI) and counts only in the medium's own
        // interference sums.
        double announce_below_noise_db = 10.0;
    };

    LoraMedium(std::unique_ptr<LinkModel> links, std::unique_ptr<InterferenceModel> interference,
               Options options);
    ~LoraMedium() override;

    // Every station hears every other at the same RSSI and SNR (FixedLinks), with the default
    // interference rules: the ether without a topology.
    static std::unique_ptr<LoraMedium> allHearAll(double rssi_dbm, double snr_db);

    void stationJoined(int node, uint64_t now_us) override;
    void stationLeft(int node, uint64_t now_us) override;
    void radioChanged(int node, const RadioState &state, uint64_t at_us) override;
    void transmissionStarted(const Transmission &tx, uint64_t now_us, MediumSink &sink) override;
    void transmissionAborted(uint64_t tx_id, uint64_t at_us, uint64_t now_us,
                             MediumSink &sink) override;
    void advance(uint64_t now_us, MediumSink &sink) override;
    std::optional<uint64_t> nextDeadlineUs() const override;
    // Decisions send their verdicts at once; the receptions of stations that were not waiting
    // (most of those in range, typically) are worked out here, in decision order.
    void catchUp(MediumSink &sink) override;
    std::optional<uint64_t> pendingSinceUs() const override;

    // Changes of the world while it runs; each counts for frames that start afterwards.
    bool moveNode(int node, double x_m, double y_m, std::string *error) {
        ++_world_version;
        return _links->moveNode(node, x_m, y_m, error);
    }
    bool addNode(int node, double x_m, double y_m, std::string *error) {
        ++_world_version;
        return _links->addNode(node, x_m, y_m, error);
    }
    bool setLink(int from, int to, const LinkSetting &setting, std::string *error) {
        ++_world_version;
        return _links->setLink(from, to, setting, error);
    }
    bool reachable(int node, uint32_t freq_hz, double bw_hz, uint8_t sf,
                   std::vector<int> &out) override;
    uint64_t worldVersion() const override { return _world_version; }
    uint64_t decisionDelayUs() const override { return _options.decision_delay_us; }
    // A node whose radio is off reaches nobody and hears nothing (its antenna is gone, say);
    // the station itself goes on as before. The setting outlives the station's membership.
    void setRadioOn(int node, bool on);
    bool radioOn(int node) const { return _radio_off.count(node) == 0; }
    const LinkModel &links() const { return *_links; }

    // Every node ever attached, by node number, with figures up to now_us.
    std::vector<NodeCounters> counters(uint64_t now_us) const;
    // Transmission reports that arrived later than the decision delay after the frame started.
    uint64_t lateReports() const { return _late_reports; }
    size_t undecided() const { return _undecided.size(); }

  private:
    struct TxRec;
    struct ArrivalRec {
        size_t rx = 0;  // index into _nodes
        double power_dbm = 0;
        double noise_dbm = 0;        // the receiver's noise floor in the frame's bandwidth
        bool told = false;           // the station was told of the frame (frameArrives)
        bool announced = false;      // told decodable: its chip waits for the verdict
        bool early_spoiled = false;  // told silent while on air (its lock was taken)
        int8_t locked = -1;          // memo of lockedAt: -1 unknown, 0 no, 1 yes
    };
    struct TxRec {
        Transmission tx;
        uint64_t nominal_end_us = 0;
        double power_dbm = 0;
        LockWindow lock;
        std::vector<ArrivalRec> arrivals;
        bool decided = false;
    };
    struct Heard {
        std::shared_ptr<TxRec> rec;
        size_t arrival = 0;
        ArrivalRec &at() const { return rec->arrivals[arrival]; }
    };
    struct StateChange {
        uint64_t at_us = 0;
        RadioState state;
    };
    struct NodeRec {
        int node = 0;
        bool joined = false;
        std::vector<StateChange> history;  // oldest first
        std::vector<Heard> heard;          // frames that reached it, by start
        std::vector<std::shared_ptr<TxRec>> sent;
        NodeCounters counters;
        uint64_t busy_until_us = 0;
    };
    using DueKey = std::tuple<uint64_t, uint64_t, uint64_t, int, uint32_t, uint64_t>;

    size_t nodeIndex(int node, uint64_t now_us);
    NodeRec *find(int node);
    const RadioState *stateAt(const NodeRec &n, uint64_t t_us) const;
    Outcome basics(const TxRec &t, const ArrivalRec &a, uint64_t until_us) const;
    bool announceable(const TxRec &t, const ArrivalRec &a) const;
    bool lockedAt(TxRec &t, ArrivalRec &a, int depth);
    bool busyAt(const NodeRec &n, const TxRec &t, int depth);
    void decide(const std::shared_ptr<TxRec> &rec, uint64_t now_us, MediumSink &sink);
    Reception receive(TxRec &t, ArrivalRec &a);
    void markBusy(NodeRec &n, uint64_t from_us, uint64_t to_us);
    static DueKey dueKey(const TxRec &t, uint64_t delay_us);
    // Frames that started before this cannot overlap from_us (nor anything later).
    uint64_t overlapHorizon(uint64_t from_us) const;
    void prune(uint64_t now_us);

    uint64_t _world_version = 0;
    std::vector<Reach> _reachable;
    std::unique_ptr<LinkModel> _links;
    std::unique_ptr<InterferenceModel> _interference;
    Options _options;
    std::unordered_map<int, size_t> _index;
    std::set<int> _radio_off;
    std::vector<NodeRec> _nodes;
    std::map<uint64_t, std::shared_ptr<TxRec>> _undecided;  // by transmission id
    std::set<DueKey> _due;
    struct Pending {
        std::shared_ptr<TxRec> rec;
        Decision decision;  // the verdicts' receptions filled in
        uint64_t since_us;
    };
    std::vector<Pending> _pending;  // decided, full record not yet written
    uint64_t _retention_us = 2000000;
    uint64_t _max_airtime_us = 0;
    uint64_t _last_prune_us = 0;
    uint64_t _now_us = 0;  // the latest advance
    uint64_t _late_reports = 0;
    struct Overlapping {
        uint64_t start_us;
        int node;
        uint32_t seq;
        FrameAtReceiver frame;
    };
    // Scratch space, kept to spare allocations.
    std::vector<Reach> _reach;
    std::vector<Overlapping> _found;
    std::vector<FrameAtReceiver> _others;
};

}  // namespace quorrel
