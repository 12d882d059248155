/*
 * Turns decoded repeater replies, sessions and lists of heard repeaters into text for people or
 * JSON for scripts. The functions take values and return values: they print nothing and keep no
 * state, so they can be called in any order, and where the present time matters the caller passes
 * it in. The listings build rows of strings and hand them to formatTable, while the JSON side
 * keeps numbers as numbers and uses null for what is not known. Both views of a status record are
 * driven by the one table in statusFields. Route bytes reach formatHops only after ROUTE_UNKNOWN
 * has been sorted out, as formatHops does not recognise it.
 */
#include "Render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace meshcli {

namespace {

// Four bytes give eight hex digits, a short form for table rows and messages. bytes must not
// exceed the size of the key, because toHexString reads that many without a check.
std::string keyPrefixHex(const PubKey &key, size_t bytes = 4) {
    return toHexString(key.data(), bytes);
}

}  // namespace

json nameOrNull(const std::string &name) {
    return name.empty() ? json(nullptr) : json(name);
}

namespace {

// A zero time stands for "not known" and gives "?". Both values are widened to 64 bits before
// subtracting, since the unsigned difference would wrap when then lies ahead of now; such a time
// is shown as 0. With now 1000, then 940 gives "60 s ago" and then 1005 gives "0 s ago".
std::string agoText(uint32_t now, uint32_t then) {
    if (then == 0) return "?";
    int64_t d = int64_t(now) - int64_t(then);
    if (d < 0) d = 0;
    return std::to_string(d) + " s ago";
}

// Carries the full key, not the short prefix of the text output, so a script can identify the
// repeater by it.
json repeaterRef(const PubKey &key, const std::string &name) {
    return {{"name", nameOrNull(name)}, {"key", toHexString(key.data(), key.size())}};
}

// int64_t holds both the signed 16-bit and the unsigned 32-bit fields of StatusRecord without
// loss. A field without a unit has an empty string there, not null, because statusText reads its
// first character.
struct StatusField {
    const char *name;
    int64_t value;
    const char *unit;
};

// A field added here appears in statusJson under this name and in statusText at this position.
// statusText looks for the name "last_snr", so renaming that one means changing both places.
std::vector<StatusField> statusFields(const StatusRecord &s) {
    return {
        {"batt_milli_volts", s.batt_milli_volts, "mV"},
        {"curr_tx_queue_len", s.curr_tx_queue_len, ""},
        {"noise_floor", s.noise_floor, "dBm"},
        {"last_rssi", s.last_rssi, "dBm"},
        {"n_packets_recv", s.n_packets_recv, ""},
        {"n_packets_sent", s.n_packets_sent, ""},
        {"total_air_time_secs", s.total_air_time_secs, "s"},
        {"total_up_time_secs", s.total_up_time_secs, "s"},
        {"n_sent_flood", s.n_sent_flood, ""},
        {"n_sent_direct", s.n_sent_direct, ""},
        {"n_recv_flood", s.n_recv_flood, ""},
        {"n_recv_direct", s.n_recv_direct, ""},
        {"err_events", s.err_events, ""},
        {"last_snr", s.last_snr, "quarter dB"},
        {"n_direct_dups", s.n_direct_dups, ""},
        {"n_flood_dups", s.n_flood_dups, ""},
        {"total_rx_air_time_secs", s.total_rx_air_time_secs, "s"},
        {"n_recv_errors", s.n_recv_errors, ""},
    };
}

}  // namespace

// Works in two passes: measure finds the widest cell of each column over header and rows, then
// line pads to those widths. The header fixes the number of columns: a shorter row ends early, and
// cells beyond the header are dropped.
std::string formatTable(const std::vector<std::string> &header,
                        const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> width(header.size(), 0);
    auto measure = [&](const std::vector<std::string> &row) {
        for (size_t i = 0; i < row.size() && i < width.size(); i++) {
            width[i] = std::max(width[i], row[i].size());
        }
    };
    measure(header);
    for (const auto &r : rows) measure(r);
    auto line = [&](const std::vector<std::string> &row) {
        std::string out;
        for (size_t i = 0; i < row.size() && i < width.size(); i++) {
            out += row[i];
            // The last cell of a row gets no padding. A 4-byte cell in a column 6 wide is followed
            // by 6 - 4 + 2 = 4 spaces; the subtraction cannot wrap, because measure has seen each
            // row that line prints.
            if (i + 1 < row.size()) out += std::string(width[i] - row[i].size() + 2, ' ');
        }
        return out + "\n";
    };
    std::string out = line(header);
    for (const auto &r : rows) out += line(r);
    return out;
}

