// "get" and "set": one table row per parameter key, holding how the value is shown, how a
// new value is checked and stored, which save it takes and what the application is told.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommonCLI.h"
#include "CommonCLIText.h"
#include "Utils.h"

using namespace cli_text;

namespace {

// What a row's "get" and "set" work on.
struct ParamContext {
    NodePrefs &p;
    CommonCLICallbacks &app;
    mesh::MainBoard &board;
    char *tmp;  // the interpreter's 132-byte scratch buffer
    char *reply;
    size_t size;

    __attribute__((format(printf, 2, 3))) void printf(const char *fmt, ...) {
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(reply, size, fmt, args);
        va_end(args);
    }
    void text(const char *s) { replyText(reply, size, s); }
};

enum class SetResult : uint8_t {
    REJECTED,  // the reply holds the error; nothing changed
    CHANGED,   // the record changed and the reply holds the success text; save it
    DONE,      // the row did all there is to do (nothing of the record to save)
};

enum class Save : uint8_t {
    NONE,    // nothing of the record to store: read-only keys, and the identity
    PREFS,   // the commands' save, with its advert-interval rule
    DIRECT,  // the application's save callback, without that rule
};

enum ParamFlags : uint8_t {
    GET_LOCAL = 1,  // "get" only from the console; from the mesh the key is not recognised
    SET_LOCAL = 2,  // the same for "set"
    GET_WORD = 4,   // "get" needs the end of the text or a space after the key
};

struct ParamRow {
    const char *key;
    uint8_t flags;
    void (*get)(ParamContext &c);
    SetResult (*set)(ParamContext &c, const char *value);  // null: the key is read-only
    Save save;
    // After a change was saved: applying it, which may replace the reply.
    void (*after)(ParamContext &c);
    // After a change that could not be saved was taken back: whatever the row did outside
    // the record is undone from the restored record.
    void (*undo)(ParamContext &c);
};

const char *onOff(uint8_t flag) {
    return flag ? "on" : "off";
}

// The duty cycle 100 / (factor + 1) as whole and tenths, a half rounding up. The factor
// is set without a check, so values that give no finite cycle are shown bounded.
void formatDutyCycle(ParamContext &c, const char *prefix) {
    double tenths = std::floor(100.0 / (double(c.p.airtime_factor) + 1.0) * 10.0 + 0.5);
    if (std::isnan(tenths)) tenths = 0;
    if (tenths > 1e9) tenths = 1e9;
    if (tenths < -1e9) tenths = -1e9;
    long t = long(tenths);
    c.printf("%s%s%ld.%ld%%", prefix, t < 0 ? "-" : "", std::labs(t) / 10, std::labs(t) % 10);
}

SetResult ok(ParamContext &c) {
    c.text("OK");
    return SetResult::CHANGED;
}

SetResult reject(ParamContext &c, const char *error) {
    c.text(error);
    return SetResult::REJECTED;
}

// An integer in lo..hi stored in an 8-bit field.
SetResult setByte(ParamContext &c, uint8_t &field, const char *value, int lo, int hi,
                  const char *error) {
    int n = toInt(value);
    if (n < lo || n > hi) return reject(c, error);
    field = uint8_t(n);
    return ok(c);
}

// A decimal in lo..hi (NaN refused) stored in a float field.
SetResult setFloat(ParamContext &c, float &field, const char *value, float lo, float hi,
                   const char *error) {
    float f = toFloat(value);
    if (!(f >= lo && f <= hi)) return reject(c, error);
    field = f;
    return ok(c);
}

SetResult setFlag(ParamContext &c, uint8_t &field, const char *value) {
    field = startsWith(value, "on") ? 1 : 0;
    return ok(c);
}

bool validRadio(float freq, float bw, int sf, int cr) {
    return freq >= 150.0f && freq <= 2500.0f && sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 &&
           bw >= 7.0f && bw <= 500.0f;
}

SetResult setRadio(ParamContext &c, const char *value) {
    StrHelper::strncpy(c.tmp, value, 132);
    const char *parts[4];
    int n = mesh::Utils::parseTextParts(c.tmp, parts, 4, ',');
    float freq = n > 0 ? toFloat(parts[0]) : 0;
    float bw = n > 1 ? toFloat(parts[1]) : 0;
    int sf = n > 2 ? toInt(parts[2]) : 0;
    int cr = n > 3 ? toInt(parts[3]) : 0;
    if (!validRadio(freq, bw, sf, cr)) return reject(c, "Error, invalid radio params");
    c.p.sf = uint8_t(sf);
    c.p.cr = uint8_t(cr);
    c.p.freq = freq;
    c.p.bw = bw;
    c.text("OK - reboot to apply");
    return SetResult::CHANGED;
}

SetResult setPrivateKey(ParamContext &c, const char *value) {
    uint8_t prv[mesh::PRV_KEY_BYTES];
    SetResult result = SetResult::DONE;
    if (mesh::Utils::fromHex(prv, sizeof(prv), value) &&
        mesh::LocalIdentity::validatePrivateKey(prv)) {
        mesh::LocalIdentity new_id;
        new_id.readFrom(prv, sizeof(prv));
        if (c.app.saveIdentity(new_id)) {
            mesh::Utils::toHex(c.tmp, new_id.pub_key, mesh::PUB_KEY_BYTES);
            c.printf("OK, reboot to apply! New pubkey: %s", c.tmp);
        } else {
            c.text(CommonCLI::SAVE_FAILED);
        }
        wipe(new_id.prv_key, sizeof(new_id.prv_key));
    } else {
        result = reject(c, "Error, bad key");
    }
    wipe(prv, sizeof(prv));
    return result;
}

// The front-end gains are applied by the board first; only what it accepted is stored.
SetResult setFemGain(ParamContext &c, bool lna, const char *value) {
    bool can = lna ? c.board.canControlLoRaFemLna() : c.board.canControlLoRaFemPaGain();
    if (!can) return reject(c, "Error: unsupported");
    const char *which = lna ? "RX" : "TX";
    bool on;
    if (startsWith(value, "on")) {
        on = true;
    } else if (startsWith(value, "off")) {
        on = false;
    } else {
        return reject(c, "Error: state must be on or off");
    }
    bool applied = lna ? c.board.setLoRaFemLnaEnabled(on) : c.board.setLoRaFemPaGainEnabled(on);
    if (!applied) {
        c.printf("Error: failed to apply LoRa FEM %s gain", which);
        return SetResult::REJECTED;
    }
    (lna ? c.p.radio_fem_rxgain : c.p.radio_fem_txgain) = on ? 1 : 0;
    c.printf("OK - LoRa FEM %s gain %s", which, on ? "on" : "off");
    return SetResult::CHANGED;
}

SetResult setAdcMultiplier(ParamContext &c, const char *value) {
    float a = toFloat(value);
    c.p.adc_multiplier = a;
    if (!c.board.setAdcMultiplier(a)) {
        // The board keeps its own default; nothing is stored.
        c.p.adc_multiplier = 0;
        c.text("Error: unsupported");
        return SetResult::DONE;
    }
    if (a == 0.0f) {
        c.text("OK - using default board multiplier");
    } else {
        c.printf("OK - multiplier set to %.3f", double(a));
    }
    return SetResult::CHANGED;
}

void getOwnerInfo(ParamContext &c) {
    // Line feeds would end the reply line on the console; shown as the bars they were
    // typed as.
    size_t len = c.size - 1;
    size_t out = 0;
    for (const char *s = "> "; *s && out < len; s++) c.reply[out++] = *s;
    for (const char *s = c.p.owner_info; *s && out < len; s++) {
        c.reply[out++] = *s == '\n' ? '|' : *s;
    }
    c.reply[out] = 0;
}

SetResult setOwnerInfo(ParamContext &c, const char *value) {
    // A command line cannot hold a line feed, so lines are typed separated by bars.
    char *info = c.p.owner_info;
    size_t i = 0;
    for (; value[i] != 0 && i < sizeof(c.p.owner_info) - 1; i++) {
        info[i] = value[i] == '|' ? '\n' : value[i];
    }
    info[i] = 0;
    return ok(c);
}

const char *const LOOP_MODES[] = {"off", "minimal", "moderate", "strict"};

SetResult setLoopDetect(ParamContext &c, const char *value) {
    for (int i = 0; i < 4; i++) {
        if (startsWith(value, LOOP_MODES[i])) {
            c.p.loop_detect = uint8_t(i);
            return ok(c);
        }
    }
    return reject(c, "Error, must be: off, minimal, moderate, or strict");
}

void getPrivateKey(ParamContext &c) {
    uint8_t prv[mesh::PRV_KEY_BYTES];
    c.app.getSelfId().writeTo(prv, sizeof(prv));
    mesh::Utils::toHex(c.tmp, prv, sizeof(prv));
    c.printf("> %s", c.tmp);
    wipe(prv, sizeof(prv));
    wipe(c.tmp, 132);
}

void getExtraSf(ParamContext &c) {
    size_t len = 0;
    c.reply[0] = 0;
    int i = 0;
    for (; i < 3 && c.p.extra_sf[i] != 0 && len < c.size; i++) {
        len += size_t(
            std::snprintf(c.reply + len, c.size - len, i == 0 ? "%d" : ",%d", c.p.extra_sf[i]));
    }
    if (i == 0) c.text("No extra SF configured");
}

// In the order "get" tests them: the tests are prefix tests, so a key that begins like a
// later one comes first ("radio.rxgain" before "radio", "flood.max.advert" before
// "flood.max", "txdelay" before "tx"). "set" needs the key and a space, so its order does
// not matter.
const ParamRow PARAMS[] = {
    {"dutycycle", 0, [](ParamContext &c) { formatDutyCycle(c, "> "); },
     [](ParamContext &c, const char *v) {
         double d = std::strtod(v, nullptr);
         if (!(d >= 1.0 && d <= 100.0)) return reject(c, "ERROR: dutycycle must be 1-100");
         c.p.airtime_factor = float(100.0 / d - 1.0);
         formatDutyCycle(c, "OK - ");
         return SetResult::CHANGED;
     },
     Save::PREFS, nullptr, nullptr},
    {"af", 0, [](ParamContext &c) { c.printf("> %s", StrHelper::ftoa(c.p.airtime_factor)); },
     [](ParamContext &c, const char *v) {
         c.p.airtime_factor = toFloat(v);
         return ok(c);
     },
     Save::PREFS, nullptr, nullptr},
    {"int.thresh", 0, [](ParamContext &c) { c.printf("> %d", c.p.interference_threshold); },
     [](ParamContext &c, const char *v) {
         c.p.interference_threshold = uint8_t(toInt(v));
         return ok(c);
     },
     Save::PREFS, nullptr, nullptr},
    {"cad", 0, [](ParamContext &c) { c.printf("> %s", onOff(c.p.cad_enabled)); },
     [](ParamContext &c, const char *v) { return setFlag(c, c.p.cad_enabled, v); }, Save::PREFS,
     nullptr, nullptr},
    {"agc.reset.interval", 0,
     [](ParamContext &c) { c.printf("> %d", c.p.agc_reset_interval * 4); },
     [](ParamContext &c, const char *v) {
         c.p.agc_reset_interval = uint8_t(toInt(v) / 4);
         c.printf("OK - interval rounded to %d", c.p.agc_reset_interval * 4);
         return SetResult::CHANGED;
     },
     Save::PREFS, nullptr, nullptr},
    {"multi.acks", 0, [](ParamContext &c) { c.printf("> %d", c.p.multi_acks); },
     [](ParamContext &c, const char *v) {
         c.p.multi_acks = uint8_t(toInt(v));
         return ok(c);
     },
     Save::PREFS, nullptr, nullptr},
    {"allow.read.only", 0, [](ParamContext &c) { c.printf("> %s", onOff(c.p.allow_read_only)); },
     [](ParamContext &c, const char *v) { return setFlag(c, c.p.allow_read_only, v); },
     Save::PREFS, nullptr, nullptr},
    {"flood.advert.interval", 0,
     [](ParamContext &c) { c.printf("> %d", c.p.flood_advert_interval); },
     [](ParamContext &c, const char *v) {
         uint32_t hours = CommonCLI::_atoi(v);
         if (hours == 1 || hours == 2 || hours > 168) {
             return reject(c, "Error: interval range is 3-168 hours");
         }
         c.p.flood_advert_interval = uint8_t(hours);
         return ok(c);
     },
     Save::PREFS, [](ParamContext &c) { c.app.updateFloodAdvertTimer(); }, nullptr},
    {"advert.interval", 0, [](ParamContext &c) { c.printf("> %d", c.p.advert_interval * 2); },
     [](ParamContext &c, const char *v) {
         uint32_t mins = CommonCLI::_atoi(v);
         if ((mins >= 1 && mins <= 59) || mins > 240) {
             c.printf("Error: interval range is %d-240 minutes", 60);
             return SetResult::REJECTED;
         }
         c.p.advert_interval = uint8_t(mins / 2);
         return ok(c);
     },
     Save::PREFS, [](ParamContext &c) { c.app.updateAdvertTimer(); }, nullptr},
    {"guest.password", 0, [](ParamContext &c) { c.printf("> %s", c.p.guest_password); },
     [](ParamContext &c, const char *v) {
         StrHelper::strncpy(c.p.guest_password, v, sizeof(c.p.guest_password));
         return ok(c);
     },
     Save::PREFS, nullptr, nullptr},
    // The identity is stored by the application, not in the record.
    {"prv.key", GET_LOCAL, getPrivateKey, setPrivateKey, Save::NONE, nullptr, nullptr},
    {"name", 0, [](ParamContext &c) { c.printf("> %s", c.p.node_name); },
     [](ParamContext &c, const char *v) {
         if (!CommonCLI::isValidName(v)) return reject(c, "Error, bad chars");
         StrHelper::strncpy(c.p.node_name, v, sizeof(c.p.node_name));
         return ok(c);
     },
     Save::PREFS, nullptr, nullptr},
    {"repeat", 0, [](ParamContext &c) { c.printf("> %s", c.p.disable_fwd ? "off" : "on"); },
     [](ParamContext &c, const char *v) {
         c.p.disable_fwd = startsWith(v, "off") ? 1 : 0;
         c.text(c.p.disable_fwd ? "OK - repeat is now OFF" : "OK - repeat is now ON");
         return SetResult::CHANGED;
     },
     Save::PREFS, nullptr, nullptr},
    {"lat", 0, [](ParamContext &c) { c.printf("> %s", StrHelper::ftoa(float(c.p.node_lat))); },
     [](ParamContext &c, const char *v) {
         c.p.node_lat = std::strtod(v, nullptr);
         return ok(c);
     },
     Save::PREFS, nullptr, nullptr},
    {"lon", 0, [](ParamContext &c) { c.printf("> %s", StrHelper::ftoa(float(c.p.node_lon))); },
     [](ParamContext &c, const char *v) {
         c.p.node_lon = std::strtod(v, nullptr);
         return ok(c);
     },
     Save::PREFS, nullptr, nullptr},
    // Stored even when the radio cannot apply it, so that the setting survives a change of
    // radio.
    {"radio.rxgain", 0, [](ParamContext &c) { c.printf("> %s", onOff(c.p.rx_boosted_gain)); },
     [](ParamContext &c, const char *v) { return setFlag(c, c.p.rx_boosted_gain, v); },
     Save::PREFS,
     [](ParamContext &c) {
         if (!c.app.setRxBoostedGain(c.p.rx_boosted_gain != 0)) c.text("Error: unsupported");
     },
     nullptr},
    // The front-end replies show the board's state, not the record's.
    {"radio.fem.rxgain", 0,
     [](ParamContext &c) {
         if (!c.board.canControlLoRaFemLna()) return c.text("Error: unsupported");
         c.printf("> %s", onOff(c.board.isLoRaFemLnaEnabled()));
     },
     [](ParamContext &c, const char *v) { return setFemGain(c, true, v); }, Save::PREFS, nullptr,
     [](ParamContext &c) { c.board.setLoRaFemLnaEnabled(c.p.radio_fem_rxgain != 0); }},
    {"radio.fem.txgain", 0,
     [](ParamContext &c) {
         if (!c.board.canControlLoRaFemPaGain()) return c.text("Error: unsupported");
         c.printf("> %s", onOff(c.board.isLoRaFemPaGainEnabled()));
     },
     [](ParamContext &c, const char *v) { return setFemGain(c, false, v); }, Save::PREFS, nullptr,
     [](ParamContext &c) { c.board.setLoRaFemPaGainEnabled(c.p.radio_fem_txgain != 0); }},
    // Takes effect at the next start. Saved without the advert-interval rule.
    {"radio", 0,
     [](ParamContext &c) {
         // ftoa and ftoa3 have a static buffer each, so both may appear in one reply.
         c.printf("> %s,%s,%d,%d", StrHelper::ftoa(c.p.freq), StrHelper::ftoa3(c.p.bw), c.p.sf,
                  c.p.cr);
     },
     setRadio, Save::DIRECT, nullptr, nullptr},
    {"rxdelay", 0, [](ParamContext &c) { c.printf("> %s", StrHelper::ftoa(c.p.rx_delay_base)); },
     [](ParamContext &c, const char *v) {
         return setFloat(c, c.p.rx_delay_base, v, 0.0f, 20.0f, "Error, must be 0-20");
     },
     Save::PREFS, nullptr, nullptr},
    {"txdelay", 0,
     [](ParamContext &c) { c.printf("> %s", StrHelper::ftoa(c.p.tx_delay_factor)); },
     [](ParamContext &c, const char *v) {
         return setFloat(c, c.p.tx_delay_factor, v, 0.0f, 2.0f, "Error, must be 0-2");
     },
     Save::PREFS, nullptr, nullptr},
    {"flood.max.advert", 0, [](ParamContext &c) { c.printf("> %d", c.p.flood_max_advert); },
     [](ParamContext &c, const char *v) {
         return setByte(c, c.p.flood_max_advert, v, 0, 64, "Error, max 64");
     },
     Save::PREFS, nullptr, nullptr},
    {"flood.max.unscoped", 0, [](ParamContext &c) { c.printf("> %d", c.p.flood_max_unscoped); },
     [](ParamContext &c, const char *v) {
         return setByte(c, c.p.flood_max_unscoped, v, 0, 64, "Error, max 64");
     },
     Save::PREFS, nullptr, nullptr},
    {"flood.max", 0, [](ParamContext &c) { c.printf("> %d", c.p.flood_max); },
     [](ParamContext &c, const char *v) {
         return setByte(c, c.p.flood_max, v, 0, 64, "Error, max 64");
     },
     Save::PREFS, nullptr, nullptr},
    {"direct.txdelay", 0,
     [](ParamContext &c) { c.printf("> %s", StrHelper::ftoa(c.p.direct_tx_delay_factor)); },
     [](ParamContext &c, const char *v) {
         return setFloat(c, c.p.direct_tx_delay_factor, v, 0.0f, 2.0f, "Error, must be 0-2");
     },
     Save::PREFS, nullptr, nullptr},
    {"owner.info", 0, getOwnerInfo, setOwnerInfo, Save::PREFS, nullptr, nullptr},
    {"path.hash.mode", 0, [](ParamContext &c) { c.printf("> %d", c.p.path_hash_mode); },
     [](ParamContext &c, const char *v) {
         return setByte(c, c.p.path_hash_mode, v, 0, 2, "Error, must be 0,1, or 2");
     },
     Save::PREFS, nullptr, nullptr},
    {"loop.detect", 0,
     [](ParamContext &c) { c.printf("> %s", LOOP_MODES[c.p.loop_detect < 3 ? c.p.loop_detect : 3]); },
     setLoopDetect, Save::PREFS, nullptr, nullptr},
    {"tx", GET_WORD, [](ParamContext &c) { c.printf("> %d", c.p.tx_power_dbm); },
     [](ParamContext &c, const char *v) {
         c.p.tx_power_dbm = int8_t(toInt(v));
         return ok(c);
     },
     Save::PREFS, [](ParamContext &c) { c.app.setTxPower(c.p.tx_power_dbm); }, nullptr},
    // Takes effect at the next start.
    {"freq", SET_LOCAL, [](ParamContext &c) { c.printf("> %s", StrHelper::ftoa(c.p.freq)); },
     [](ParamContext &c, const char *v) {
         c.p.freq = toFloat(v);
         c.text("OK - reboot to apply");
         return SetResult::CHANGED;
     },
     Save::PREFS, nullptr, nullptr},
    {"public.key", 0,
     [](ParamContext &c) {
         mesh::Utils::toHex(c.tmp, c.app.getSelfId().pub_key, mesh::PUB_KEY_BYTES);
         c.printf("> %s", c.tmp);
     },
     nullptr, Save::NONE, nullptr, nullptr},
    {"role", 0, [](ParamContext &c) { c.printf("> %s", c.app.getRole()); }, nullptr, Save::NONE,
     nullptr, nullptr},
    {"bridge.type", 0, [](ParamContext &c) { c.text("> none"); }, nullptr, Save::NONE, nullptr,
     nullptr},
    {"bootloader.ver", 0, [](ParamContext &c) { c.text("Error: unsupported"); }, nullptr,
     Save::NONE, nullptr, nullptr},
    {"adc.multiplier", 0,
     [](ParamContext &c) {
         float m = c.board.getAdcMultiplier();
         if (m == 0.0f) return c.text("Error: unsupported");
         c.printf("> %.3f", double(m));
     },
     setAdcMultiplier, Save::PREFS, nullptr,
     [](ParamContext &c) { c.board.setAdcMultiplier(c.p.adc_multiplier); }},
    {"pwrmgt.support", 0, [](ParamContext &c) { c.text("> unsupported"); }, nullptr, Save::NONE,
     nullptr, nullptr},
    {"pwrmgt.source", 0, [](ParamContext &c) { c.text("ERROR: Power management not supported"); },
     nullptr, Save::NONE, nullptr, nullptr},
    {"pwrmgt.bootreason", 0,
     [](ParamContext &c) {
         const char *reset = c.board.getResetReasonString(c.board.getResetReason());
         const char *shutdown = c.board.getShutdownReasonString(c.board.getShutdownReason());
         c.printf("> Reset: %s; Shutdown: %s", reset, shutdown);
     },
     nullptr, Save::NONE, nullptr, nullptr},
    {"pwrmgt.bootmv", 0, [](ParamContext &c) { c.text("ERROR: Power management not supported"); },
     nullptr, Save::NONE, nullptr, nullptr},
    {"extra.sf", 0, getExtraSf, nullptr, Save::NONE, nullptr, nullptr},
};

// The key followed by one space: the value starts after it.
const char *setValue(const char *config, const char *key) {
    size_t n = std::strlen(key);
    if (std::strncmp(config, key, n) != 0 || config[n] != ' ') return nullptr;
    return config + n + 1;
}

}  // namespace

