#include "CommonCLI.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <RTClib.h>

#include "RegionMap.h"
#include "SensorManager.h"
#include "TxtDataHelpers.h"
#include "Utils.h"

namespace {

// "clkreboot" restarts with the clock at 2024-05-15 10:52:31 UTC, a time known to lie
// before any real one, so that the next "clock sync" or "time" is accepted.
constexpr uint32_t CLKREBOOT_TIME = 1715770351u;

constexpr int ADVERT_DELAY_MILLIS = 1500;

// A "sensor list" page stops adding settings once this many characters are written.
constexpr int SENSOR_LIST_PAGE_CHARS = 133;

// Room kept for "... next:<index>" when a long setting would push it off the page.
constexpr size_t SENSOR_LIST_NEXT_CHARS = 20;

bool startsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The prefix followed by the end of the text or a space.
bool startsWithWord(const char *text, const char *word) {
    size_t n = std::strlen(word);
    return std::strncmp(text, word, n) == 0 && (text[n] == 0 || text[n] == ' ');
}

// The key followed by one space: the value starts after it.
const char *setValue(const char *config, const char *key) {
    size_t n = std::strlen(key);
    if (std::strncmp(config, key, n) != 0 || config[n] != ' ') return nullptr;
    return config + n + 1;
}

__attribute__((format(printf, 3, 4))) void replyf(char *reply, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(reply, size, fmt, args);
    va_end(args);
}

void replyText(char *reply, size_t size, const char *text) {
    StrHelper::strncpy(reply, text, size);
}

// The C library's decimal conversion: sign allowed, stops at the first other character.
int toInt(const char *text) {
    return int(std::strtol(text, nullptr, 10));
}

float toFloat(const char *text) {
    return std::strtof(text, nullptr);
}

const char *onOff(uint8_t flag) {
    return flag ? "on" : "off";
}

// Key material must not stay behind in stack buffers; volatile keeps the stores.
void wipe(void *p, size_t n) {
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    while (n--) *b++ = 0;
}

// The duty cycle 100 / (factor + 1) as whole and tenths, a half rounding up. The factor
// is set without a check, so values that give no finite cycle are shown bounded.
void formatDutyCycle(char *reply, size_t size, const char *prefix, float airtime_factor) {
    double tenths = std::floor(100.0 / (double(airtime_factor) + 1.0) * 10.0 + 0.5);
    if (std::isnan(tenths)) tenths = 0;
    if (tenths > 1e9) tenths = 1e9;
    if (tenths < -1e9) tenths = -1e9;
    long t = long(tenths);
    replyf(reply, size, "%s%s%ld.%ld%%", prefix, t < 0 ? "-" : "", std::labs(t) / 10,
           std::labs(t) % 10);
}

char *skipSpaces(char *text) {
    while (*text == ' ') text++;
    return text;
}

void rtrimSpaces(char *text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
}

// The next space-separated token at cursor, terminated in place; null at the end.
char *takeToken(char *&cursor) {
    char *p = skipSpaces(cursor);
    if (*p == 0) {
        cursor = p;
        return nullptr;
    }
    char *token = p;
    while (*p != 0 && *p != ' ') p++;
    if (*p == ' ') *p++ = 0;
    cursor = p;
    return token;
}

// Cuts token at its first "|" or "," and returns the trimmed rest; null when it has neither.
char *splitNameJump(char *token) {
    char *sep = std::strpbrk(token, "|,");
    if (sep == nullptr) return nullptr;
    *sep = 0;
    char *jump = skipSpaces(sep + 1);
    rtrimSpaces(jump);
    return jump;
}

// Moving a region under one of its own descendants would detach the whole branch from the
// tree: it would no longer be shown, and no region of it could ever be removed.
bool isInSubtree(RegionMap &map, const RegionEntry &root, uint16_t id) {
    const RegionEntry *e = map.findById(id);
    for (int steps = 0; e != nullptr && !e->isWildcard() && steps <= RegionMap::MAX_REGIONS;
         steps++) {
        if (e->id == root.id) return true;
        e = map.findById(e->parent);
    }
    return false;
}

RegionEntry *putRegionUnder(RegionMap &map, const char *name, uint16_t parent_id) {
    const RegionEntry *existing = map.findByName(name);
    if (existing != nullptr && !existing->isWildcard() && isInSubtree(map, *existing, parent_id))
        return nullptr;
    return map.putRegion(name, parent_id, 0);
}

bool processRegionDefSegment(RegionMap &map, char *token, RegionEntry *&cursor, char *reply,
                             size_t size) {
    char *jump = splitNameJump(token);
    char *name = skipSpaces(token);
    if (*name == 0) {
        replyText(reply, size, "Err - empty name");
        return false;
    }
    if (jump != nullptr && *jump == 0) {
        replyText(reply, size, "Err - empty jump");
        return false;
    }
    RegionEntry *r = putRegionUnder(map, name, cursor->id);
    if (r == nullptr) {
        replyf(reply, size, "Err - put failed: %s", name);
        return false;
    }
    r->flags &= uint8_t(~REGION_DENY_FLOOD);
    if (jump == nullptr) {
        cursor = r;
        return true;
    }
    RegionEntry *j = map.findByNamePrefix(jump);
    if (j == nullptr) {
        replyf(reply, size, "Err - unknown jump: %s", jump);
        return false;
    }
    cursor = j;
    return true;
}

const char *floodMark(const RegionEntry &r) {
    return (r.flags & REGION_DENY_FLOOD) ? "" : "F";
}

}  // namespace