// gmtime_r fills the local tm instead of a buffer shared by the process. Zero is not special here
// and comes out as 1970-01-01 00:00:00 UTC, so callers must catch "not known" first.
std::string formatUtc(uint32_t unix_secs) {
    time_t t = time_t(unix_secs);
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Two decimals show quarter-dB readings exactly, such as -3.25 dB.
std::string formatDb(float db) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dB", double(db));
    return text;
}

// The inputs are millionths of a degree, so six decimals keep each digit: 52520008 becomes
// 52.520008.
std::string formatPosition(int32_t lat_e6, int32_t lon_e6) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f,%.6f", lat_e6 / 1e6, lon_e6 / 1e6);
    return text;
}

// The low six bits count the hops and the top two give the hash size, so they are masked off: 0x43
// is 3 hops, not 67.
std::string formatHops(uint8_t path_len) {
    int n = path_len & 63;
    if (n == 0) return "direct";
    return std::to_string(n) + (n == 1 ? " hop" : " hops");
}

// last_snr stays in raw quarter dB as received, and last_snr_db holds the converted value: -13
// gives -3.25. Dividing by 4.0 keeps the fraction that integer division would lose.
json statusJson(const StatusRecord &s) {
    json j = json::object();
    for (const StatusField &f : statusFields(s)) j[f.name] = f.value;
    j["last_snr_db"] = s.last_snr / 4.0;
    return j;
}

std::string statusText(const StatusRecord &s) {
    std::string out;
    for (const StatusField &f : statusFields(s)) {
        out += std::string(f.name) + ": " + std::to_string(f.value);
        // Wrapped in std::string so that the characters are compared, not the pointers. This field
        // shows the raw number with its dB value in brackets instead of the "quarter dB" unit.
        if (std::string(f.name) == "last_snr") {
            out += " (" + formatDb(float(s.last_snr) / 4.0f) + ")";
        } else if (f.unit[0] != 0) {
            out += std::string(" ") + f.unit;
        }
        out += "\n";
    }
    return out;
}

json telemetryJson(const LppPayload &p) {
    json records = json::array();
    for (const LppRecord &r : p.records) {
        json j = {{"channel", r.channel}, {"type", r.type}, {"name", r.type_name}};
        // Rounds to the decimals the field is declared with, so that floating-point noise stays
        // out of the JSON: with 1 decimal, 21.4999 becomes round(214.999) / 10 = 21.5.
        auto rounded = [](const LppField &f) {
            double scale = std::pow(10.0, f.decimals);
            return std::round(f.value * scale) / scale;
        };
        // A script must expect two shapes: a record with one field has a plain value and unit, any
        // other has objects for both, keyed by field name.
        if (r.fields.size() == 1) {
            j["value"] = rounded(r.fields[0]);
            j["unit"] = r.fields[0].unit;
        } else {
            json values = json::object();
            json units = json::object();
            for (const LppField &f : r.fields) {
                values[f.name] = rounded(f);
                units[f.name] = f.unit;
            }
            j["value"] = values;
            j["unit"] = units;
        }
        records.push_back(j);
    }
    json out = {{"records", records}};
    // A decoding error does not discard the records read before it; both are reported, and the
    // error keys exist only when decoding stopped early.
    if (!p.error.empty()) {
        out["error"] = p.error;
        out["error_offset"] = p.error_offset;
    }
    return out;
}

std::string telemetryText(const LppPayload &p) {
    std::string out;
    for (const LppRecord &r : p.records) out += formatLppRecord(r) + "\n";
    // Said only when decoding also went well; after an error the line below explains the empty
    // result.
    if (p.records.empty() && p.error.empty()) out += "(no telemetry records)\n";
    if (!p.error.empty()) {
        out +=
            "(decoding stopped at byte " + std::to_string(p.error_offset) + ": " + p.error + ")\n";
    }
    return out;
}

// names runs parallel to r.entries by index; an entry beyond its end, or with an empty name, gets
// null. total is the repeater's own figure, while count is the entries in this reply, so a total
// above count means there are more to ask for.
json neighboursJson(const NeighboursReply &r, const std::vector<std::string> &names) {
    json list = json::array();
    for (size_t i = 0; i < r.entries.size(); i++) {
        const NeighbourEntry &e = r.entries[i];
        list.push_back({{"key_prefix", toHexString(e.key_prefix.data(), e.key_prefix.size())},
                        {"name", nameOrNull(i < names.size() ? names[i] : "")},
                        {"heard_secs_ago", e.heard_secs_ago},
                        {"snr", e.snr_qdb},
                        {"snr_db", e.snr_qdb / 4.0}});
    }
    return {{"total", r.total}, {"count", r.entries.size()}, {"neighbours", list}};
}

