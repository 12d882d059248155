// Topology: the simulated world as data (docs/topology.md describes the file): the nodes with
// their positions, antennas and power caps, the propagation model with its parameters, link
// overrides, and the receiver settings of the medium.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorrel {

enum class PropagationKind : uint8_t { kLogDistance, kFreeSpace, kFixed };

struct Propagation {
    PropagationKind kind = PropagationKind::kLogDistance;
    // Log-distance: PL(d) = PL(d0) + 10 n log10(d / d0); LoRaSim's indoor set (Bor et al.,
    // MSWiM 2016), also used by FLoRa.
    double d0_m = 40.0;
    double pl_d0_db = 127.41;
    double exponent = 2.08;
    // Static shadowing per directed link, Normal(0, sigma); FLoRa's 3.57 dB for log-distance.
    double sigma_db = 3.57;
    double path_loss_db = 0;  // the fixed model's loss for every link
};

struct MediumSettings {
    double noise_figure_db = 6.0;
    double capture_threshold_db = 6.0;
    unsigned lock_symbols = 5;
    bool croce_isolation = false;  // else Goursaud
    // Signals further than this below the receiver's noise floor (in the frame's bandwidth) are
    // not delivered at all, neither as frames nor as energy: 30 dB under the noise they change
    // no RSSI reading, and as interference they stay 4 dB under what could break even an SF12
    // frame at its floor with the 6 dB capture margin.
    double cutoff_below_noise_db = 30.0;
    // Instead, a fixed floor for every bandwidth.
    std::optional<double> min_rx_power_dbm;
};

struct NodeSpec {
    int id = 0;
    int line = 0;  // where it is defined
    bool geographic = false;
    double x_m = 0, y_m = 0, z_m = 0;            // metres
    double lat_deg = 0, lon_deg = 0, alt_m = 0;  // WGS 84
    double antenna_gain_dbi = 0;
    std::optional<double> max_tx_power_dbm;
    std::optional<double> noise_figure_db;
};

struct LinkOverride {
    int from = 0, to = 0;
    int line = 0;
    std::optional<double> path_loss_db;  // none: no link at all
};

struct Topology {
    std::string source;  // file name, for messages
    Propagation propagation;
    MediumSettings medium;
    std::vector<NodeSpec> nodes;
    std::vector<LinkOverride> links;  // one per directed link
};

}  // namespace quorrel