CommonCLI::CommonCLI(mesh::MainBoard &board, mesh::RTCClock &rtc, SensorManager &sensors,
                     RegionMap &region_map, ClientACL &acl, NodePrefs *prefs,
                     CommonCLICallbacks *callbacks)
    : CommonCLIPrefs(prefs),
      _rtc(&rtc),
      _callbacks(callbacks),
      _board(&board),
      _sensors(&sensors),
      _region_map(&region_map),
      _acl(&acl),
      tmp{} {}

uint32_t CommonCLI::_atoi(const char *text) {
    uint32_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) v = v * 10u + uint32_t(*text - '0');
    return v;
}

bool CommonCLI::isValidName(const char *name) {
    return std::strpbrk(name, "[]\\:,?*") == nullptr;
}

void CommonCLI::onSavePrefs() {
    _callbacks->savePrefs();
}

void CommonCLI::getSensorPosition(double &lat, double &lon) {
    lat = _sensors->node_lat;
    lon = _sensors->node_lon;
}

void CommonCLI::handleCommand(uint32_t sender_timestamp, char *command, char *reply,
                              size_t reply_size) {
    if (reply == nullptr || reply_size == 0) return;
    size_t size = reply_size < REPLY_SIZE ? reply_size : REPLY_SIZE;
    bool local = sender_timestamp == 0;

    if (startsWith(command, "poweroff") || startsWith(command, "shutdown")) {
        _board->powerOff();
    } else if (startsWith(command, "reboot")) {
        _board->reboot();
    } else if (startsWith(command, "clkreboot")) {
        _rtc->setCurrentTime(CLKREBOOT_TIME);
        _board->reboot();
    } else if (startsWithWord(command, "advert.zerohop")) {
        _callbacks->sendSelfAdvertisement(ADVERT_DELAY_MILLIS, false);
        replyText(reply, size, "OK - zerohop advert sent");
    } else if (startsWith(command, "advert")) {
        _callbacks->sendSelfAdvertisement(ADVERT_DELAY_MILLIS, true);
        replyText(reply, size, "OK - Advert sent");
    } else if (startsWith(command, "clock sync")) {
        handleClockSync(sender_timestamp, reply, size);
    } else if (startsWith(command, "start ota")) {
        if (!_board->startOTAUpdate(_prefs->node_name, reply)) replyText(reply, size, "Error");
    } else if (startsWith(command, "clock")) {
        formatTimeReply(reply, size, "");
    } else if (startsWith(command, "time ")) {
        handleSetTime(command + 5, reply, size);
    } else if (startsWith(command, "neighbors")) {
        _callbacks->formatNeighborsReply(reply);
    } else if (startsWith(command, "neighbor.remove ")) {
        handleNeighborRemove(command + 16, reply, size);
    } else if (startsWith(command, "tempradio ")) {
        handleTempRadio(command + 10, reply, size);
    } else if (startsWith(command, "password ")) {
        // A login with an empty password matches an empty administrator password, so
        // storing one would open administration to every node in range.
        if (command[9] == 0) {
            replyText(reply, size, "Error, password cannot be empty");
            return;
        }
        StrHelper::strncpy(_prefs->password, command + 9, sizeof(_prefs->password));
        savePrefs();
        replyf(reply, size, "password now: %s", _prefs->password);
    } else if (startsWith(command, "clear stats")) {
        _callbacks->clearStats();
        replyText(reply, size, "(OK - stats reset)");
    } else if (startsWith(command, "get ")) {
        handleGetCmd(sender_timestamp, command, reply, size);
    } else if (startsWith(command, "set ")) {
        handleSetCmd(sender_timestamp, command, reply, size);
    } else if (local && std::strcmp(command, "erase") == 0) {
        replyf(reply, size, "File system erase: %s", _callbacks->formatFileSystem() ? "OK" : "Err");
    } else if (startsWith(command, "ver")) {
        replyf(reply, size, "%s (Build: %s)", _callbacks->getFirmwareVer(),
               _callbacks->getBuildDate());
    } else if (startsWith(command, "board")) {
        replyText(reply, size, _board->getManufacturerName());
    } else if (startsWith(command, "sensor get ")) {
        const char *value = _sensors->getSettingByKey(command + 11);
        if (value != nullptr) {
            replyf(reply, size, "> %s", value);
        } else {
            replyText(reply, size, "null");
        }
    } else if (startsWith(command, "sensor set ")) {
        handleSensorSet(command + 11, reply, size);
    } else if (startsWith(command, "sensor list")) {
        handleSensorList(command, reply, size);
    } else if (startsWith(command, "region")) {
        handleRegionCmd(command, reply, size);
    } else if (startsWith(command, "powersaving on")) {
        replyText(reply, size, "Board not supported");
    } else if (startsWith(command, "powersaving off")) {
        _prefs->powersaving_enabled = 0;
        savePrefs();
        replyText(reply, size, "off");
    } else if (startsWith(command, "powersaving")) {
        replyText(reply, size, _prefs->powersaving_enabled ? "on" : "off");
    } else if (startsWith(command, "log start")) {
        _callbacks->setLoggingOn(true);
        replyText(reply, size, "   logging on");
    } else if (startsWith(command, "log stop")) {
        _callbacks->setLoggingOn(false);
        replyText(reply, size, "   logging off");
    } else if (startsWith(command, "log erase")) {
        _callbacks->eraseLogFile();
        replyText(reply, size, "   log erased");
    } else if (local && startsWith(command, "log")) {
        _callbacks->dumpLogFile();
        replyText(reply, size, "   EOF");
    } else if (local && startsWithWord(command, "stats-packets")) {
        _callbacks->formatPacketStatsReply(reply);
    } else if (local && startsWithWord(command, "stats-radio")) {
        _callbacks->formatRadioStatsReply(reply);
    } else if (local && startsWithWord(command, "stats-core")) {
        _callbacks->formatStatsReply(reply);
    } else {
        replyText(reply, size, "Unknown command");
    }
}

