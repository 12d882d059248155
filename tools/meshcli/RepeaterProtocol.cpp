/*
 * Builds the plaintexts a client sends to a repeater and decodes the bytes that come back. The
 * builders return byte vectors; most begin with a 4-byte timestamp from withTimestamp, while a
 * discover request begins with a control byte. The fixed-layout decoders check the length before
 * reading and return nullopt when a reply is too short. Text replies pass through replyText, which
 * cuts at the first zero byte, before they are split into lines or names. No state is kept between
 * calls, so a caller must itself remember what a reply depends on, such as the prefix length given
 * to buildNeighboursRequest.
 */
#include "RepeaterProtocol.h"

#include <algorithm>
#include <cstring>

#include "Identity.h"
#include "Utils.h"
#include "Wire.h"

namespace meshcli {

namespace {

// The high four bits of the first byte tell the kind of control packet. The low four hold flags in
// a request and the responder's node type in a response.
constexpr uint8_t CTL_DISCOVER_REQ = 0x80;
constexpr uint8_t CTL_DISCOVER_RESP = 0x90;
constexpr uint8_t DISCOVER_PREFIX_ONLY = 0x01;
constexpr uint8_t DISCOVER_FILTER_REPEATERS = 0x04;
// Bytes before the key in a response: kind and node type, SNR, then the 4-byte tag.
constexpr size_t DISCOVER_RESP_HEADER = 6;
constexpr size_t DISCOVER_PREFIX_BYTES = 8;

Bytes withTimestamp(uint32_t timestamp) {
    Bytes out(4);
    writeLE32(out.data(), timestamp);
    return out;
}

}  // namespace

// The password follows the timestamp directly, with no length or terminator. The length is not
// checked here; callers keep it within MAX_PASSWORD_BYTES.
Bytes buildLoginRequest(uint32_t timestamp, const std::string &password) {
    Bytes out = withTimestamp(timestamp);
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

Bytes buildAnonQuery(uint32_t timestamp, uint8_t kind, uint8_t return_path_len,
                     const uint8_t *return_path) {
    Bytes out = withTimestamp(timestamp);
    out.push_back(kind);
    out.push_back(return_path_len);
    // Low six bits are the hash count, the top two the hash size less one: 0x42 means 2 hashes of
    // 2 bytes, so 4 bytes are copied. return_path must hold that many.
    size_t n = size_t(return_path_len & 63) * ((return_path_len >> 6) + 1);
    out.insert(out.end(), return_path, return_path + n);
    return out;
}

Bytes buildRequest(uint32_t timestamp, uint8_t type, const Bytes &params) {
    Bytes out = withTimestamp(timestamp);
    out.push_back(type);
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

// The offset goes low byte first: 300 (0x012C) is sent as 0x2C, 0x01. Pass the same prefix_len to
// decodeNeighbours, since the reply is split by it.
Bytes buildNeighboursRequest(uint32_t timestamp, uint8_t count, uint16_t offset, uint8_t order_by,
                             uint8_t prefix_len) {
    Bytes params = {0, count, uint8_t(offset), uint8_t(offset >> 8), order_by, prefix_len};
    return buildRequest(timestamp, REQ_NEIGHBOURS, params);
}

// The text type sits above the two attempt bits, and the mask keeps a larger attempt from spilling
// into it: attempt 5 is sent as 1. Each attempt value changes this byte and so the code from
// textAckCode.
Bytes buildTextMessage(uint32_t timestamp, const std::string &text, uint8_t attempt) {
    Bytes out = withTimestamp(timestamp);
    out.push_back(uint8_t(TEXT_PLAIN << 2 | (attempt & 3)));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Pass the exact message that was sent, at least 5 bytes long, because the hash always covers the
// timestamp and the flags byte. sender_pub_key must point to PUB_KEY_BYTES bytes.
uint32_t textAckCode(const Bytes &message, const uint8_t *sender_pub_key) {
    // The repeater hashes the text only up to its first zero byte.
    size_t text_end = 5;
    while (text_end < message.size() && message[text_end] != 0) text_end++;
    uint8_t hash[4];
    mesh::Utils::sha256(hash, sizeof hash, message.data(), int(text_end), sender_pub_key,
                        mesh::PUB_KEY_BYTES);
    return readLE32(hash);
}

// The layout is fixed: flags, filter, tag at byte 2, since at byte 6. decodeDiscoverResponse reads
// a tag at byte 2 as well, which lets a caller match answers to its request.
Bytes buildDiscoverRequest(uint32_t tag, bool prefix_only, uint32_t since) {
    Bytes out(10);
    out[0] = CTL_DISCOVER_REQ | (prefix_only ? DISCOVER_PREFIX_ONLY : 0);
    out[1] = DISCOVER_FILTER_REPEATERS;
    writeLE32(&out[2], tag);
    writeLE32(&out[6], since);
    return out;
}

// Needs 13 bytes although the last one read is byte 7. Only the exact value 1 in byte 6 counts as
// admin.
std::optional<LoginReply> decodeLoginReply(const uint8_t *data, size_t len) {
    if (len < 13) return std::nullopt;
    LoginReply r;
    r.server_time = readLE32(data);
    r.is_admin = data[6] == 1;
    r.permissions = data[7];
    return r;
}

// Reading each field at its own offset avoids depending on struct padding or alignment. Signed
// fields go through int16_t, so 0xFF90 becomes -112 and not 65424. The last field ends at 52 + 4 =
// 56, and bytes after that are ignored as fill.
std::optional<StatusRecord> decodeStatus(const uint8_t *p, size_t len) {
    if (len < STATUS_RECORD_BYTES) return std::nullopt;
    StatusRecord s;
    s.batt_milli_volts = readLE16(p + 0);
    s.curr_tx_queue_len = readLE16(p + 2);
    s.noise_floor = int16_t(readLE16(p + 4));
    s.last_rssi = int16_t(readLE16(p + 6));
    s.n_packets_recv = readLE32(p + 8);
    s.n_packets_sent = readLE32(p + 12);
    s.total_air_time_secs = readLE32(p + 16);
    s.total_up_time_secs = readLE32(p + 20);
    s.n_sent_flood = readLE32(p + 24);
    s.n_sent_direct = readLE32(p + 28);
    s.n_recv_flood = readLE32(p + 32);
    s.n_recv_direct = readLE32(p + 36);
    s.err_events = readLE16(p + 40);
    s.last_snr = int16_t(readLE16(p + 42));
    s.n_direct_dups = readLE16(p + 44);
    s.n_flood_dups = readLE16(p + 46);
    s.total_rx_air_time_secs = readLE32(p + 48);
    s.n_recv_errors = readLE32(p + 52);
    return s;
}

std::optional<NeighboursReply> decodeNeighbours(const uint8_t *p, size_t len, uint8_t prefix_len) {
    if (len < 4) return std::nullopt;
    size_t key_len = std::min<size_t>(prefix_len, mesh::PUB_KEY_BYTES);
    NeighboursReply r;
    r.total = readLE16(p);
    uint16_t count = readLE16(p + 2);
    // Each entry is the key prefix, 4 bytes of age and 1 byte of SNR.
    size_t entry_len = key_len + 5;
    // Checked before the loop, so that a count larger than the data rejects the whole reply
    // instead of reading past it. With 8-byte prefixes, 3 entries need 4 + 3 * 13 = 43 bytes.
    if (4 + size_t(count) * entry_len > len) return std::nullopt;
    const uint8_t *e = p + 4;
    for (uint16_t i = 0; i < count; i++, e += entry_len) {
        NeighbourEntry n;
        n.key_prefix.assign(e, e + key_len);
        n.heard_secs_ago = readLE32(e + key_len);
        n.snr_qdb = int8_t(e[key_len + 4]);
        r.entries.push_back(n);
    }
    return r;
}

std::vector<AclEntry> decodeAcl(const uint8_t *p, size_t len) {
    // The repeater lists only entries with permissions; an all-zero entry is padding.
    std::vector<AclEntry> out;
    // Entries are 6 key bytes and a permission byte. A tail shorter than 7 bytes is ignored: 16
    // bytes hold at most 2 entries.
    for (size_t at = 0; at + 7 <= len; at += 7) {
        if (p[at + 6] == 0) break;
        AclEntry a;
        a.key_prefix.assign(p + at, p + at + 6);
        a.permissions = p[at + 6];
        out.push_back(a);
    }
    return out;
}

// If there is no zero byte, as when the text exactly fills its last block, all len bytes are the
// text.
std::string replyText(const uint8_t *content, size_t len) {
    const uint8_t *end = std::find(content, content + len, uint8_t(0));
    return std::string(reinterpret_cast<const char *>(content), size_t(end - content));
}

// content points into data and is not a copy, so the caller's buffer must outlive the reply.
// Exactly 8 bytes give an empty content.
std::optional<AnonReply> decodeAnonReply(const uint8_t *data, size_t len) {
    if (len < 8) return std::nullopt;
    AnonReply r;
    r.echoed = readLE32(data);
    r.server_time = readLE32(data + 4);
    r.content = data + 8;
    r.content_len = len - 8;
    return r;
}

std::vector<std::string> decodeRegionNames(const uint8_t *content, size_t len) {
    std::vector<std::string> names;
    std::string text = replyText(content, len);
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        // Empty pieces are skipped: "a,,b" gives "a" and "b".
        if (comma > start) names.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

namespace {

// Removes the line and its break from text. Without a line break it takes everything and leaves
// text empty, so later fields come out empty.
std::string takeLine(std::string &text) {
    size_t nl = text.find('\n');
    std::string line = text.substr(0, nl);
    text = nl == std::string::npos ? "" : text.substr(nl + 1);
    return line;
}

}  // namespace

// The first line is the name; all the rest, line breaks included, is the owner text. firmware
// stays empty.
OwnerInfo decodeOwnerAnon(const uint8_t *content, size_t len) {
    std::string text = replyText(content, len);
    OwnerInfo o;
    o.name = takeLine(text);
    o.owner = text;
    return o;
}

// This form has the firmware line first, so the two owner decoders are not interchangeable.
OwnerInfo decodeOwnerRequest(const uint8_t *content, size_t len) {
    std::string text = replyText(content, len);
    OwnerInfo o;
    o.firmware = takeLine(text);
    o.name = takeLine(text);
    o.owner = text;
    return o;
}

// Five bytes are enough and give an empty text. The shift drops the two attempt bits that
// buildTextMessage puts below the type.
std::optional<TextReply> decodeTextReply(const uint8_t *data, size_t len) {
    if (len < 5) return std::nullopt;
    TextReply t;
    t.timestamp = readLE32(data);
    t.text_type = data[4] >> 2;
    t.text = replyText(data + 5, len - 5);
    return t;
}

std::optional<DiscoverResponse> decodeDiscoverResponse(const uint8_t *p, size_t len) {
    if (len < DISCOVER_RESP_HEADER + DISCOVER_PREFIX_BYTES || (p[0] & 0xF0) != CTL_DISCOVER_RESP) {
        return std::nullopt;
    }
    DiscoverResponse r;
    r.node_type = p[0] & 0x0F;
    r.snr_qdb = int8_t(p[1]);
    r.tag = readLE32(p + 2);
    // The length decides between full key and prefix: from 6 + 32 = 38 bytes on the key is whole,
    // while 14 to 37 bytes yield only the first 8.
    size_t key_len = len >= DISCOVER_RESP_HEADER + mesh::PUB_KEY_BYTES ? mesh::PUB_KEY_BYTES
                                                                       : DISCOVER_PREFIX_BYTES;
    r.key.assign(p + DISCOVER_RESP_HEADER, p + DISCOVER_RESP_HEADER + key_len);
    return r;
}

// Bytes keep their order inside each hash: for 0x42, AA BB CC DD becomes CC DD AA BB. A size of 4
// is refused. A zero-hop path also gives an empty result, so empty alone does not prove an error.
Bytes reversePath(uint8_t path_len, const Bytes &path) {
    size_t size = (path_len >> 6) + 1;
    size_t count = path_len & 63;
    if (size > 3 || path.size() != size * count) return {};
    Bytes out;
    for (size_t i = count; i > 0; i--) {
        out.insert(out.end(), path.begin() + long((i - 1) * size), path.begin() + long(i * size));
    }
    return out;
}

// Only the two low bits choose the role, so 0x83 is "admin" just like 0x03.
const char *roleName(uint8_t permissions) {
    switch (permissions & 3) {
        case ROLE_GUEST:
            return "guest";
        case ROLE_ADMIN:
            return "admin";
        case 1:
            return "role 1";
        default:
            return "role 2";
    }
}

std::string nodeTypeName(uint8_t type) {
    switch (type) {
        case NODE_TYPE_CHAT:
            return "chat";
        case NODE_TYPE_REPEATER_ADV:
            return "repeater";
        default:
            return "type " + std::to_string(type);
    }
}

std::string toHexString(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; i++) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// An empty string gives an empty vector, not nullopt, so callers that need a key must check the
// size. Prefixes such as "0x" and spaces are refused.
std::optional<Bytes> fromHexString(const std::string &hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; j++) {
            char c = hex[j];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return std::nullopt;
            // The first digit ends up in the high half: "7f" gives 7 * 16 + 15 = 127.
            v = v * 16 + d;
        }
        out.push_back(uint8_t(v));
    }
    return out;
}

}  // namespace meshcli
