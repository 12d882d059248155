// "get" and "set": one table row per parameter key, holding how the value is shown, how a
// new value is checked and stored, which save it takes and what the application is told.

#include "CommonCLI.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "CommonCLIText.h"
#include "Utils.h"

using namespace cli_text;

namespace {

// What a row's "get" and "set" work on.
struct ParamContext {
    NodePrefs &p;
    CommonCLICallbacks &app;
    mesh::MainBoard &board;
    char *tmp;  // the interpreter's scratch buffer
    size_t tmp_size;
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
    uint8_t flags = 0;
    void (*get)(ParamContext &c) = nullptr;
    SetResult (*set)(ParamContext &c, const char *value) = nullptr;  // null: read-only
    Save save = Save::NONE;
    // After a change was saved: applying it, which may replace the reply.
    void (*after)(ParamContext &c) = nullptr;
    // After a change that could not be saved was taken back: whatever the row did outside
    // the record is undone from the restored record.
    void (*undo)(ParamContext &c) = nullptr;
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

using P = NodePrefsValues;

// The common forms of a row, for a field F of the record.
template <auto F>
void showNumber(ParamContext &c) {
    c.printf("> %d", int(c.p.*F));
}

template <auto F>
void showDecimal(ParamContext &c) {
    c.printf("> %s", StrHelper::ftoa(float(c.p.*F)));
}

template <auto F>
void showOnOff(ParamContext &c) {
    c.printf("> %s", onOff(c.p.*F));
}

template <auto F>
void showText(ParamContext &c) {
    c.printf("> %s", c.p.*F);
}

// "on" when the value begins with on, anything else off.
template <auto F>
SetResult storeOnOff(ParamContext &c, const char *value) {
    c.p.*F = startsWith(value, "on") ? 1 : 0;
    return ok(c);
}

// An integer, kept in the field's width.
template <auto F>
SetResult storeInteger(ParamContext &c, const char *value) {
    c.p.*F = static_cast<std::remove_reference_t<decltype(c.p.*F)>>(toInt(value));
    return ok(c);
}

// An integer in LO..HI.
template <auto F, int LO, int HI, const char *ERROR>
SetResult storeIntegerIn(ParamContext &c, const char *value) {
    int n = toInt(value);
    if (n < LO || n > HI) return reject(c, ERROR);
    c.p.*F = static_cast<std::remove_reference_t<decltype(c.p.*F)>>(n);
    return ok(c);
}

// A decimal, unchecked; a float field takes the float conversion, not a narrowed double.
template <auto F>
SetResult storeDecimal(ParamContext &c, const char *value) {
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(c.p.*F)>, float>) {
        c.p.*F = toFloat(value);
    } else {
        c.p.*F = std::strtod(value, nullptr);
    }
    return ok(c);
}

// A decimal in LO..HI (whole numbers); NaN is refused.
template <auto F, int LO, int HI, const char *ERROR>
SetResult storeDecimalIn(ParamContext &c, const char *value) {
    float f = toFloat(value);
    if (!(f >= float(LO) && f <= float(HI))) return reject(c, ERROR);
    c.p.*F = f;
    return ok(c);
}

template <auto F>
SetResult storeText(ParamContext &c, const char *value) {
    StrHelper::strncpy(c.p.*F, value, sizeof(c.p.*F));
    return ok(c);
}

constexpr char MAX_64[] = "Error, max 64";
constexpr char MUST_0_2[] = "Error, must be 0-2";
constexpr char MUST_0_20[] = "Error, must be 0-20";
constexpr char MUST_0_1_2[] = "Error, must be 0,1, or 2";

bool validRadio(float freq, float bw, int sf, int cr) {
    return freq >= 150.0f && freq <= 2500.0f && sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 &&
           bw >= 7.0f && bw <= 500.0f;
}

SetResult setRadio(ParamContext &c, const char *value) {
    StrHelper::strncpy(c.tmp, value, c.tmp_size);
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

// The front-end gains, LNA true for the receive side and false for the transmit side.
// They are applied by the board first; only what it accepted is stored. Their replies show
// the board's state, not the record's.
template <bool LNA>
void showFemGain(ParamContext &c) {
    bool can = LNA ? c.board.canControlLoRaFemLna() : c.board.canControlLoRaFemPaGain();
    if (!can) return c.text("Error: unsupported");
    c.printf("> %s", onOff(LNA ? c.board.isLoRaFemLnaEnabled() : c.board.isLoRaFemPaGainEnabled()));
}

template <bool LNA>
bool applyFemGain(ParamContext &c, bool on) {
    return LNA ? c.board.setLoRaFemLnaEnabled(on) : c.board.setLoRaFemPaGainEnabled(on);
}

template <bool LNA>
SetResult storeFemGain(ParamContext &c, const char *value) {
    bool can = LNA ? c.board.canControlLoRaFemLna() : c.board.canControlLoRaFemPaGain();
    if (!can) return reject(c, "Error: unsupported");
    const char *which = LNA ? "RX" : "TX";
    bool on;
    if (startsWith(value, "on")) {
        on = true;
    } else if (startsWith(value, "off")) {
        on = false;
    } else {
        return reject(c, "Error: state must be on or off");
    }
    if (!applyFemGain<LNA>(c, on)) {
        c.printf("Error: failed to apply LoRa FEM %s gain", which);
        return SetResult::REJECTED;
    }
    (LNA ? c.p.radio_fem_rxgain : c.p.radio_fem_txgain) = on ? 1 : 0;
    c.printf("OK - LoRa FEM %s gain %s", which, on ? "on" : "off");
    return SetResult::CHANGED;
}

// Puts the board back to the record's setting.
template <bool LNA>
void restoreFemGain(ParamContext &c) {
    applyFemGain<LNA>(c, (LNA ? c.p.radio_fem_rxgain : c.p.radio_fem_txgain) != 0);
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
    wipe(c.tmp, c.tmp_size);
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
     Save::PREFS},
    {"af", 0, showDecimal<&P::airtime_factor>, storeDecimal<&P::airtime_factor>, Save::PREFS},
    {"int.thresh", 0, showNumber<&P::interference_threshold>,
     storeInteger<&P::interference_threshold>, Save::PREFS},
    {"cad", 0, showOnOff<&P::cad_enabled>, storeOnOff<&P::cad_enabled>, Save::PREFS},
    // Kept in units of 4 seconds.
    {"agc.reset.interval", 0, [](ParamContext &c) { c.printf("> %d", c.p.agc_reset_interval * 4); },
     [](ParamContext &c, const char *v) {
         c.p.agc_reset_interval = uint8_t(toInt(v) / 4);
         c.printf("OK - interval rounded to %d", c.p.agc_reset_interval * 4);
         return SetResult::CHANGED;
     },
     Save::PREFS},
    {"multi.acks", 0, showNumber<&P::multi_acks>, storeInteger<&P::multi_acks>, Save::PREFS},
    {"allow.read.only", 0, showOnOff<&P::allow_read_only>, storeOnOff<&P::allow_read_only>,
     Save::PREFS},
    {"flood.advert.interval", 0, showNumber<&P::flood_advert_interval>,
     [](ParamContext &c, const char *v) {
         uint32_t hours = CommonCLI::_atoi(v);
         if (hours == 1 || hours == 2 || hours > 168) {
             return reject(c, "Error: interval range is 3-168 hours");
         }
         c.p.flood_advert_interval = uint8_t(hours);
         return ok(c);
     },
     Save::PREFS, [](ParamContext &c) { c.app.updateFloodAdvertTimer(); }},
    // Kept in units of 2 minutes.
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
     Save::PREFS, [](ParamContext &c) { c.app.updateAdvertTimer(); }},
    {"guest.password", 0, showText<&P::guest_password>, storeText<&P::guest_password>, Save::PREFS},
    // The identity is stored by the application, not in the record.
    {"prv.key", GET_LOCAL, getPrivateKey, setPrivateKey},
    {"name", 0, showText<&P::node_name>,
     [](ParamContext &c, const char *v) {
         if (!CommonCLI::isValidName(v)) return reject(c, "Error, bad chars");
         return storeText<&P::node_name>(c, v);
     },
     Save::PREFS},
    {"repeat", 0, [](ParamContext &c) { c.printf("> %s", c.p.disable_fwd ? "off" : "on"); },
     [](ParamContext &c, const char *v) {
         c.p.disable_fwd = startsWith(v, "off") ? 1 : 0;
         c.text(c.p.disable_fwd ? "OK - repeat is now OFF" : "OK - repeat is now ON");
         return SetResult::CHANGED;
     },
     Save::PREFS},
    {"lat", 0, showDecimal<&P::node_lat>, storeDecimal<&P::node_lat>, Save::PREFS},
    {"lon", 0, showDecimal<&P::node_lon>, storeDecimal<&P::node_lon>, Save::PREFS},
    // Stored even when the radio cannot apply it, so that the setting survives a change of
    // radio.
    {"radio.rxgain", 0, showOnOff<&P::rx_boosted_gain>, storeOnOff<&P::rx_boosted_gain>,
     Save::PREFS,
     [](ParamContext &c) {
         if (!c.app.setRxBoostedGain(c.p.rx_boosted_gain != 0)) c.text("Error: unsupported");
     }},
    {"radio.fem.rxgain", 0, showFemGain<true>, storeFemGain<true>, Save::PREFS, nullptr,
     restoreFemGain<true>},
    {"radio.fem.txgain", 0, showFemGain<false>, storeFemGain<false>, Save::PREFS, nullptr,
     restoreFemGain<false>},
    // Takes effect at the next start. Saved without the advert-interval rule.
    {"radio", 0,
     [](ParamContext &c) {
         // ftoa and ftoa3 have a static buffer each, so both may appear in one reply.
         c.printf("> %s,%s,%d,%d", StrHelper::ftoa(c.p.freq), StrHelper::ftoa3(c.p.bw), c.p.sf,
                  c.p.cr);
     },
     setRadio, Save::DIRECT},
    {"rxdelay", 0, showDecimal<&P::rx_delay_base>,
     storeDecimalIn<&P::rx_delay_base, 0, 20, MUST_0_20>, Save::PREFS},
    {"txdelay", 0, showDecimal<&P::tx_delay_factor>,
     storeDecimalIn<&P::tx_delay_factor, 0, 2, MUST_0_2>, Save::PREFS},
    {"flood.max.advert", 0, showNumber<&P::flood_max_advert>,
     storeIntegerIn<&P::flood_max_advert, 0, 64, MAX_64>, Save::PREFS},
    {"flood.max.unscoped", 0, showNumber<&P::flood_max_unscoped>,
     storeIntegerIn<&P::flood_max_unscoped, 0, 64, MAX_64>, Save::PREFS},
    {"flood.max", 0, showNumber<&P::flood_max>, storeIntegerIn<&P::flood_max, 0, 64, MAX_64>,
     Save::PREFS},
    {"direct.txdelay", 0, showDecimal<&P::direct_tx_delay_factor>,
     storeDecimalIn<&P::direct_tx_delay_factor, 0, 2, MUST_0_2>, Save::PREFS},
    {"owner.info", 0, getOwnerInfo, setOwnerInfo, Save::PREFS},
    {"path.hash.mode", 0, showNumber<&P::path_hash_mode>,
     storeIntegerIn<&P::path_hash_mode, 0, 2, MUST_0_1_2>, Save::PREFS},
    {"loop.detect", 0,
     [](ParamContext &c) {
         c.printf("> %s", LOOP_MODES[c.p.loop_detect < 3 ? c.p.loop_detect : 3]);
     },
     setLoopDetect, Save::PREFS},
    {"tx", GET_WORD, showNumber<&P::tx_power_dbm>, storeInteger<&P::tx_power_dbm>, Save::PREFS,
     [](ParamContext &c) { c.app.setTxPower(c.p.tx_power_dbm); }},
    // Takes effect at the next start.
    {"freq", SET_LOCAL, showDecimal<&P::freq>,
     [](ParamContext &c, const char *v) {
         c.p.freq = toFloat(v);
         c.text("OK - reboot to apply");
         return SetResult::CHANGED;
     },
     Save::PREFS},
    {"public.key", 0,
     [](ParamContext &c) {
         mesh::Utils::toHex(c.tmp, c.app.getSelfId().pub_key, mesh::PUB_KEY_BYTES);
         c.printf("> %s", c.tmp);
     }},
    {"role", 0, [](ParamContext &c) { c.printf("> %s", c.app.getRole()); }},
    {"bridge.type", 0, [](ParamContext &c) { c.text("> none"); }},
    {"bootloader.ver", 0, [](ParamContext &c) { c.text("Error: unsupported"); }},
    {"adc.multiplier", 0,
     [](ParamContext &c) {
         float m = c.board.getAdcMultiplier();
         if (m == 0.0f) return c.text("Error: unsupported");
         c.printf("> %.3f", double(m));
     },
     setAdcMultiplier, Save::PREFS, nullptr,
     [](ParamContext &c) { c.board.setAdcMultiplier(c.p.adc_multiplier); }},
    {"pwrmgt.support", 0, [](ParamContext &c) { c.text("> unsupported"); }},
    {"pwrmgt.source", 0, [](ParamContext &c) { c.text("ERROR: Power management not supported"); }},
    {"pwrmgt.bootreason", 0,
     [](ParamContext &c) {
         const char *reset = c.board.getResetReasonString(c.board.getResetReason());
         const char *shutdown = c.board.getShutdownReasonString(c.board.getShutdownReason());
         c.printf("> Reset: %s; Shutdown: %s", reset, shutdown);
     }},
    {"pwrmgt.bootmv", 0, [](ParamContext &c) { c.text("ERROR: Power management not supported"); }},
    {"extra.sf", 0, getExtraSf},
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
    ParamContext c{*_prefs, *_callbacks, *_board, tmp, sizeof(tmp), reply, size};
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
    ParamContext c{*_prefs, *_callbacks, *_board, tmp, sizeof(tmp), reply, size};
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
