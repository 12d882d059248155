/*
 * Decodes the raw bytes of one frame into a MeshFrame and renders the result as JSON members.
 * decode walks header, optional transport codes, path length and path in order and stops at the
 * first broken rule, leaving the fields read so far filled in. Once the payload's bounds are known
 * it computes the packet hash and, for an advert, parses the payload. jsonMembers relies on
 * has_header, payload_offset, has_hash and is_advert to emit just what was read.
 */
#include "quorrel/MeshFrame.h"

#include <openssl/evp.h>

#include <cstdio>

namespace quorrel {

namespace {

constexpr uint8_t kAdvHasLocation = 0x10;
constexpr uint8_t kAdvHasFeat1 = 0x20;
constexpr uint8_t kAdvHasFeat2 = 0x40;
constexpr uint8_t kAdvHasName = 0x80;
// The cut counts bytes and may split a UTF-8 character; jsonString replaces the broken tail.
constexpr size_t kMaxNameBytes = 31;

std::string hex(const uint8_t *b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// SHA-256 over the payload type (and, for a trace, the path length as two bytes), then the
// payload: the nodes' duplicate key, which neither the route nor the path changes.
void packetHash(MeshFrame &f, const uint8_t *payload) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const uint8_t type = f.payload_type;
    bool done = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(ctx, &type, 1) == 1;
    if (done && type == MeshFrame::kPayloadTrace) {
        // The path length goes in as a 16-bit value, low byte first.
        const uint8_t pl[2] = {f.path_len_byte, 0};
        done = EVP_DigestUpdate(ctx, pl, 2) == 1;
    }
    done = done && EVP_DigestUpdate(ctx, payload, f.payload_len) == 1 &&
           EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1;
    // Reached on success and failure alike; EVP_MD_CTX_free accepts null, so a failed allocation
    // needs no branch of its own.
    EVP_MD_CTX_free(ctx);
    // has_hash stays false after a failure, so the zeroed hash is not taken for a real one.
    if (!done || digest_len < MeshFrame::kHashBytes) return;
    std::copy(digest, digest + MeshFrame::kHashBytes, f.hash.begin());
    f.has_hash = true;
}

void decodeAdvert(MeshFrame &f, const uint8_t *p) {
    // A short advert leaves is_advert false, but keeps the hash that decode has already computed.
    if (f.payload_len < MeshFrame::kAdvertFixedBytes) {
        f.malformed = "advert of " + std::to_string(f.payload_len) + " bytes";
        return;
    }
    f.is_advert = true;
    std::copy(p, p + MeshFrame::kAdvertKeyBytes, f.advert_key.begin());
    const uint8_t *ts = p + MeshFrame::kAdvertKeyBytes;
    // Little-endian. Each byte is widened before the shift, as a byte of 0x80 or more shifted by
    // 24 would not fit an int.
    f.advert_timestamp =
        uint32_t(ts[0]) | uint32_t(ts[1]) << 8 | uint32_t(ts[2]) << 16 | uint32_t(ts[3]) << 24;
    const uint8_t *app = p + MeshFrame::kAdvertFixedBytes;
    const size_t app_len = f.payload_len - MeshFrame::kAdvertFixedBytes;
    if (app_len == 0) return;
    const uint8_t flags = app[0];
    size_t at = 1;
    // The optional fields come before the name, so each one present moves its start: with all
    // three the name begins at 1 + 8 + 2 + 2 = 13.
    if (flags & kAdvHasLocation) at += 8;
    if (flags & kAdvHasFeat1) at += 2;
    if (flags & kAdvHasFeat2) at += 2;
    // Fields that run past the data drop the name without making the frame malformed. When at
    // equals app_len the name is present but empty.
    if (at > app_len || !(flags & kAdvHasName)) return;
    f.advert_has_name = true;
    const size_t n = std::min(app_len - at, kMaxNameBytes);
    f.advert_name.assign(reinterpret_cast<const char *>(app + at), n);
}

// Length of the well-formed UTF-8 character at s (RFC 3629), 0 when there is none.
size_t utf8Char(const unsigned char *s, size_t left) {
    // Needs at least one readable byte. C0, C1 and F5 upwards cannot start a character and fall
    // through to 0.
    const unsigned char b = s[0];
    size_t n;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
    } else {
        return 0;
    }
    if (n > left) return 0;
    for (size_t i = 1; i < n; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    }
    // The lead byte narrows the second: lower values after E0 or F0 would be overlong forms, A0
    // and up after ED a surrogate, and 90 and up after F4 beyond U+10FFFF.
    if ((b == 0xE0 && s[1] < 0xA0) || (b == 0xED && s[1] >= 0xA0) || (b == 0xF0 && s[1] < 0x90) ||
        (b == 0xF4 && s[1] >= 0x90))
        return 0;
    return n;
}

}  // namespace

