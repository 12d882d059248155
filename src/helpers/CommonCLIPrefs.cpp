/*
 * Moves the preference record between memory and storage and encodes the advert data from it. At
 * load, the current file is parsed by the record itself; only when it does not exist is the older
 * fixed binary image read field by field, clamped to usable ranges and written back in the current
 * form. Saving goes through a replacement file, so a failed write is reported to the caller while
 * the previous copy remains. All of it works on the one record behind prefs, which the command
 * interpreter changes too.
 */
#include "CommonCLIPrefs.h"

#include <cmath>
#include <cstring>

#include "AdvertDataHelpers.h"
#include "portduino/PortduinoMeshFS.h"

namespace {

// Both bounds are inclusive and lo must not exceed hi.
template <typename T>
void clampRange(T &v, T lo, T hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
}

// Floats keep a NaN as it is; comparisons with it are false anyway, this only says so.
void clampFloat(float &v, float lo, float hi) {
    if (std::isnan(v)) return;
    clampRange(v, lo, hi);
}

void clampBool(uint8_t &v) {
    if (v != 0) v = 1;
}

// Reads one field of the fixed layout; a field the file does not hold completely keeps its
// value, so a short file never leaves half a number behind.
class FieldReader {
  public:
    explicit FieldReader(fs::File &f) : file(f) {}

    // n may be at most 120, the size of buf. Reading goes through buf so that dest is touched only
    // after a complete read.
    void raw(void *dest, size_t n) {
        uint8_t buf[120];
        if (file.read(buf, n) == n) std::memcpy(dest, buf, n);
    }
    template <typename T>
    void le(T &dest) {
        uint8_t buf[sizeof(T)];
        if (file.read(buf, sizeof(T)) != sizeof(T)) return;
        uint64_t v = 0;
        // The lowest byte comes first whatever the host's byte order: 0x2C 0x01 gives 0x012C, or
        // 300. The bits are then copied unchanged, which also suits floats and signed fields.
        for (size_t i = 0; i < sizeof(T); i++) v |= uint64_t(buf[i]) << (8 * i);
        if constexpr (sizeof(T) == 1) {
            uint8_t b = uint8_t(v);
            std::memcpy(&dest, &b, 1);
        } else if constexpr (sizeof(T) == 2) {
            uint16_t w = uint16_t(v);
            std::memcpy(&dest, &w, 2);
        } else if constexpr (sizeof(T) == 4) {
            uint32_t w = uint32_t(v);
            std::memcpy(&dest, &w, 4);
        } else {
            std::memcpy(&dest, &v, 8);
        }
    }
    template <size_t N>
    void text(char (&dest)[N]) {
        raw(dest, N);
        // The old image holds the field's raw bytes; make sure it ends inside the field.
        dest[N - 1] = 0;
    }
    // Moves past bytes of the image that have no field here; n may be at most 4.
    void skip(size_t n) {
        uint8_t buf[4];
        file.read(buf, n);
    }

  private:
    fs::File &file;
};

}  // namespace

// When the current file exists but cannot be opened, the record keeps its values and the old image
// is not tried. If the save after a conversion fails, the converted values still apply in memory.
void CommonCLIPrefs::loadPrefs(PortduinoMeshFS &fs) {
    if (fs.exists(PREFS_FILE)) {
        fs::File f = fs.open(PREFS_FILE, "r");
        if (f) {
            prefs->loadSerial(f);
            f.close();
        }
    } else if (fs.exists(OLD_PREFS_FILE)) {
        loadPrefsInt(fs, OLD_PREFS_FILE);
        savePrefs(fs);
    }
}

