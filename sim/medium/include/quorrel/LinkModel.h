// LinkModel: who reaches whom and how strongly, and the noise each receiver hears. The medium
// asks it once per transmission for the receivers in range, so its cost per frame is the number
// of receivers in range, not the number of stations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorrel {

struct Reach {
    int rx_node = 0;
    double rx_power_dbm = 0;
    double noise_floor_dbm = 0;  // the receiver's, in the frame's bandwidth
};

// A run-time setting of one directed link.
struct LinkSetting {
    enum class Kind : uint8_t {
        kModel,    // as the model (and the world's own overrides) say
        kBlocked,  // no link at all
        kLoss,     // this path loss instead of the model's
    };
    Kind kind = Kind::kModel;
    double loss_db = 0;  // kLoss
};

class LinkModel {
  public:
    virtual ~LinkModel() = default;
    // The medium tells the model which stations are attached (models that list their own nodes
    // may ignore this).
    virtual void nodeJoined(int /*node*/) {}
    virtual void nodeLeft(int /*node*/) {}
    // The power a node radiates when its radio asks for requested_dbm (a node may be capped).
    virtual double txPowerDbm(int node, double requested_dbm) const = 0;
    // Appends every node other than tx_node that receives tx_node's signal at a power worth
    // counting, with that power, for a radiated power of tx_power_dbm on freq_hz in bw_hz.
    virtual void reach(int tx_node, double tx_power_dbm, uint32_t freq_hz, double bw_hz,
                       std::vector<Reach> &out) const = 0;
    // Whether reach() already lists nodes that have not joined (they join with the places they
    // have), so that a list stays right while stations come and go.
    virtual bool reachCoversAbsent() const { return false; }
    // Whether the model has a place for this node at all (a topology may not).
    virtual bool knows(int /*node*/) const { return true; }
    // Noise floor of a receiver in a bandwidth, dBm.
    virtual double noiseFloorDbm(int rx_node, double bw_hz) const = 0;

    // Changes of the world while it runs. They count for what reach() answers afterwards, that
    // is, for frames that start after the change. False with *error when the model cannot.
    virtual bool moveNode(int /*node*/, double /*x_m*/, double /*y_m*/, std::string *error) {
        *error = "nodes have no position without a topology";
        return false;
    }
    // A node the world did not have, at (x, y) with the world's default radio.
    virtual bool addNode(int /*node*/, double /*x_m*/, double /*y_m*/, std::string *error) {
        *error = "nodes cannot be added without a topology";
        return false;
    }
    virtual bool setLink(int /*from*/, int /*to*/, const LinkSetting & /*setting*/,
                         std::string *error) {
        *error = "this link model has no per-link settings";
        return false;
    }
};

}  // namespace quorrel