std::string neighboursText(const NeighboursReply &r, const std::vector<std::string> &names) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < r.entries.size(); i++) {
        const NeighbourEntry &e = r.entries[i];
        rows.push_back({toHexString(e.key_prefix.data(), e.key_prefix.size()),
                        i < names.size() && !names[i].empty() ? names[i] : "-",
                        std::to_string(e.heard_secs_ago) + " s ago",
                        formatDb(float(e.snr_qdb) / 4.0f)});
    }
    std::string out = std::to_string(r.entries.size()) + " of " + std::to_string(r.total) +
                      " neighbour" + (r.total == 1 ? "" : "s") + "\n";
    // With no entries the count line stands alone, without a bare table header.
    if (!rows.empty()) out += formatTable({"KEY", "NAME", "HEARD", "SNR"}, rows);
    return out;
}

json aclJson(const std::vector<AclEntry> &entries) {
    json list = json::array();
    for (const AclEntry &a : entries) {
        list.push_back({{"key_prefix", toHexString(a.key_prefix.data(), a.key_prefix.size())},
                        {"permissions", a.permissions},
                        {"role", roleName(a.permissions)}});
    }
    return {{"clients", list}};
}

// The raw permission byte is printed beside the role because roleName looks at its two low bits
// only, so bytes that differ higher up share a role name.
std::string aclText(const std::vector<AclEntry> &entries) {
    std::vector<std::vector<std::string>> rows;
    for (const AclEntry &a : entries) {
        char perms[8];
        std::snprintf(perms, sizeof perms, "0x%02X", a.permissions);
        rows.push_back({toHexString(a.key_prefix.data(), a.key_prefix.size()), perms,
                        roleName(a.permissions)});
    }
    std::string out = std::to_string(entries.size()) + " client" +
                      (entries.size() == 1 ? "" : "s") + " with permissions\n";
    if (!rows.empty()) out += formatTable({"KEY", "PERMISSIONS", "ROLE"}, rows);
    return out;
}

// The firmware key is left out, not set to null, when the reply did not carry it, as with
// decodeOwnerAnon.
json ownerJson(const OwnerInfo &o) {
    json j = {{"name", o.name}, {"owner_info", o.owner}};
    if (!o.firmware.empty()) j["firmware"] = o.firmware;
    return j;
}

// owner_info comes last because it may itself contain line breaks: the decoders put all remaining
// text into it.
std::string ownerText(const OwnerInfo &o) {
    std::string out;
    if (!o.firmware.empty()) out += "firmware: " + o.firmware + "\n";
    out += "name: " + o.name + "\n";
    out += "owner_info: " + o.owner + "\n";
    return out;
}

// The offset is positive when the repeater's clock is ahead of this host. Widening to 64 bits
// before subtracting lets it go negative. Bit 7 of flags means relaying is off, hence the test for
// zero.
json clockJson(uint32_t server_time, uint8_t flags, uint32_t local_time) {
    return {{"time", server_time},
            {"utc", formatUtc(server_time)},
            {"offset_secs", int64_t(server_time) - int64_t(local_time)},
            {"relaying", (flags & 0x80) == 0}};
}

std::string clockText(uint32_t server_time, uint8_t flags, uint32_t local_time) {
    int64_t offset = int64_t(server_time) - int64_t(local_time);
    // to_string writes a minus sign itself, so only the plus has to be added: 5 gives "+5" and -5
    // gives "-5".
    return "time: " + formatUtc(server_time) + " (" + std::to_string(server_time) + ")\n" +
           "offset: " + (offset >= 0 ? "+" : "") + std::to_string(offset) +
           " s against this host\n" + "relaying: " + ((flags & 0x80) ? "off" : "on") + "\n";
}

json loginJson(const Session &s, uint32_t local_time) {
    json j = {{"repeater", repeaterRef(s.key, s.name)},
              {"role", roleName(s.permissions)},
              {"is_admin", s.is_admin},
              {"permissions", s.permissions},
              {"server_time", s.server_time},
              {"clock_offset_secs", int64_t(s.server_time) - int64_t(local_time)}};
    // ROUTE_UNKNOWN must be tested first, since formatHops would mask it and report a hop count.
    j["route"] = s.route_len == ROUTE_UNKNOWN ? json(nullptr) : json(formatHops(s.route_len));
    return j;
}