void CommonCLI::formatTimeReply(char *reply, size_t size, const char *prefix) {
    DateTime dt(_rtc->getCurrentTime());
    replyf(reply, size, "%s%02d:%02d - %d/%d/%d UTC", prefix, dt.hour(), dt.minute(), dt.day(),
           dt.month(), dt.year());
}

void CommonCLI::handleClockSync(uint32_t sender_timestamp, char *reply, size_t size) {
    if (_rtc->getCurrentTime() < sender_timestamp) {
        // One second ahead, for the request's time in flight; but never wrapped round to 1970.
        uint32_t t = sender_timestamp != UINT32_MAX ? sender_timestamp + 1 : sender_timestamp;
        _rtc->setCurrentTime(t);
        formatTimeReply(reply, size, "OK - clock set: ");
    } else {
        replyText(reply, size, "ERR: clock cannot go backwards");
    }
}

void CommonCLI::handleSetTime(const char *arg, char *reply, size_t size) {
    uint32_t t = _atoi(arg);
    if (_rtc->getCurrentTime() < t) {
        _rtc->setCurrentTime(t);
        formatTimeReply(reply, size, "OK - clock set: ");
    } else {
        replyText(reply, size, "(ERR: clock cannot go backwards)");
    }
}

void CommonCLI::handleNeighborRemove(const char *arg, char *reply, size_t size) {
    size_t hex_len = std::strlen(arg);
    if (hex_len > 2 * mesh::PUB_KEY_BYTES) hex_len = 2 * mesh::PUB_KEY_BYTES;
    uint8_t prefix[mesh::PUB_KEY_BYTES];
    int key_len = int(hex_len / 2);
    if (mesh::Utils::fromHex(prefix, key_len, arg)) {
        _callbacks->removeNeighbor(prefix, key_len);
        replyText(reply, size, "OK");
    } else {
        replyText(reply, size, "ERR: bad pubkey");
    }
}

void CommonCLI::handleTempRadio(const char *arg, char *reply, size_t size) {
    StrHelper::strncpy(tmp, arg, sizeof(tmp));
    const char *parts[5];
    int n = mesh::Utils::parseTextParts(tmp, parts, 5, ',');
    float freq = n > 0 ? toFloat(parts[0]) : 0;
    float bw = n > 1 ? toFloat(parts[1]) : 0;
    int sf = n > 2 ? toInt(parts[2]) : 0;
    int cr = n > 3 ? toInt(parts[3]) : 0;
    int mins = n > 4 ? toInt(parts[4]) : 0;
    if (freq >= 150.0f && freq <= 2500.0f && sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 &&
        bw >= 7.0f && bw <= 500.0f && mins > 0) {
        _callbacks->applyTempRadioParams(freq, bw, uint8_t(sf), uint8_t(cr), mins);
        replyf(reply, size, "OK - temp params for %d mins", mins);
    } else {
        replyText(reply, size, "Error, invalid params");
    }
}

void CommonCLI::handleSensorSet(const char *arg, char *reply, size_t size) {
    StrHelper::strncpy(tmp, arg, sizeof(tmp));
    const char *parts[2];
    int n = mesh::Utils::parseTextParts(tmp, parts, 2, ' ');
    const char *key = n > 0 ? parts[0] : "";
    const char *value = n > 1 ? parts[1] : "null";
    replyText(reply, size, _sensors->setSettingValue(key, value) ? "ok" : "can't find custom var");
}

