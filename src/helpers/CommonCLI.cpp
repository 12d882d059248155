/*
 * Runs text commands for a node and writes a text answer into the caller's reply buffer.
 * handleCommand() compares the command with a chain of prefixes, the first match wins, and longer
 * work goes to a handler that gets the reply and its capped size. Commands that alter preferences
 * take a snapshot, edit the live values, save, and put the snapshot back if the save failed, so
 * memory and storage stay in step. Handlers that split their argument share the scratch buffer
 * tmp, so its contents last only until the next one runs.
 */
#include "CommonCLI.h"

#include <cstdio>
#include <cstring>

#include <RTClib.h>

#include "CommonCLIText.h"
#include "SensorManager.h"
#include "Utils.h"

using namespace cli_text;

namespace {

// "clkreboot" restarts with the clock at 2024-05-15 10:52:31 UTC, a time known to lie
// before any real one, so that the next "clock sync" or "time" is accepted.
constexpr uint32_t CLKREBOOT_TIME = 1715770351u;

constexpr int ADVERT_DELAY_MILLIS = 1500;

// A "sensor list" page stops adding settings once this many characters are written.
constexpr int SENSOR_LIST_PAGE_CHARS = 133;

// Room kept for "... next:<index>" when a long setting would push it off the page.
constexpr size_t SENSOR_LIST_NEXT_CHARS = 20;

}  // namespace

// Keeps pointers to the objects passed in, which must outlive this one. prefs is dereferenced here
// and must not be null.
CommonCLI::CommonCLI(mesh::MainBoard &board, mesh::RTCClock &rtc, SensorManager &sensors,
                     RegionMap &region_map, ClientACL &acl, NodePrefs *prefs,
                     CommonCLICallbacks *callbacks)
    : _rtc(&rtc),
      _prefs(prefs),
      _callbacks(callbacks),
      _board(&board),
      _sensors(&sensors),
      _region_map(&region_map),
      _acl(&acl),
      tmp{},
      prefs_file(*prefs) {}

// Stops at the first character that is not a digit: "12ab" gives 12, and "" or "-5" gives 0. There
// is no overflow check, so values wrap modulo 2^32 and "4294967296" gives 0.
uint32_t CommonCLI::_atoi(const char *text) {
    uint32_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) v = v * 10u + uint32_t(*text - '0');
    return v;
}

// Rejects a name holding one of these characters; an empty name passes.
bool CommonCLI::isValidName(const char *name) {
    return std::strpbrk(name, "[]\\:,?*") == nullptr;
}

uint8_t CommonCLI::buildAdvertData(uint8_t node_type, uint8_t *app_data) {
    return prefs_file.buildAdvertData(node_type, app_data, _sensors->node_lat, _sensors->node_lon);
}

bool CommonCLI::savePrefs() {
    // An interval below 30 is stored as 0: 29 * 2 = 58 is turned into 0, while 30 * 2 = 60 stays.
    // It happens on each save made through here, whichever setting was changed.
    if (_prefs->advert_interval * 2 < 60) _prefs->advert_interval = 0;
    return _callbacks->savePrefs();
}

// `before` must be taken ahead of the edit. On success the reply is left untouched for the caller
// to fill.
bool CommonCLI::keepOrRestore(bool saved, const NodePrefsValues &before, char *reply, size_t size,
                              const char *failed_reply) {
    if (saved) return true;
    // Otherwise the next successful save would store this change after all.
    _prefs->restore(before);
    replyText(reply, size, failed_reply);
    return false;
}

