// The radio medium of the simulation: it holds the attached radios and decides, for every
// transmission and every receiver, whether the frame reaches it, how strong, and whether it
// survives. The ether daemon reports what the stations do and forwards the medium's verdicts
// through a MediumSink; the decision is made here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kivra/air/AirConfig.h"

namespace quorrel {

struct RadioState {
    kivra::AirMode mode = kivra::AirMode::kIdle;
    kivra::AirConfig cfg;
    int tx_power_dbm = 0;
};

struct Transmission {
    uint64_t id = 0;
    int node = 0;
    uint32_t seq = 0;  // the station's own transmission counter
    kivra::AirConfig cfg;
    int tx_power_dbm = 0;        // as the station asked for it
    uint64_t start_us = 0;       // first preamble chip
    uint64_t lock_us = 0;        // end of the preamble: a receiver has locked by then
    uint64_t header_end_us = 0;  // the explicit header has been received
    uint64_t end_us = 0;
    std::vector<uint8_t> payload;
};

// The fate of a frame at one receiver, with the first reason that applies.
enum class Outcome : uint8_t {
    kOk,
    kHalfDuplex,        // the receiver transmitted during the frame
    kNotListening,      // not in receive mode for the whole frame
    kWrongChannel,      // frequency, bandwidth, spreading factor, sync word or IQ differ
    kBelowSensitivity,  // SNR under the spreading factor's demodulation floor
    kCollision,         // destroyed by overlapping frames, none of which took the receiver
    kCaptureLost,       // another frame took the receiver: it held the lock or overpowered this
    kAborted,           // the transmitter stopped before the end of the frame
};
constexpr int kOutcomeCount = 8;
const char *outcomeName(Outcome outcome);  // "ok", "half_duplex", ... as in the outcome log

// The frame's energy reaching a receiver, as announced when the frame starts.
struct Arrival {
    int rx_node = 0;
    double rssi_dbm = 0;
    double snr_db = 0;
    // The receiver, as it is now, may demodulate the frame; its fate follows at the frame's end
    // (MediumSink::frameDecided, Reception::verdict_due).
    bool decodable = false;
    kivra::Spoil spoil = kivra::Spoil::kNone;
};

// The decision about a frame at one receiver in range, taken at the frame's end.
struct Reception {
    int rx_node = 0;
    double rssi_dbm = 0;
    double snr_db = 0;  // against the noise floor alone
    // With the interference over the frame counted as noise; NaN where the receiver could not
    // have received the frame anyway (not listening, too weak, ...) and it was not evaluated.
    double sinr_db = 0;
    double channel_dbm = 0;  // mean total power on the channel during the frame (NaN likewise)
    Outcome outcome = Outcome::kOk;
    bool verdict_due = false;  // the arrival was announced decodable: the chip waits for this
    kivra::Spoil spoil =
        kivra::Spoil::kNone;  // what the chip reports: intact, CRC error or nothing
};

struct Decision {
    Transmission tx;
    double tx_power_dbm = 0;            // radiated, after the node's cap
    std::vector<Reception> receptions;  // by receiver node number
};

class MediumSink {
  public:
    virtual ~MediumSink() = default;
    // The frame's energy reaches rx_node from tx.start_us (for RSSI and CAD, and for reception
    // when decodable).
    virtual void frameArrives(const Transmission &tx, const Arrival &arrival) = 0;
    // The frame is (now) spoilt at rx_node; with cut_at_us, its energy also stopped then.
    virtual void frameSpoiled(int rx_node, uint64_t tx_id, kivra::Spoil spoil,
                              std::optional<uint64_t> cut_at_us) = 0;
    // The frame has ended: first its fate at the receivers whose chips wait for a verdict
    // (Reception::verdict_due), as soon as that is known, then at every receiver in range.
    virtual void frameVerdicts(const Transmission &tx, const std::vector<Reception> &due) = 0;
    virtual void frameDecided(const Decision &decision) = 0;
};

// Anything that wants every decision as it is taken (capture files, outcome logs).
class DecisionObserver {
  public:
    virtual ~DecisionObserver() = default;
    virtual void decided(const Decision &decision) = 0;
};

class Medium {
  public:
    virtual ~Medium() = default;
    virtual void stationJoined(int node, uint64_t now_us) = 0;
    virtual void stationLeft(int node, uint64_t now_us) = 0;
    // The radio has been in `state` since at_us (reports may arrive a little out of order).
    virtual void radioChanged(int node, const RadioState &state, uint64_t at_us) = 0;
    virtual void transmissionStarted(const Transmission &tx, uint64_t now_us, MediumSink &sink) = 0;
    // The transmitter stopped early, at at_us.
    virtual void transmissionAborted(uint64_t tx_id, uint64_t at_us, uint64_t now_us,
                                     MediumSink &sink) = 0;
    // Takes the decisions that fall due by now_us; nextDeadlineUs() says when it wants to be
    // called next.
    virtual void advance(uint64_t now_us, MediumSink &sink) = 0;
    virtual std::optional<uint64_t> nextDeadlineUs() const = 0;
    // A medium may send the verdicts of a decision at once and complete its full record
    // (frameDecided) later: catchUp() completes everything outstanding, and pendingSinceUs()
    // says since when something is (none: nothing is).
    virtual void catchUp(MediumSink & /*sink*/) {}
    virtual std::optional<uint64_t> pendingSinceUs() const { return std::nullopt; }

    // Every node a frame of `node` on freq_hz in bw_hz at spreading factor sf could be announced
    // to (MediumSink::frameArrives), at the highest power its radio may use, including nodes not
    // joined yet: a superset. False when the medium cannot bound it (then: everyone). It holds
    // until worldVersion() changes.
    virtual bool reachable(int /*node*/, uint32_t /*freq_hz*/, double /*bw_hz*/, uint8_t /*sf*/,
                           std::vector<int> & /*out*/) {
        return false;
    }
    virtual uint64_t worldVersion() const { return 0; }
    // How long after a frame's end its receivers' verdicts are decided.
    virtual uint64_t decisionDelayUs() const { return 0; }
};

}  // namespace quorrel