void CommonCLI::handleSensorList(const char *command, char *reply, size_t size) {
    int n = _sensors->getNumSettings();
    if (n < 0) n = 0;
    // Unsigned, so that a huge page number cannot turn into a negative index.
    uint32_t start = std::strlen(command) > 11 ? _atoi(command + 12) : 0;
    if (start >= uint32_t(n)) {
        replyText(reply, size, "no custom var");
        return;
    }
    size_t len = size_t(std::snprintf(reply, size, "%d vars\n", n));
    if (len >= size) len = size - 1;
    int i = int(start);
    for (; i < n && len <= size_t(SENSOR_LIST_PAGE_CHARS); i++) {
        const char *name = _sensors->getSettingName(i);
        const char *value = _sensors->getSettingValue(i);
        if (name == nullptr) name = "";
        if (value == nullptr) value = "";
        // A setting too long for what is left of the reply goes to the next page, unless it
        // is the first of this one (then it is cut), so the paging never skips a setting.
        size_t need = std::strlen(name) + std::strlen(value) + 2;
        size_t reserve = i + 1 < n ? SENSOR_LIST_NEXT_CHARS : 0;
        if (i > int(start) && len + need + reserve >= size) break;
        int w = std::snprintf(reply + len, size - len, "%s=%s\n", name, value);
        len += size_t(w);
        if (len >= size) len = size - 1;
    }
    if (i < n) {
        int w = std::snprintf(reply + len, size - len, "... next:%d", i);
        len += size_t(w);
        if (len >= size) len = size - 1;
    } else if (len > 0 && reply[len - 1] == '\n') {
        reply[len - 1] = 0;
    }
}

void CommonCLI::handleGetCmd(uint32_t sender_timestamp, char *command, char *reply,
                             size_t reply_size) {
    size_t size = reply_size < REPLY_SIZE ? reply_size : REPLY_SIZE;
    if (size == 0) return;
    const char *config = command + 4;
    NodePrefs *p = _prefs;
    auto is = [config](const char *key) { return startsWith(config, key); };

    if (is("dutycycle")) {
        formatDutyCycle(reply, size, "> ", p->airtime_factor);
    } else if (is("af")) {
        replyf(reply, size, "> %s", StrHelper::ftoa(p->airtime_factor));
    } else if (is("int.thresh")) {
        replyf(reply, size, "> %d", p->interference_threshold);
    } else if (is("cad")) {
        replyf(reply, size, "> %s", onOff(p->cad_enabled));
    } else if (is("agc.reset.interval")) {
        replyf(reply, size, "> %d", p->agc_reset_interval * 4);
    } else if (is("multi.acks")) {
        replyf(reply, size, "> %d", p->multi_acks);
    } else if (is("allow.read.only")) {
        replyf(reply, size, "> %s", onOff(p->allow_read_only));
    } else if (is("flood.advert.interval")) {
        replyf(reply, size, "> %d", p->flood_advert_interval);
    } else if (is("advert.interval")) {
        replyf(reply, size, "> %d", p->advert_interval * 2);
    } else if (is("guest.password")) {
        replyf(reply, size, "> %s", p->guest_password);
    } else if (sender_timestamp == 0 && is("prv.key")) {
        uint8_t prv[mesh::PRV_KEY_BYTES];
        _callbacks->getSelfId().writeTo(prv, sizeof(prv));
        mesh::Utils::toHex(tmp, prv, sizeof(prv));
        replyf(reply, size, "> %s", tmp);
        wipe(prv, sizeof(prv));
        wipe(tmp, sizeof(tmp));
    } else if (is("name")) {
        replyf(reply, size, "> %s", p->node_name);
    } else if (is("repeat")) {
        replyf(reply, size, "> %s", p->disable_fwd ? "off" : "on");
    } else if (is("lat")) {
        replyf(reply, size, "> %s", StrHelper::ftoa(float(p->node_lat)));
    } else if (is("lon")) {
        replyf(reply, size, "> %s", StrHelper::ftoa(float(p->node_lon)));
    } else if (is("radio.rxgain")) {
        replyf(reply, size, "> %s", onOff(p->rx_boosted_gain));
    } else if (is("radio.fem.rxgain")) {
        if (!_board->canControlLoRaFemLna()) {
            replyText(reply, size, "Error: unsupported");
        } else {
            replyf(reply, size, "> %s", onOff(_board->isLoRaFemLnaEnabled()));
        }
    } else if (is("radio.fem.txgain")) {
        if (!_board->canControlLoRaFemPaGain()) {
            replyText(reply, size, "Error: unsupported");
        } else {
            replyf(reply, size, "> %s", onOff(_board->isLoRaFemPaGainEnabled()));
        }
    } else if (is("radio")) {
        // ftoa and ftoa3 have a static buffer each, so both may appear in one reply.
        replyf(reply, size, "> %s,%s,%d,%d", StrHelper::ftoa(p->freq), StrHelper::ftoa3(p->bw),
               p->sf, p->cr);
    } else if (is("rxdelay")) {
        replyf(reply, size, "> %s", StrHelper::ftoa(p->rx_delay_base));
    } else if (is("txdelay")) {
        replyf(reply, size, "> %s", StrHelper::ftoa(p->tx_delay_factor));
    } else if (is("flood.max.advert")) {
        replyf(reply, size, "> %d", p->flood_max_advert);
    } else if (is("flood.max.unscoped")) {
        replyf(reply, size, "> %d", p->flood_max_unscoped);
    } else if (is("flood.max")) {
        replyf(reply, size, "> %d", p->flood_max);
    } else if (is("direct.txdelay")) {
        replyf(reply, size, "> %s", StrHelper::ftoa(p->direct_tx_delay_factor));
    } else if (is("owner.info")) {
        // Line feeds would end the reply line on the console; shown as the bars they were
        // typed as.
        size_t len = size - 1;
        size_t out = 0;
        for (const char *s = "> "; *s && out < len; s++) reply[out++] = *s;
        for (const char *s = p->owner_info; *s && out < len; s++) {
            reply[out++] = *s == '\n' ? '|' : *s;
        }
        reply[out] = 0;
    } else if (is("path.hash.mode")) {
        replyf(reply, size, "> %d", p->path_hash_mode);
    } else if (is("loop.detect")) {
        static const char *const MODES[] = {"off", "minimal", "moderate"};
        replyf(reply, size, "> %s", p->loop_detect < 3 ? MODES[p->loop_detect] : "strict");
    } else if (startsWithWord(config, "tx")) {
        replyf(reply, size, "> %d", p->tx_power_dbm);
    } else if (is("freq")) {
        replyf(reply, size, "> %s", StrHelper::ftoa(p->freq));
    } else if (is("public.key")) {
        mesh::Utils::toHex(tmp, _callbacks->getSelfId().pub_key, mesh::PUB_KEY_BYTES);
        replyf(reply, size, "> %s", tmp);
    } else if (is("role")) {
        replyf(reply, size, "> %s", _callbacks->getRole());
    } else if (is("bridge.type")) {
        replyText(reply, size, "> none");
    } else if (is("bootloader.ver")) {
        replyText(reply, size, "Error: unsupported");
    } else if (is("adc.multiplier")) {
        float m = _board->getAdcMultiplier();
        if (m == 0.0f) {
            replyText(reply, size, "Error: unsupported");
        } else {
            replyf(reply, size, "> %.3f", double(m));
        }
    } else if (is("pwrmgt.support")) {
        replyText(reply, size, "> unsupported");
    } else if (is("pwrmgt.source")) {
        replyText(reply, size, "ERROR: Power management not supported");
    } else if (is("pwrmgt.bootreason")) {
        const char *reset = _board->getResetReasonString(_board->getResetReason());
        const char *shutdown = _board->getShutdownReasonString(_board->getShutdownReason());
        replyf(reply, size, "> Reset: %s; Shutdown: %s", reset, shutdown);
    } else if (is("pwrmgt.bootmv")) {
        replyText(reply, size, "ERROR: Power management not supported");
    } else if (is("extra.sf")) {
        size_t len = 0;
        reply[0] = 0;
        int i = 0;
        for (; i < 3 && p->extra_sf[i] != 0 && len < size; i++) {
            len += size_t(
                std::snprintf(reply + len, size - len, i == 0 ? "%d" : ",%d", p->extra_sf[i]));
        }
        if (i == 0) replyText(reply, size, "No extra SF configured");
    } else {
        replyf(reply, size, "??: %s", config);
    }
}