void CommonCLI::handleCommand(uint32_t sender_timestamp, char *command, char *reply,
                              size_t reply_size) {
    if (reply == nullptr || reply_size == 0) return;
    size_t size = reply_size < REPLY_SIZE ? reply_size : REPLY_SIZE;
    // A timestamp of 0 marks a command given locally; erasing the file system, dumping the log and
    // the stats commands require it.
    bool local = sender_timestamp == 0;

    if (startsWith(command, "poweroff") || startsWith(command, "shutdown")) {
        _board->powerOff();
    } else if (startsWith(command, "reboot")) {
        _board->reboot();
    } else if (startsWith(command, "clkreboot")) {
        // Sets the clock directly, without the forward-only test that "clock sync" and "time"
        // apply.
        _rtc->setCurrentTime(CLKREBOOT_TIME);
        _board->reboot();
    } else if (startsWithWord(command, "advert.zerohop")) {
        // Tested ahead of "advert", which would match this command too and send with the flag true
        // instead of false.
        _callbacks->sendSelfAdvertisement(ADVERT_DELAY_MILLIS, false);
        replyText(reply, size, "OK - zerohop advert sent");
    } else if (startsWith(command, "advert")) {
        _callbacks->sendSelfAdvertisement(ADVERT_DELAY_MILLIS, true);
        replyText(reply, size, "OK - Advert sent");
    } else if (startsWith(command, "clock sync")) {
        // The longer command has to come before plain "clock" further down, which is also a prefix
        // of it. The same holds for "log start" before "log" and "powersaving off" before
        // "powersaving".
        handleClockSync(sender_timestamp, reply, size);
    } else if (startsWith(command, "start ota")) {
        // On success the reply is whatever startOTAUpdate() left in it; only a failure is answered
        // here.
        if (!_board->startOTAUpdate(_prefs->node_name, reply)) replyText(reply, size, "Error");
    } else if (startsWith(command, "clock")) {
        formatTimeReply(reply, size, "");
    } else if (startsWith(command, "time ")) {
        // The offset is the length of the matched text with its blank, here 5, so the handler sees
        // the argument alone. Change both together.
        handleSetTime(command + 5, reply, size);
    } else if (startsWith(command, "neighbors")) {
        _callbacks->formatNeighborsReply(reply);
    } else if (startsWith(command, "neighbor.remove ")) {
        handleNeighborRemove(command + 16, reply, size);
    } else if (startsWith(command, "tempradio ")) {
        handleTempRadio(command + 10, reply, size);
    } else if (startsWith(command, "password ")) {
        handlePassword(command + 9, reply, size);
    } else if (startsWith(command, "clear stats")) {
        _callbacks->clearStats();
        replyText(reply, size, "(OK - stats reset)");
    } else if (startsWith(command, "get ")) {
        // Unlike the handlers above, this one and handleSetCmd() receive the whole command, prefix
        // included.
        handleGetCmd(sender_timestamp, command, reply, size);
    } else if (startsWith(command, "set ")) {
        handleSetCmd(sender_timestamp, command, reply, size);
    } else if (local && std::strcmp(command, "erase") == 0) {
        // Compared in full, not as a prefix, so "erase" with anything after it does not wipe the
        // files.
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
        NodePrefsValues before = _prefs->values();
        _prefs->powersaving_enabled = 0;
        if (keepOrRestore(savePrefs(), before, reply, size)) replyText(reply, size, "off");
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
        // From a remote sender a bare "log" falls through to "Unknown command".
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

// Hours and minutes are padded, day and month are not: the CLKREBOOT_TIME clock prints as "10:52 -
// 15/5/2024 UTC".
void CommonCLI::formatTimeReply(char *reply, size_t size, const char *prefix) {
    DateTime dt(_rtc->getCurrentTime());
    replyf(reply, size, "%s%02d:%02d - %d/%d/%d UTC", prefix, dt.hour(), dt.minute(), dt.day(),
           dt.month(), dt.year());
}

void CommonCLI::handleClockSync(uint32_t sender_timestamp, char *reply, size_t size) {
    // A local command carries timestamp 0, which no clock reading is below, so it gets the
    // refusal.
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
    // Text without leading digits parses as 0 and is refused here, as is a time equal to the
    // current one.
    if (_rtc->getCurrentTime() < t) {
        _rtc->setCurrentTime(t);
        formatTimeReply(reply, size, "OK - clock set: ");
    } else {
        replyText(reply, size, "(ERR: clock cannot go backwards)");
    }
}

void CommonCLI::handleNeighborRemove(const char *arg, char *reply, size_t size) {
    size_t hex_len = std::strlen(arg);
    // Clipping to 64 digits keeps key_len within the 32 bytes of prefix. Fewer digits name a key
    // by its first bytes: "a1b2" gives key_len 2.
    if (hex_len > 2 * mesh::PUB_KEY_BYTES) hex_len = 2 * mesh::PUB_KEY_BYTES;
    uint8_t prefix[mesh::PUB_KEY_BYTES];
    int key_len = int(hex_len / 2);
    if (mesh::Utils::fromHex(prefix, key_len, arg)) {
        _callbacks->removeNeighbor(prefix, key_len);
        // Says that the prefix was well formed, not that a neighbor matched it.
        replyText(reply, size, "OK");
    } else {
        replyText(reply, size, "ERR: bad pubkey");
    }
}

void CommonCLI::handleTempRadio(const char *arg, char *reply, size_t size) {
    // Works on a copy because parseTextParts() cuts the text in place; the parts point into tmp.
    StrHelper::strncpy(tmp, arg, sizeof(tmp));
    const char *parts[5];
    int n = mesh::Utils::parseTextParts(tmp, parts, 5, ',');
    // Missing parts become 0, which the range test below refuses, so n needs no check of its own:
    // "869.5,250,11,5" leaves mins at 0 and fails, while "869.5,250,11,5,30" applies for 30
    // minutes.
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

void CommonCLI::handlePassword(const char *arg, char *reply, size_t size) {
    // A login with an empty password matches an empty administrator password, so storing
    // one would open administration to every node in range.
    if (arg[0] == 0) {
        replyText(reply, size, "Error, password cannot be empty");
        return;
    }
    NodePrefsValues before = _prefs->values();
    StrHelper::strncpy(_prefs->password, arg, sizeof(_prefs->password));
    // Prints the stored field and not arg, so the sender sees the password actually in force.
    if (keepOrRestore(savePrefs(), before, reply, size))
        replyf(reply, size, "password now: %s", _prefs->password);
}

void CommonCLI::handleSensorSet(const char *arg, char *reply, size_t size) {
    StrHelper::strncpy(tmp, arg, sizeof(tmp));
    const char *parts[2];
    int n = mesh::Utils::parseTextParts(tmp, parts, 2, ' ');
    const char *key = n > 0 ? parts[0] : "";
    // Without a value the text "null" is passed on: "sensor set gps" calls setSettingValue("gps",
    // "null").
    const char *value = n > 1 ? parts[1] : "null";
    replyText(reply, size, _sensors->setSettingValue(key, value) ? "ok" : "can't find custom var");
}

// Writes one page of settings: a count line, "name=value" lines, then "... next:<index>" if some
// remain. Sending "sensor list <index>" continues from there.
void CommonCLI::handleSensorList(const char *command, char *reply, size_t size) {
    int n = _sensors->getNumSettings();
    // A negative count would become a huge number in the unsigned comparison below.
    if (n < 0) n = 0;
    // Unsigned, so that a huge page number cannot turn into a negative index.
    uint32_t start = std::strlen(command) > 11 ? _atoi(command + 12) : 0;
    // Also covers an empty list, as start is then at least n.
    if (start >= uint32_t(n)) {
        replyText(reply, size, "no custom var");
        return;
    }
    size_t len = size_t(std::snprintf(reply, size, "%d vars\n", n));
    // snprintf returns the length it wanted, not what it wrote. Pulling len back onto the
    // terminator keeps size - len at 1 or more for the next call.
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
        // The last setting needs no room for a "next" line. With 6 characters needed, 20 reserved
        // and len 130, the sum is 156 and fits a 160-byte reply.
        size_t reserve = i + 1 < n ? SENSOR_LIST_NEXT_CHARS : 0;
        if (i > int(start) && len + need + reserve >= size) break;
        int w = std::snprintf(reply + len, size - len, "%s=%s\n", name, value);
        len += size_t(w);
        if (len >= size) len = size - 1;
    }
    // i is the first setting not written, hence the index to ask for next.
    if (i < n) {
        int w = std::snprintf(reply + len, size - len, "... next:%d", i);
        len += size_t(w);
        if (len >= size) len = size - 1;
    } else if (len > 0 && reply[len - 1] == '\n') {
        // Everything was listed, so the newline of the last entry is dropped.
        reply[len - 1] = 0;
    }
}
