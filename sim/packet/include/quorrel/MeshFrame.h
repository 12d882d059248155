// MeshFrame: the mesh header of one frame as it went on air, decoded from the documented layout
// (header byte, optional transport codes, path length byte, path, payload), with the packet
// hash the nodes use to recognise duplicates, so that every record of a run can say which
// packet a transmission carried and a relay shows up as the same hash. Frames a node would
// refuse are kept as malformed with the first reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorrel {

struct MeshFrame {
    static constexpr size_t kMaxPathBytes = 64;
    static constexpr size_t kMaxPayloadBytes = 184;
    static constexpr size_t kHashBytes = 8;
    static constexpr uint8_t kPayloadAdvert = 4;
    static constexpr uint8_t kPayloadTrace = 9;
    // Advert payload: public key, timestamp, signature, then application data.
    static constexpr size_t kAdvertKeyBytes = 32;
    static constexpr size_t kAdvertFixedBytes = 32 + 4 + 64;
    static constexpr size_t kAdvertKeyPrefixBytes = 4;

    // Empty when the frame is well formed; else what is wrong with it.
    std::string malformed;
    bool has_header = false;  // the frame has a first byte
    uint8_t header = 0;
    uint8_t route = 0;  // 0 scoped flood, 1 flood, 2 direct, 3 scoped direct
    uint8_t payload_type = 0;
    uint8_t version = 0;
    bool has_transport_codes = false;
    std::array<uint16_t, 2> transport_codes{};
    uint8_t path_len_byte = 0;
    uint8_t hash_size = 1;  // bytes per path entry
    uint8_t hash_count = 0;
    std::vector<uint8_t> path;
    size_t payload_offset = 0;  // 0: the path was not read
    size_t payload_len = 0;
    bool has_hash = false;
    std::array<uint8_t, kHashBytes> hash{};
    // Adverts only.
    bool is_advert = false;
    std::array<uint8_t, kAdvertKeyBytes> advert_key{};
    uint32_t advert_timestamp = 0;
    bool advert_has_name = false;
    std::string advert_name;  // raw bytes as sent, at most 31

    static MeshFrame decode(const uint8_t *frame, size_t len);
    static MeshFrame decode(const std::vector<uint8_t> &frame) {
        return decode(frame.data(), frame.size());
    }

    bool ok() const { return malformed.empty(); }
    std::string hashHex() const;
    std::string advertKeyPrefixHex() const;
    // The path as entries of hash_size bytes, each in hex.
    std::vector<std::string> pathHex() const;

    // The decoded fields as JSON members, without braces, e.g.
    // "route":"flood","type":"advert",...; a malformed frame gives its reason too.
    std::string jsonMembers() const;

    static const char *routeName(uint8_t route);
    static const char *payloadTypeName(uint8_t type);
};

// Text as a JSON string literal, quotes included: escapes what JSON requires and replaces
// bytes that are not well-formed UTF-8 with U+FFFD.
std::string jsonString(const std::string &text);

}  // namespace quorrel