void CommonCLI::handleSetCmd(uint32_t sender_timestamp, char *command, char *reply,
                             size_t reply_size) {
    size_t size = reply_size < REPLY_SIZE ? reply_size : REPLY_SIZE;
    if (size == 0) return;
    const char *config = command + 4;
    NodePrefs *p = _prefs;
    const char *v;

    if ((v = setValue(config, "dutycycle"))) {
        double d = std::strtod(v, nullptr);
        if (d >= 1.0 && d <= 100.0) {
            p->airtime_factor = float(100.0 / d - 1.0);
            savePrefs();
            formatDutyCycle(reply, size, "OK - ", p->airtime_factor);
        } else {
            replyText(reply, size, "ERROR: dutycycle must be 1-100");
        }
    } else if ((v = setValue(config, "af"))) {
        p->airtime_factor = toFloat(v);
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "int.thresh"))) {
        p->interference_threshold = uint8_t(toInt(v));
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "cad"))) {
        p->cad_enabled = startsWith(v, "on") ? 1 : 0;
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "agc.reset.interval"))) {
        p->agc_reset_interval = uint8_t(toInt(v) / 4);
        savePrefs();
        replyf(reply, size, "OK - interval rounded to %d", p->agc_reset_interval * 4);
    } else if ((v = setValue(config, "multi.acks"))) {
        p->multi_acks = uint8_t(toInt(v));
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "allow.read.only"))) {
        p->allow_read_only = startsWith(v, "on") ? 1 : 0;
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "flood.advert.interval"))) {
        uint32_t hours = _atoi(v);
        if (hours == 1 || hours == 2 || hours > 168) {
            replyText(reply, size, "Error: interval range is 3-168 hours");
        } else {
            p->flood_advert_interval = uint8_t(hours);
            _callbacks->updateFloodAdvertTimer();
            savePrefs();
            replyText(reply, size, "OK");
        }
    } else if ((v = setValue(config, "advert.interval"))) {
        uint32_t mins = _atoi(v);
        if ((mins >= 1 && mins <= 59) || mins > 240) {
            replyf(reply, size, "Error: interval range is %d-240 minutes", 60);
        } else {
            p->advert_interval = uint8_t(mins / 2);
            _callbacks->updateAdvertTimer();
            savePrefs();
            replyText(reply, size, "OK");
        }
    } else if ((v = setValue(config, "guest.password"))) {
        StrHelper::strncpy(p->guest_password, v, sizeof(p->guest_password));
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "prv.key"))) {
        handleSetPrivateKey(v, reply, size);
    } else if ((v = setValue(config, "name"))) {
        if (isValidName(v)) {
            StrHelper::strncpy(p->node_name, v, sizeof(p->node_name));
            savePrefs();
            replyText(reply, size, "OK");
        } else {
            replyText(reply, size, "Error, bad chars");
        }
    } else if ((v = setValue(config, "repeat"))) {
        p->disable_fwd = startsWith(v, "off") ? 1 : 0;
        savePrefs();
        replyText(reply, size, p->disable_fwd ? "OK - repeat is now OFF" : "OK - repeat is now ON");
    } else if ((v = setValue(config, "radio.rxgain"))) {
        bool on = startsWith(v, "on");
        p->rx_boosted_gain = on ? 1 : 0;
        savePrefs();
        replyText(reply, size, _callbacks->setRxBoostedGain(on) ? "OK" : "Error: unsupported");
    } else if ((v = setValue(config, "radio.fem.rxgain"))) {
        handleSetFemGain(true, v, reply, size);
    } else if ((v = setValue(config, "radio.fem.txgain"))) {
        handleSetFemGain(false, v, reply, size);
    } else if ((v = setValue(config, "radio"))) {
        handleSetRadio(v, reply, size);
    } else if ((v = setValue(config, "lat"))) {
        p->node_lat = std::strtod(v, nullptr);
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "lon"))) {
        p->node_lon = std::strtod(v, nullptr);
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "rxdelay"))) {
        float r = toFloat(v);
        if (r >= 0.0f && r <= 20.0f) {
            p->rx_delay_base = r;
            savePrefs();
            replyText(reply, size, "OK");
        } else {
            replyText(reply, size, "Error, must be 0-20");
        }
    } else if ((v = setValue(config, "txdelay"))) {
        float t = toFloat(v);
        if (t >= 0.0f && t <= 2.0f) {
            p->tx_delay_factor = t;
            savePrefs();
            replyText(reply, size, "OK");
        } else {
            replyText(reply, size, "Error, must be 0-2");
        }
    } else if ((v = setValue(config, "flood.max.unscoped")) ||
               (v = setValue(config, "flood.max.advert")) || (v = setValue(config, "flood.max"))) {
        // v points just past the key, so its length tells the three keys apart.
        size_t key_len = size_t(v - config) - 1;
        uint8_t *field = key_len == std::strlen("flood.max.unscoped") ? &p->flood_max_unscoped
                         : key_len == std::strlen("flood.max.advert") ? &p->flood_max_advert
                                                                      : &p->flood_max;
        int n = toInt(v);
        if (n >= 0 && n <= 64) {
            *field = uint8_t(n);
            savePrefs();
            replyText(reply, size, "OK");
        } else {
            replyText(reply, size, "Error, max 64");
        }
    } else if ((v = setValue(config, "direct.txdelay"))) {
        float t = toFloat(v);
        if (t >= 0.0f && t <= 2.0f) {
            p->direct_tx_delay_factor = t;
            savePrefs();
            replyText(reply, size, "OK");
        } else {
            replyText(reply, size, "Error, must be 0-2");
        }
    } else if ((v = setValue(config, "owner.info"))) {
        // A command line cannot hold a line feed, so lines are typed separated by bars.
        size_t i = 0;
        for (; v[i] != 0 && i < sizeof(p->owner_info) - 1; i++) {
            p->owner_info[i] = v[i] == '|' ? '\n' : v[i];
        }
        p->owner_info[i] = 0;
        savePrefs();
        replyText(reply, size, "OK");
    } else if ((v = setValue(config, "path.hash.mode"))) {
        int n = toInt(v);
        if (n >= 0 && n <= 2) {
            p->path_hash_mode = uint8_t(n);
            savePrefs();
            replyText(reply, size, "OK");
        } else {
            replyText(reply, size, "Error, must be 0,1, or 2");
        }
    } else if ((v = setValue(config, "loop.detect"))) {
        static const char *const MODES[] = {"off", "minimal", "moderate", "strict"};
        int mode = -1;
        for (int i = 0; i < 4 && mode < 0; i++) {
            if (startsWith(v, MODES[i])) mode = i;
        }
        if (mode >= 0) {
            p->loop_detect = uint8_t(mode);
            savePrefs();
            replyText(reply, size, "OK");
        } else {
            replyText(reply, size, "Error, must be: off, minimal, moderate, or strict");
        }
    } else if ((v = setValue(config, "tx"))) {
        p->tx_power_dbm = int8_t(toInt(v));
        savePrefs();
        _callbacks->setTxPower(p->tx_power_dbm);
        replyText(reply, size, "OK");
    } else if (sender_timestamp == 0 && (v = setValue(config, "freq"))) {
        p->freq = toFloat(v);
        savePrefs();
        replyText(reply, size, "OK - reboot to apply");
    } else if ((v = setValue(config, "adc.multiplier"))) {
        float a = toFloat(v);
        p->adc_multiplier = a;
        if (_board->setAdcMultiplier(a)) {
            savePrefs();
            if (a == 0.0f) {
                replyText(reply, size, "OK - using default board multiplier");
            } else {
                replyf(reply, size, "OK - multiplier set to %.3f", double(a));
            }
        } else {
            p->adc_multiplier = 0;
            replyText(reply, size, "Error: unsupported");
        }
    } else {
        replyf(reply, size, "unknown config: %.142s", config);
    }
}

