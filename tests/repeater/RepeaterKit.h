#pragma once

#include <cstring>
#include <string>

#include "MyMesh.h"
#include "NodeKit.h"
#include "RadioControl.h"
#include "SensorManager.h"
#include "TempDir.h"
#include "TestIdentities.h"
#include "portduino/PortduinoMeshFS.h"

// Radio controls that remember what the node asked for.
class FakeRadioControl : public RadioControl {
  public:
    void setParams(float freq, float bw, uint8_t sf_, uint8_t cr_) override {
        freq_mhz = freq;
        bw_khz = bw;
        sf = sf_;
        cr = cr_;
        set_params_calls++;
    }
    void setTxPower(int8_t dbm) override { tx_power = dbm; }
    bool setRxBoostedGainMode(bool enable) override {
        boosted = enable;
        return true;
    }
    void resetStats() override { resets++; }
    uint32_t getPacketsRecv() const override { return 11; }
    uint32_t getPacketsSent() const override { return 7; }
    uint32_t getPacketsRecvErrors() const override { return 2; }

    float freq_mhz = 0, bw_khz = 0;
    uint8_t sf = 0, cr = 0;
    int set_params_calls = 0;
    int8_t tx_power = 0;
    bool boosted = false;
    int resets = 0;
};

// One repeater over the in-memory fixture, with its own file-system root. NodeT is MyMesh or a
// test class derived from it that opens protected hooks.
template <class NodeT = MyMesh>
struct BasicRepeaterKit {
    explicit BasicRepeaterKit(ManualClock &clock, uint64_t seed, uint8_t hash)
        : kit(clock, seed),
          node(kit.board, kit.radio, clock, kit.rng, kit.rtc, kit.tables, ctl, sensors) {
        fs.mountpoint(root.path().c_str());
        node.self_id = makeIdentityWithHash(hash, seed);
        node.begin(&fs);
        // Quiet and immediate unless a test says otherwise.
        NodePrefs *p = node.getNodePrefs();
        p->rx_delay_base = 0;
        p->tx_delay_factor = 0;
        p->direct_tx_delay_factor = 0;
    }
    BasicRepeaterKit(const BasicRepeaterKit &) = delete;
    BasicRepeaterKit &operator=(const BasicRepeaterKit &) = delete;

    std::string command(const char *line, uint32_t sender_timestamp = 0) {
        char buf[200];
        std::strncpy(buf, line, sizeof(buf) - 1);
        buf[sizeof(buf) - 1] = 0;
        char reply[200] = {0};
        node.handleCommand(sender_timestamp, buf, reply);
        return reply;
    }

    NodeKit kit;
    FakeRadioControl ctl;
    SensorManager sensors;
    PortduinoMeshFS fs;
    TempDir root{"tilvar-repeater"};
    NodeT node;
};

using RepeaterKit = BasicRepeaterKit<MyMesh>;

// MyMesh with the hooks that tests drive directly made public.
struct ProbeMesh : MyMesh {
    using MyMesh::calcRxDelay;
    using MyMesh::createAdvert;
    using MyMesh::getAGCResetInterval;
    using MyMesh::getRetransmitDelay;
    using MyMesh::MyMesh;
    using MyMesh::onAnonDataRecv;
    using MyMesh::onPeerDataRecv;
    using MyMesh::onPeerPathRecv;
    using MyMesh::searchPeersByHash;
};
using ProbeKit = BasicRepeaterKit<ProbeMesh>;
