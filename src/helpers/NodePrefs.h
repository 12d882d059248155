#pragma once

#include <cstdint>

#include "ConfigSerializer.h"

// The record's values without the file groups: a plain aggregate, so that a command can keep a
// copy of the record and put it back when its change could not be saved.
struct NodePrefsValues {
    float airtime_factor = 0;
    char node_name[32]{};
    double node_lat = 0;
    double node_lon = 0;
    char password[16]{};
    float freq = 0;
    int8_t tx_power_dbm = 0;
    uint8_t disable_fwd = 0;
    uint8_t advert_interval = 0;        // units of 2 minutes, 0 = off
    uint8_t flood_advert_interval = 0;  // hours, 0 = off
    float rx_delay_base = 0;
    float tx_delay_factor = 0;
    char guest_password[16]{};
    float direct_tx_delay_factor = 0;
    uint32_t guard = 0;
    uint8_t sf = 0;
    uint8_t cr = 0;
    uint8_t allow_read_only = 0;
    uint8_t multi_acks = 0;
    float bw = 0;  // kHz
    uint8_t flood_max = 0;
    uint8_t flood_max_unscoped = 0;
    uint8_t flood_max_advert = 0;
    uint8_t interference_threshold = 0;
    uint8_t agc_reset_interval = 0;  // units of 4 seconds, 0 = off
    uint8_t bridge_enabled = 0;
    uint16_t bridge_delay = 0;  // ms
    uint8_t bridge_pkt_src = 0;
    uint32_t bridge_baud = 0;
    uint8_t bridge_channel = 0;
    char bridge_secret[16]{};
    uint8_t powersaving_enabled = 0;
    uint8_t gps_enabled = 0;
    uint32_t gps_interval = 0;
    uint8_t advert_loc_policy = 0;  // 0 none, 1 sensor position, 2 node_lat/node_lon
    uint32_t discovery_mod_timestamp = 0;
    float adc_multiplier = 0;
    char owner_info[120]{};
    uint8_t rx_boosted_gain = 0;
    uint8_t radio_fem_rxgain = 0;
    uint8_t radio_fem_txgain = 0;
    uint8_t path_hash_mode = 0;
    uint8_t loop_detect = 0;
    uint8_t cad_enabled = 0;
    uint8_t extra_sf[4]{};

    bool operator==(const NodePrefsValues &) const = default;
};

// The node's persistent configuration, written to and read from "/prefs.json". The
// constructor zeroes everything; setDefaults() stores the repeater's shipped values.
//
// The six groups own no data: each declares fields of the record so that the file gets its
// nested layout ({name:..,radio:{freq:..},bridge:{..},..}). Because they point back at the
// record, a record is neither copied nor assigned; values() and restore() carry its values.
class NodePrefs : public ConfigSerializer, public NodePrefsValues {
  public:
    class RadioPrefs : public ConfigSerializer {
      public:
        explicit RadioPrefs(NodePrefs *parent) : _parent(parent) {}
        void structure() override;

      private:
        NodePrefs *_parent;
    };
    class BridgePrefs : public ConfigSerializer {
      public:
        explicit BridgePrefs(NodePrefs *parent) : _parent(parent) {}
        void structure() override;

      private:
        NodePrefs *_parent;
    };
    class GPSPrefs : public ConfigSerializer {
      public:
        explicit GPSPrefs(NodePrefs *parent) : _parent(parent) {}
        void structure() override;

      private:
        NodePrefs *_parent;
    };
    class PowerPrefs : public ConfigSerializer {
      public:
        explicit PowerPrefs(NodePrefs *parent) : _parent(parent) {}
        void structure() override;

      private:
        NodePrefs *_parent;
    };
    class RepeatPrefs : public ConfigSerializer {
      public:
        explicit RepeatPrefs(NodePrefs *parent) : _parent(parent) {}
        void structure() override;

      private:
        NodePrefs *_parent;
    };
    class RoomPrefs : public ConfigSerializer {
      public:
        explicit RoomPrefs(NodePrefs *parent) : _parent(parent) {}
        void structure() override;

      private:
        NodePrefs *_parent;
    };

    NodePrefs();
    NodePrefs(const NodePrefs &) = delete;
    NodePrefs &operator=(const NodePrefs &) = delete;

    // The repeater's shipped defaults; the administrator password and the bridge secret come
    // from the build (TILVAR_ADMIN_PASSWORD, TILVAR_BRIDGE_SECRET).
    void setDefaults();

    void structure() override;

    NodePrefsValues values() const { return *this; }
    void restore(const NodePrefsValues &saved) { static_cast<NodePrefsValues &>(*this) = saved; }

    RadioPrefs radio;
    BridgePrefs bridge;
    GPSPrefs gps;
    PowerPrefs power;
    RepeatPrefs repeat;
    RoomPrefs room;
};