void CommonCLI::handleSetPrivateKey(const char *value, char *reply, size_t size) {
    uint8_t prv[mesh::PRV_KEY_BYTES];
    if (mesh::Utils::fromHex(prv, sizeof(prv), value) &&
        mesh::LocalIdentity::validatePrivateKey(prv)) {
        mesh::LocalIdentity new_id;
        new_id.readFrom(prv, sizeof(prv));
        _callbacks->saveIdentity(new_id);
        mesh::Utils::toHex(tmp, new_id.pub_key, mesh::PUB_KEY_BYTES);
        replyf(reply, size, "OK, reboot to apply! New pubkey: %s", tmp);
        wipe(new_id.prv_key, sizeof(new_id.prv_key));
    } else {
        replyText(reply, size, "Error, bad key");
    }
    wipe(prv, sizeof(prv));
}

void CommonCLI::handleSetRadio(const char *value, char *reply, size_t size) {
    StrHelper::strncpy(tmp, value, sizeof(tmp));
    const char *parts[4];
    int n = mesh::Utils::parseTextParts(tmp, parts, 4, ',');
    float freq = n > 0 ? toFloat(parts[0]) : 0;
    float bw = n > 1 ? toFloat(parts[1]) : 0;
    int sf = n > 2 ? toInt(parts[2]) : 0;
    int cr = n > 3 ? toInt(parts[3]) : 0;
    if (freq >= 150.0f && freq <= 2500.0f && sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 &&
        bw >= 7.0f && bw <= 500.0f) {
        _prefs->sf = uint8_t(sf);
        _prefs->cr = uint8_t(cr);
        _prefs->freq = freq;
        _prefs->bw = bw;
        // Straight to the application: the interval rule of savePrefs() is not wanted here.
        _callbacks->savePrefs();
        replyText(reply, size, "OK - reboot to apply");
    } else {
        replyText(reply, size, "Error, invalid radio params");
    }
}

