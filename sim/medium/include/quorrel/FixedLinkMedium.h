// FixedLinkMedium: the first medium model. Every frame reaches every other attached radio on an
// overlapping channel with the same fixed RSSI and SNR; it is receivable when frequency,
// bandwidth, spreading factor, sync word and IQ polarity match the receiver's and the receiver
// is not transmitting (half duplex); two frames that overlap at a receiver are both lost there.
#pragma once

#include <map>
#include <vector>

#include "quorrel/Medium.h"

namespace quorrel {

class FixedLinkMedium final : public Medium {
  public:
    struct Options {
        double rssi_dbm = -80.0;
        double snr_db = 8.0;
    };

    explicit FixedLinkMedium(Options options) : _options(options) {}

    void stationJoined(int node, uint64_t now_us) override;
    void stationLeft(int node, uint64_t now_us) override;
    void radioChanged(int node, const RadioState &state, uint64_t now_us) override;
    void transmissionStarted(const Transmission &tx, uint64_t now_us, MediumSink &sink) override;
    void transmissionAborted(uint64_t tx_id, uint64_t at_us, uint64_t now_us,
                             MediumSink &sink) override;
    void advance(uint64_t now_us, MediumSink &sink) override;
    std::optional<uint64_t> nextDeadlineUs() const override { return std::nullopt; }

    size_t onAir() const { return _on_air.size(); }

  private:
    struct OnAir {
        Transmission tx;
        std::map<int, Spoil> receivers;  // who hears it, and what they get so far
    };

    static bool channelsOverlap(const RadioConfig &a, const RadioConfig &b);
    static bool sameChannel(const RadioConfig &a, const RadioConfig &b);
    static Spoil damageAt(const Transmission &tx, uint64_t at_us);
    bool transmitting(int node, uint64_t now_us) const;
    void spoil(OnAir &air, int rx_node, Spoil kind, MediumSink &sink);
    void prune(uint64_t now_us);

    Options _options;
    std::map<int, RadioState> _radios;  // attached radios that have reported a state
    std::vector<OnAir> _on_air;
};

}  // namespace quorrel
