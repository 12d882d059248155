// TopologyLinks: the LinkModel of a topology file. RSSI = transmit power + both antenna gains -
// path loss, where the path loss is the propagation model's at the nodes' distance plus the
// link's shadowing offset, or the link's override. Built once: a uniform grid over the node
// positions, with cells as large as the furthest a signal can still matter, finds each node's
// neighbours, so a transmission costs the number of nodes in range, not the number of nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "quorrel/LinkModel.h"
#include "quorrel/LinkShadowing.h"
#include "quorrel/PathLoss.h"
#include "quorrel/Topology.h"

namespace quorrel {

class TopologyLinks final : public LinkModel {
  public:
    // The SX1262's highest output power (datasheet, +22 dBm); no node radiates more.
    static constexpr double kChipMaxDbm = 22.0;
    // The SX1262's lowest carrier (datasheet, 150 MHz): the range bound of frequency-dependent
    // models holds for every channel above it.
    static constexpr double kLowestFreqHz = 150e6;
    // The narrowest LoRa bandwidth of the chip (7.8 kHz): its noise floor bounds the table.
    static constexpr double kNarrowestBwHz = 500e3 / 64;

    TopologyLinks(const Topology &topology, uint64_t seed);
    ~TopologyLinks() override;

    double txPowerDbm(int node, double requested_dbm) const override;
    void reach(int tx_node, double tx_power_dbm, uint32_t freq_hz, double bw_hz,
               std::vector<Reach> &out) const override;
    double noiseFloorDbm(int rx_node, double bw_hz) const override;
    bool knows(int node) const override { return _index.count(node) != 0; }

    // The loss of the directed link, shadowing or override included; none when there is no
    // link (blocked, or too weak to matter even at full power).
    std::optional<double> pathLossDb(int from, int to, uint32_t freq_hz) const;
    size_t linkCount() const;
    // One line per directed link: distance, path loss and RSSI at the sender's full power.
    void describe(std::ostream &out, uint32_t freq_hz) const;

  private:
    struct Node {
        int id = 0;
        double pos[3] = {0, 0, 0};  // metres; earth-centred for geographic positions
        double gain_dbi = 0;
        double max_dbm = kChipMaxDbm;
        double noise_figure_db = 6;
    };
    struct Link {
        uint32_t rx = 0;
        double distance_m = 0;
        double shadow_db = 0;
        double loss_db = 0;  // fixed part: the override, or the model's loss when it needs no f
        bool overridden = false;
    };

    double linkLossDb(const Link &l, uint32_t freq_hz) const;
    void build(const Topology &topology);

    std::unique_ptr<PathLossModel> _model;
    bool _freq_dependent = false;
    LinkShadowing _shadowing;
    std::optional<double> _min_rx_dbm;
    double _cutoff_below_noise_db = 30;
    double _table_floor_dbm = -160;  // no link in the table is weaker than this at full power
    std::vector<Node> _nodes;
    std::unordered_map<int, uint32_t> _index;
    std::vector<std::vector<Link>> _from;  // by sender index, sorted by receiver node number
};

}  // namespace quorrel