void CommonCLIPrefs::loadPrefsInt(PortduinoMeshFS &fs, const char *filename) {
    fs::File f = fs.open(filename, "r");
    if (!f) return;

    NodePrefs &p = *prefs;
    FieldReader r(f);
    // The order and width of these reads are the file's layout, skips included; moving, adding or
    // resizing one shifts everything after it. An image that ends early leaves the remaining
    // fields at the values they had before the call.
    r.le(p.airtime_factor);
    r.text(p.node_name);
    r.skip(4);
    r.le(p.node_lat);
    r.le(p.node_lon);
    r.text(p.password);
    r.le(p.freq);
    r.le(p.tx_power_dbm);
    r.le(p.disable_fwd);
    r.le(p.advert_interval);
    r.skip(1);
    r.le(p.rx_delay_base);
    r.le(p.tx_delay_factor);
    r.text(p.guest_password);
    r.le(p.direct_tx_delay_factor);
    r.skip(4);
    r.le(p.sf);
    r.le(p.cr);
    r.le(p.allow_read_only);
    r.le(p.multi_acks);
    r.le(p.bw);
    r.le(p.agc_reset_interval);
    r.le(p.path_hash_mode);
    r.le(p.loop_detect);
    r.skip(1);
    r.le(p.flood_max);
    r.le(p.flood_advert_interval);
    r.le(p.interference_threshold);
    r.le(p.bridge_enabled);
    r.le(p.bridge_delay);
    r.le(p.bridge_pkt_src);
    r.le(p.bridge_baud);
    r.le(p.bridge_channel);
    r.text(p.bridge_secret);
    r.le(p.powersaving_enabled);
    r.skip(3);
    r.le(p.gps_enabled);
    r.le(p.gps_interval);
    r.le(p.advert_loc_policy);
    r.le(p.discovery_mod_timestamp);
    r.le(p.adc_multiplier);
    r.text(p.owner_info);
    r.le(p.rx_boosted_gain);
    r.le(p.flood_max_unscoped);
    r.le(p.flood_max_advert);
    r.le(p.radio_fem_rxgain);
    r.le(p.cad_enabled);

    clampFloat(p.rx_delay_base, 0.0f, 20.0f);
    clampFloat(p.tx_delay_factor, 0.0f, 2.0f);
    clampFloat(p.direct_tx_delay_factor, 0.0f, 2.0f);
    clampFloat(p.airtime_factor, 0.0f, 9.0f);
    clampFloat(p.freq, 150.0f, 2500.0f);
    clampFloat(p.bw, 7.8f, 500.0f);
    // The type is spelled out because the bounds are int literals and would clash with the field's
    // type in deduction. A stored 0 becomes 5 here, and 20 becomes 12.
    clampRange<uint8_t>(p.sf, 5, 12);
    clampRange<uint8_t>(p.cr, 5, 8);
    clampRange<int8_t>(p.tx_power_dbm, -9, 30);
    clampBool(p.multi_acks);
    clampFloat(p.adc_multiplier, 0.0f, 10.0f);
    clampRange<uint8_t>(p.path_hash_mode, 0, 2);
    clampBool(p.bridge_enabled);
    clampRange<uint16_t>(p.bridge_delay, 0, 10000);
    clampBool(p.bridge_pkt_src);
    clampRange<uint32_t>(p.bridge_baud, 9600, 115200);
    clampRange<uint8_t>(p.bridge_channel, 0, 14);
    clampBool(p.powersaving_enabled);
    clampBool(p.gps_enabled);
    clampRange<uint8_t>(p.advert_loc_policy, 0, 2);
    clampBool(p.rx_boosted_gain);
    clampBool(p.radio_fem_rxgain);
    clampBool(p.radio_fem_txgain);
    clampBool(p.cad_enabled);

    f.close();
}

bool CommonCLIPrefs::savePrefs(PortduinoMeshFS &fs) {
    fs::File f = fs.openForReplace(PREFS_FILE);
    if (!f) return false;
    // An incomplete text is dropped with the temporary file; the previous one stays.
    if (!prefs->saveSerial(f)) return false;
    // Success is known only once the close has succeeded, so its result is the answer.
    return f.close();
}

// Policy 0 sends the name without a position, 1 the position passed in, and any other value the
// stored one. Returns what the builder's encoding returns.
uint8_t CommonCLIPrefs::buildAdvertData(uint8_t node_type, uint8_t *app_data, double sensor_lat,
                                        double sensor_lon) {
    if (prefs->advert_loc_policy == 0) {
        AdvertDataBuilder builder(node_type, prefs->node_name);
        return builder.encodeTo(app_data);
    }
    double lat = prefs->node_lat;
    double lon = prefs->node_lon;
    if (prefs->advert_loc_policy == 1) {
        lat = sensor_lat;
        lon = sensor_lon;
    }
    AdvertDataBuilder builder(node_type, prefs->node_name, lat, lon);
    return builder.encodeTo(app_data);
}
