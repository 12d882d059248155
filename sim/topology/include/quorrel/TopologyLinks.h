// TopologyLinks: the LinkModel of a topology file. RSSI = transmit power + both antenna gains -
// path loss, where the path loss is the propagation model's at the nodes' distance plus the
// link's shadowing offset, or the link's override. Links are worked out when a frame is sent:
// a uniform grid over the node positions yields the nodes within the distance where the frame,
// at its power and in its bandwidth, can still matter, so a transmission costs the number of
// nodes in range, not the number of nodes, and the world needs no table of all pairs. What a
// sender reaches is kept until it sends with another power or on another channel, so that the
// search (which has to look as far as the most favourable shadowing could carry) is paid once.
// Single-threaded, as the medium that uses it.
#pragma once

#include <array>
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
    bool reachCoversAbsent() const override { return true; }
    // The SX1262's highest output power (datasheet, +22 dBm); no node radiates more.
    static constexpr double kChipMaxDbm = 22.0;

    TopologyLinks(const Topology &topology, uint64_t seed);
    ~TopologyLinks() override;

    double txPowerDbm(int node, double requested_dbm) const override;
    void reach(int tx_node, double tx_power_dbm, uint32_t freq_hz, double bw_hz,
               std::vector<Reach> &out) const override;
    double noiseFloorDbm(int rx_node, double bw_hz) const override;
    bool knows(int node) const override { return _index.count(node) != 0; }
    // In a world in metres: the node goes to (x, y), keeping its height.
    bool moveNode(int node, double x_m, double y_m, std::string *error) override;
    bool setLink(int from, int to, const LinkSetting &setting, std::string *error) override;
    // In a world in metres: a new node at height 0 with no antenna gain, no power cap and the
    // world's noise figure.
    bool addNode(int node, double x_m, double y_m, std::string *error) override;

    // The world's nodes by number, and where one is: x, y, z in metres as the world gives them
    // (earth-centred for a geographic world).
    std::vector<int> nodeIds() const;
    std::optional<std::array<double, 3>> position(int node) const;
    bool geographic() const { return _geographic; }

    // The loss of the directed link, shadowing or override included; none when it is blocked.
    std::optional<double> pathLossDb(int from, int to, uint32_t freq_hz) const;
    // The directed links that carry a frame sent at full power on this channel.
    size_t linkCount(uint32_t freq_hz, double bw_hz) const;
    // One line per such link: distance, path loss and RSSI at the sender's full power, the SNR
    // against the receiver's noise floor, the demodulation floor at spreading factor sf and
    // whether the link decodes; usable_only: only the links that do.
    void describe(std::ostream &out, uint32_t freq_hz, double bw_hz, uint8_t sf = 8,
                  bool usable_only = false) const;

  private:
    struct Node {
        int id = 0;
        double pos[3] = {0, 0, 0};  // metres; earth-centred for geographic positions
        double gain_dbi = 0;
        double max_dbm = kChipMaxDbm;
        double noise_figure_db = 6;
    };
    using CellKey = uint64_t;

    static uint64_t pairKey(int from, int to);
    double floorDbm(const Node &rx, double bw_hz) const;
    double lossDb(uint32_t from, uint32_t to, double distance_m, uint32_t freq_hz) const;
    CellKey cellOf(const double pos[3]) const;
    void build(const Topology &topology);

    std::unique_ptr<PathLossModel> _model;
    LinkShadowing _shadowing;
    std::optional<double> _min_rx_dbm;
    double _cutoff_below_noise_db = 30;
    std::vector<Node> _nodes;
    std::unordered_map<int, uint32_t> _index;
    double _max_gain_dbi = 0;
    double _min_noise_figure_db = 6;
    // Overrides by (from, to); none: blocked. And per sender, the receivers overridden.
    std::unordered_map<uint64_t, std::optional<double>> _override;
    std::unordered_map<uint64_t, std::optional<double>> _file_override;  // as the world gave them
    bool _geographic = false;
    double _default_noise_figure_db = 6;
    void placeInGrid(uint32_t index);
    std::vector<std::vector<uint32_t>> _overridden_from;
    // The grid: cells of _cell_m, by cell key; without it every node is a candidate.
    double _cell_m = 0;
    std::unordered_map<CellKey, std::vector<uint32_t>> _grid;
    struct Reached {
        bool valid = false;
        double tx_power_dbm = 0;
        uint32_t freq_hz = 0;
        double bw_hz = 0;
        std::vector<Reach> reach;
    };
    mutable std::vector<Reached> _reached;  // by sender index
    void search(uint32_t from, double tx_power_dbm, uint32_t freq_hz, double bw_hz,
                std::vector<Reach> &out) const;
};

}  // namespace quorrel
