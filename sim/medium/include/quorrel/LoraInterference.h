// LoraInterference: LoRa capture and imperfect orthogonality, decided on energy.
//
// For every spreading factor among the interferers, the wanted frame's energy (power x its
// airtime) must exceed that SF's interference energy (power x overlap, summed) by the minimum
// signal-to-interference ratio: the capture threshold for the same SF (6 dB by default, the
// value of Goursaud et al. as used by ns-3's lorawan module; 1 dB in Croce et al.), the
// published isolation matrix for other SFs. SF5 and SF6 count as SF7, which neither table
// covers. Independently, a stronger frame of the same SF that overlaps the last lock_symbols
// symbols of the wanted frame's preamble takes the receiver's lock, and the wanted frame is lost.
#pragma once

#include <array>

#include "quorrel/InterferenceModel.h"

namespace quorrel {

class LoraInterference final : public InterferenceModel {
  public:
    enum class Isolation : uint8_t {
        kGoursaud,  // Goursaud & Gorce 2015, the ns-3 lorawan default
        kCroce,     // Croce et al., IEEE Comm. Letters 2018
    };

    struct Options {
        double capture_threshold_db = 6.0;
        unsigned lock_symbols = 5;
        Isolation isolation = Isolation::kGoursaud;
    };

    explicit LoraInterference(Options options) : _options(options) {}

    // Minimum SIR (dB) for a wanted frame of wanted_sf against an interferer of interferer_sf.
    double minSirDb(uint8_t wanted_sf, uint8_t interferer_sf) const;

    LockWindow lockWindow(const Transmission &tx) const override;
    bool hitsLock(const FrameAtReceiver &wanted, const LockWindow &lock,
                  const FrameAtReceiver &other) const override;
    InterferenceResult evaluate(const FrameAtReceiver &wanted, const LockWindow &lock,
                                const std::vector<FrameAtReceiver> &others) const override;

  private:
    Options _options;
};

}  // namespace quorrel