MeshFrame MeshFrame::decode(const uint8_t *frame, size_t len) {
    MeshFrame f;
    if (len == 0) {
        f.malformed = "empty frame";
        return f;
    }
    f.has_header = true;
    f.header = frame[0];
    // Two bits of route, four of type, two of version: 0x11 gives route 1, type 4, version 0, a
    // flood advert.
    f.route = f.header & 3;
    f.payload_type = (f.header >> 2) & 15;
    f.version = f.header >> 6;
    if (f.version != 0) {
        f.malformed = "version " + std::to_string(f.version);
        return f;
    }
    size_t at = 1;
    f.has_transport_codes = f.route == 0 || f.route == 3;
    if (f.has_transport_codes) {
        if (len < 5) {
            f.malformed = "transport codes cut short";
            return f;
        }
        f.transport_codes[0] = uint16_t(frame[1] | frame[2] << 8);
        f.transport_codes[1] = uint16_t(frame[3] | frame[4] << 8);
        at = 5;
    }
    if (at >= len) {
        f.malformed = "no path length";
        return f;
    }
    f.path_len_byte = frame[at++];
    if ((f.path_len_byte >> 6) == 3) {
        f.malformed = "path hash size 4";
        return f;
    }
    // The top two bits hold the entry size less one, the low six the count: 0x42 is two entries of
    // 2 bytes, so 4 path bytes.
    f.hash_size = uint8_t((f.path_len_byte >> 6) + 1);
    f.hash_count = f.path_len_byte & 63;
    const size_t path_bytes = size_t(f.hash_size) * f.hash_count;
    if (path_bytes > kMaxPathBytes) {
        f.malformed = "path of " + std::to_string(path_bytes) + " bytes";
        return f;
    }
    // at is at most len here, so the unsigned subtraction cannot wrap.
    if (len - at < path_bytes) {
        f.malformed = "path cut short";
        return f;
    }
    f.path.assign(frame + at, frame + at + path_bytes);
    at += path_bytes;
    // At least 2 by now (header and path length byte), which leaves 0 free to mean that the path
    // was not read.
    f.payload_offset = at;
    f.payload_len = len - at;
    if (f.payload_len > kMaxPayloadBytes) {
        f.malformed = "payload of " + std::to_string(f.payload_len) + " bytes";
        return f;
    }
    // The hash comes first, so that a frame refused by decodeAdvert still has one.
    packetHash(f, frame + at);
    if (f.payload_type == kPayloadAdvert) decodeAdvert(f, frame + at);
    return f;
}

std::string MeshFrame::hashHex() const {
    return has_hash ? hex(hash.data(), hash.size()) : std::string();
}

std::string MeshFrame::advertKeyPrefixHex() const {
    return is_advert ? hex(advert_key.data(), kAdvertKeyPrefixBytes) : std::string();
}

std::vector<std::string> MeshFrame::pathHex() const {
    std::vector<std::string> out;
    for (size_t i = 0; i + hash_size <= path.size(); i += hash_size)
        out.push_back(hex(path.data() + i, hash_size));
    return out;
}

const char *MeshFrame::routeName(uint8_t route) {
    static const char *const names[] = {"scoped_flood", "flood", "direct", "scoped_direct"};
    return names[route & 3];
}

const char *MeshFrame::payloadTypeName(uint8_t type) {
    static const char *const names[] = {"request",     "response",   "text",       "ack",
                                        "advert",      "group_text", "group_data", "anon_request",
                                        "path_return", "trace",      "multipart",  "control",
                                        "type12",      "type13",     "type14",     "raw"};
    return names[type & 15];
}

std::string MeshFrame::jsonMembers() const {
    // Only what the bytes say: a frame cut short before its header has no route or type.
    std::string s;
    // Holds only pieces of bounded length; names, reasons and path entries are appended to s
    // directly.
    char b[96];
    if (!malformed.empty()) s += "\"malformed\":" + jsonString(malformed) + ",";
    if (has_header) {
        std::snprintf(b, sizeof b, "\"route\":\"%s\",\"type\":\"%s\",\"version\":%u,",
                      routeName(route), payloadTypeName(payload_type), unsigned(version));
        s += b;
    }
    if (payload_offset != 0) {
        std::snprintf(b, sizeof b, "\"hash_size\":%u,\"path\":[", unsigned(hash_size));
        s += b;
        const std::vector<std::string> entries = pathHex();
        for (size_t i = 0; i < entries.size(); ++i) s += (i ? ",\"" : "\"") + entries[i] + "\"";
        s += "],";
        if (has_transport_codes) {
            std::snprintf(b, sizeof b, "\"transport_codes\":[%u,%u],", unsigned(transport_codes[0]),
                          unsigned(transport_codes[1]));
            s += b;
        }
    }
    if (has_hash) s += "\"hash\":\"" + hashHex() + "\",";
    if (is_advert) {
        std::snprintf(b, sizeof b, "\"advert_key\":\"%s\",\"advert_timestamp\":%u,",
                      advertKeyPrefixHex().c_str(), advert_timestamp);
        s += b;
        if (advert_has_name) s += "\"advert_name\":" + jsonString(advert_name) + ",";
    }
    // Each member above ends in a comma, so the last one is dropped. A default MeshFrame yields no
    // members, and pop_back on an empty string is undefined.
    if (!s.empty()) s.pop_back();
    return s;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", unsigned(c));
            out += b;
            ++i;
        } else if (const size_t n = utf8Char(s + i, text.size() - i); n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            // One byte is consumed per replacement and decoding resumes at the next: a three-byte
            // character cut to two bytes gives two U+FFFD.
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

}  // namespace quorrel
