// FixedLinks: every attached station hears every other one at the same fixed RSSI and SNR,
// whatever the distance or the transmit power. The ether's quick start without a topology.
#pragma once

#include <cstdint>
#include <set>

#include "quorrel/LinkModel.h"

namespace quorrel {

class FixedLinks final : public LinkModel {
  public:
    struct Options {
        double rssi_dbm = -80.0;
        double snr_db = 8.0;
    };

    explicit FixedLinks(Options options) : _options(options) {}

    void nodeJoined(int node) override { _nodes.insert(node); }
    void nodeLeft(int node) override { _nodes.erase(node); }
    double txPowerDbm(int, double requested_dbm) const override { return requested_dbm; }
    void reach(int tx_node, double tx_power_dbm, uint32_t freq_hz, double bw_hz,
               std::vector<Reach> &out) const override;
    // The floor that makes every frame's SNR the configured one.
    double noiseFloorDbm(int, double) const override { return _options.rssi_dbm - _options.snr_db; }
    // Blocking and unblocking only: every link that exists has the same fixed figures.
    bool setLink(int from, int to, const LinkSetting &setting, std::string *error) override;

  private:
    Options _options;
    std::set<int> _nodes;
    std::set<std::pair<int, int>> _blocked;  // (from, to)
};

}  // namespace quorrel