void CommonCLI::handleSetFemGain(bool lna, const char *value, char *reply, size_t size) {
    bool can = lna ? _board->canControlLoRaFemLna() : _board->canControlLoRaFemPaGain();
    if (!can) {
        replyText(reply, size, "Error: unsupported");
        return;
    }
    const char *which = lna ? "RX" : "TX";
    bool on;
    if (startsWith(value, "on")) {
        on = true;
    } else if (startsWith(value, "off")) {
        on = false;
    } else {
        replyText(reply, size, "Error: state must be on or off");
        return;
    }
    bool applied = lna ? _board->setLoRaFemLnaEnabled(on) : _board->setLoRaFemPaGainEnabled(on);
    if (!applied) {
        replyf(reply, size, "Error: failed to apply LoRa FEM %s gain", which);
        return;
    }
    (lna ? _prefs->radio_fem_rxgain : _prefs->radio_fem_txgain) = on ? 1 : 0;
    savePrefs();
    replyf(reply, size, "OK - LoRa FEM %s gain %s", which, on ? "on" : "off");
}

void CommonCLI::handleRegionCmd(char *command, char *reply, size_t reply_size) {
    size_t size = reply_size < REPLY_SIZE ? reply_size : REPLY_SIZE;
    if (size == 0) return;
    reply[0] = 0;
    command = skipSpaces(command);
    if (startsWithWord(command, "region def")) {
        handleRegionDef(command + 10, reply, size);
        return;
    }

    RegionMap &map = *_region_map;
    const char *parts[4];
    int n = mesh::Utils::parseTextParts(command, parts, 4, ' ');
    const char *sub = n >= 2 ? parts[1] : "";
    const char *arg = n >= 3 ? parts[2] : "";
    auto subIs = [sub](const char *word) { return std::strcmp(sub, word) == 0; };

    if (n == 1) {
        map.exportTo(reply, size);
    } else if (subIs("load")) {
        _callbacks->startRegionsLoad();
    } else if (subIs("save")) {
        _prefs->discovery_mod_timestamp = _rtc->getCurrentTime();
        savePrefs();
        replyText(reply, size, _callbacks->saveRegions() ? "OK" : "Err - save failed");
    } else if (n >= 3 && (subIs("allowf") || subIs("denyf"))) {
        RegionEntry *r = map.findByNamePrefix(arg);
        if (r == nullptr) {
            replyText(reply, size, "Err - unknown region");
        } else {
            if (subIs("denyf")) {
                r->flags |= REGION_DENY_FLOOD;
            } else {
                r->flags &= uint8_t(~REGION_DENY_FLOOD);
            }
            replyText(reply, size, "OK");
        }
    } else if (n >= 3 && subIs("get")) {
        RegionEntry *r = map.findByNamePrefix(arg);
        if (r == nullptr) {
            replyText(reply, size, "Err - unknown region");
        } else {
            const RegionEntry *parent = map.findById(r->parent);
            if (parent != nullptr && !parent->isWildcard()) {
                replyf(reply, size, " %s (%s) %s", r->name, parent->name, floodMark(*r));
            } else {
                replyf(reply, size, " %s %s", r->name, floodMark(*r));
            }
        }
    } else if (n >= 3 && subIs("home")) {
        RegionEntry *r = map.findByNamePrefix(arg);
        if (r == nullptr) {
            replyText(reply, size, "Err - unknown region");
        } else {
            map.setHomeRegion(r);
            replyf(reply, size, " home is now %s", r->name);
        }
    } else if (n == 2 && subIs("home")) {
        const RegionEntry *home = map.getHomeRegion();
        replyf(reply, size, " home is %s", home != nullptr ? home->name : "*");
    } else if (n >= 3 && subIs("default")) {
        handleRegionDefault(arg, reply, size);
    } else if (n == 2 && subIs("default")) {
        const RegionEntry *def = map.getDefaultRegion();
        replyf(reply, size, " default scope is %s", def != nullptr ? def->name : "<null>");
    } else if (n >= 3 && subIs("put")) {
        const RegionEntry *parent = n == 4 ? map.findByNamePrefix(parts[3]) : &map.getWildcard();
        if (parent == nullptr) {
            replyText(reply, size, "Err - unknown parent");
            return;
        }
        RegionEntry *r = putRegionUnder(map, arg, parent->id);
        if (r == nullptr) {
            replyText(reply, size, "Err - unable to put");
        } else {
            r->flags &= uint8_t(~REGION_DENY_FLOOD);
            replyText(reply, size, "OK - (flood allowed)");
        }
    } else if (n >= 3 && subIs("remove")) {
        RegionEntry *r = map.findByName(arg);
        if (r == nullptr) {
            replyText(reply, size, "Err - not found");
        } else {
            replyText(reply, size, map.removeRegion(*r) ? "OK" : "Err - not empty");
        }
    } else if (n >= 3 && subIs("list")) {
        bool allowed = std::strcmp(arg, "allowed") == 0;
        if (!allowed && std::strcmp(arg, "denied") != 0) {
            replyText(reply, size, "Err - use 'allowed' or 'denied'");
        } else if (map.exportNamesTo(reply, int(size), REGION_DENY_FLOOD, !allowed) == 0) {
            replyText(reply, size, "-none-");
        }
    } else {
        replyText(reply, size, "Err - ??");
    }
}