void CommonCLI::handleGetCmd(uint32_t sender_timestamp, char *command, char *reply,
                             size_t reply_size) {
    size_t size = reply_size < REPLY_SIZE ? reply_size : REPLY_SIZE;
    if (size == 0) return;
    const char *config = command + 4;
    bool local = sender_timestamp == 0;
    ParamContext c{*_prefs, *_callbacks, *_board, tmp, reply, size};
    for (const ParamRow &row : PARAMS) {
        if ((row.flags & GET_LOCAL) && !local) continue;
        bool match =
            (row.flags & GET_WORD) ? startsWithWord(config, row.key) : startsWith(config, row.key);
        if (match) return row.get(c);
    }
    replyf(reply, size, "??: %s", config);
}

void CommonCLI::handleSetCmd(uint32_t sender_timestamp, char *command, char *reply,
                             size_t reply_size) {
    size_t size = reply_size < REPLY_SIZE ? reply_size : REPLY_SIZE;
    if (size == 0) return;
    const char *config = command + 4;
    bool local = sender_timestamp == 0;
    ParamContext c{*_prefs, *_callbacks, *_board, tmp, reply, size};
    for (const ParamRow &row : PARAMS) {
        if (row.set == nullptr || ((row.flags & SET_LOCAL) && !local)) continue;
        const char *value = setValue(config, row.key);
        if (value == nullptr) continue;

        NodePrefsValues before = _prefs->values();
        if (row.set(c, value) != SetResult::CHANGED || row.save == Save::NONE) return;
        bool saved = row.save == Save::DIRECT ? _callbacks->savePrefs() : savePrefs();
        if (keepOrRestore(saved, before, reply, size)) {
            if (row.after) row.after(c);
        } else if (row.undo) {
            row.undo(c);
        }
        return;
    }
    replyf(reply, size, "unknown config: %.142s", config);
}