// Without a name the key prefix alone identifies the repeater; otherwise it follows the name in
// brackets.
std::string loginText(const Session &s, uint32_t local_time) {
    std::string who =
        s.name.empty() ? keyPrefixHex(s.key) : s.name + " (" + keyPrefixHex(s.key) + ")";
    std::string out = "logged in to " + who + " as " + roleName(s.permissions) + "\n";
    out += "repeater time: " + formatUtc(s.server_time) + " (offset " +
           std::to_string(int64_t(s.server_time) - int64_t(local_time)) + " s)\n";
    out +=
        "route: " +
        (s.route_len == ROUTE_UNKNOWN ? std::string("unknown (flood)") : formatHops(s.route_len)) +
        "\n";
    return out;
}

// The age is not clamped as in agoText, so a heard_at ahead of now gives a negative
// heard_secs_ago. A zero heard_at makes both time values null, and a NaN RSSI becomes null too. An
// unknown route counts as 0 hops here, matching "direct" in heardText.
json heardJson(const HeardRepeater &h, uint32_t now) {
    json j = {
        {"name", nameOrNull(h.name)},
        {"key", toHexString(h.key.data(), h.key.size())},
        {"node_type", nodeTypeName(h.node_type)},
        {"snr_db", std::round(double(h.snr_db) * 100) / 100},
        {"rssi_dbm",
         std::isnan(h.rssi_dbm) ? json(nullptr) : json(std::round(double(h.rssi_dbm) * 10) / 10)},
        {"hops", h.path_len == ROUTE_UNKNOWN ? 0 : (h.path_len & 63)},
        {"heard_at", h.heard_at ? json(h.heard_at) : json(nullptr)},
        {"heard_secs_ago", h.heard_at ? json(int64_t(now) - int64_t(h.heard_at)) : json(nullptr)}};
    if (h.has_position) {
        j["lat"] = h.lat_e6 / 1e6;
        j["lon"] = h.lon_e6 / 1e6;
    } else {
        // Both keys are set even without a position, so that each object has the same keys.
        j["lat"] = nullptr;
        j["lon"] = nullptr;
    }
    return j;
}

std::string heardText(const std::vector<HeardRepeater> &list, uint32_t now) {
    std::vector<std::vector<std::string>> rows;
    for (const HeardRepeater &h : list) {
        // The "?" stays in place when the RSSI is NaN, which marks a reading that is not
        // available.
        char rssi[24] = "?";
        if (!std::isnan(h.rssi_dbm))
            std::snprintf(rssi, sizeof rssi, "%.0f dBm", double(h.rssi_dbm));
        rows.push_back({h.name.empty() ? "-" : h.name, keyPrefixHex(h.key), formatDb(h.snr_db),
                        rssi, h.path_len == ROUTE_UNKNOWN ? "direct" : formatHops(h.path_len),
                        h.has_position ? formatPosition(h.lat_e6, h.lon_e6) : "-",
                        agoText(now, h.heard_at)});
    }
    std::string out =
        std::to_string(list.size()) + " repeater" + (list.size() == 1 ? "" : "s") + "\n";
    if (!rows.empty()) {
        out += formatTable({"NAME", "KEY", "SNR", "RSSI", "ROUTE", "POSITION", "HEARD"}, rows);
    }
    return out;
}

// Uses the same null for an unknown route as loginJson, so scripts can treat both alike.
json sessionJson(const Session &s) {
    return {{"repeater", repeaterRef(s.key, s.name)},
            {"role", roleName(s.permissions)},
            {"is_admin", s.is_admin},
            {"permissions", s.permissions},
            {"route", s.route_len == ROUTE_UNKNOWN ? json(nullptr) : json(formatHops(s.route_len))},
            {"login_at", s.login_at},
            {"last_timestamp", s.last_timestamp}};
}

// An unknown route reads "flood" here, while heardText prints "direct" for the same marker.
std::string sessionsText(const std::vector<Session> &list) {
    std::vector<std::vector<std::string>> rows;
    for (const Session &s : list) {
        rows.push_back({s.name.empty() ? "-" : s.name, keyPrefixHex(s.key), roleName(s.permissions),
                        s.route_len == ROUTE_UNKNOWN ? "flood" : formatHops(s.route_len),
                        formatUtc(s.login_at)});
    }
    std::string out =
        std::to_string(list.size()) + " session" + (list.size() == 1 ? "" : "s") + "\n";
    if (!rows.empty()) out += formatTable({"NAME", "KEY", "ROLE", "ROUTE", "LOGGED IN"}, rows);
    return out;
}

}  // namespace meshcli