void CommonCLI::handleRegionDef(char *payload, char *reply, size_t size) {
    payload = skipSpaces(payload);
    rtrimSpaces(payload);
    if (*payload == 0) {
        replyText(reply, size, "Err - empty def");
        return;
    }
    RegionMap &map = *_region_map;
    RegionEntry *cursor = &map.getWildcard();
    char *token;
    while ((token = takeToken(payload)) != nullptr) {
        if (!processRegionDefSegment(map, token, cursor, reply, size)) return;
    }
    map.exportTo(reply, size);
}

void CommonCLI::handleRegionDefault(const char *name, char *reply, size_t size) {
    RegionMap &map = *_region_map;
    if (std::strcmp(name, "<null>") == 0) {
        map.setDefaultRegion(nullptr);
        _callbacks->onDefaultRegionChanged(nullptr);
        _callbacks->saveRegions();
        replyText(reply, size, " default scope is now <null>");
        return;
    }
    RegionEntry *r = map.findByNamePrefix(name);
    if (r == nullptr) r = map.putRegion(name, 0, 0);
    if (r == nullptr) {
        replyText(reply, size, "Err - region table full");
        return;
    }
    r->flags &= uint8_t(~REGION_DENY_FLOOD);
    map.setDefaultRegion(r);
    // The table records the wildcard as "no default" (id 0), so the application is told the
    // same; otherwise it would scope its floods with a key the table does not keep.
    _callbacks->onDefaultRegionChanged(r->isWildcard() ? nullptr : r);
    _callbacks->saveRegions();
    replyf(reply, size, " default scope is now %s", r->name);
}
