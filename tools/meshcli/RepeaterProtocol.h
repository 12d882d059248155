#pragma once

// What the client says to a repeater and how it reads the answers: request plaintexts, the
// reply records and their decoders. Everything here is plain bytes in, values out, so it is
// tested without a radio. Plaintexts come back zero-padded to whole cipher blocks; every
// decoder takes the padded length and ignores the fill.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RepeaterRequests.h"

namespace meshcli {

using Bytes = std::vector<uint8_t>;

// Kinds of anonymous request (byte 4 of the plaintext; a login carries the password there).
constexpr uint8_t ANON_REGIONS = 1;
constexpr uint8_t ANON_OWNER = 2;
constexpr uint8_t ANON_CLOCK = 3;

constexpr uint8_t NODE_TYPE_CHAT = 1;
constexpr uint8_t NODE_TYPE_REPEATER_ADV = 2;

constexpr uint8_t ROLE_GUEST = 0;
constexpr uint8_t ROLE_ADMIN = 3;

// The longest login password that fits one anonymous request.
constexpr size_t MAX_PASSWORD_BYTES = 120;
// The repeater reads command lines into a 160-byte buffer.
constexpr size_t MAX_COMMAND_BYTES = 159;

// ---- requests -------------------------------------------------------------------------

Bytes buildLoginRequest(uint32_t timestamp, const std::string &password);
// return_path_len is a path length byte; return_path holds its bytes.
Bytes buildAnonQuery(uint32_t timestamp, uint8_t kind, uint8_t return_path_len,
                     const uint8_t *return_path);
Bytes buildRequest(uint32_t timestamp, uint8_t type, const Bytes &params = {});
Bytes buildNeighboursRequest(uint32_t timestamp, uint8_t count, uint16_t offset, uint8_t order_by,
                             uint8_t prefix_len);
// attempt (0-3) goes in the two low flag bits, which the repeater carries but ignores.
Bytes buildTextMessage(uint32_t timestamp, const std::string &text, uint8_t attempt = 0);
// The code a repeater acknowledges a plain text with: SHA-256 over the message (timestamp,
// flags, text) and the sender's public key, first 4 bytes little-endian.
uint32_t textAckCode(const Bytes &message, const uint8_t *sender_pub_key);
Bytes buildDiscoverRequest(uint32_t tag, bool prefix_only, uint32_t since);

// ---- replies --------------------------------------------------------------------------

struct LoginReply {
    uint32_t server_time = 0;
    bool is_admin = false;
    uint8_t permissions = 0;
    uint8_t role() const { return permissions & 3; }
};
std::optional<LoginReply> decodeLoginReply(const uint8_t *data, size_t len);

// The repeater's status record, field by field.
struct StatusRecord {
    uint16_t batt_milli_volts = 0;
    uint16_t curr_tx_queue_len = 0;
    int16_t noise_floor = 0;
    int16_t last_rssi = 0;
    uint32_t n_packets_recv = 0;
    uint32_t n_packets_sent = 0;
    uint32_t total_air_time_secs = 0;
    uint32_t total_up_time_secs = 0;
    uint32_t n_sent_flood = 0;
    uint32_t n_sent_direct = 0;
    uint32_t n_recv_flood = 0;
    uint32_t n_recv_direct = 0;
    uint16_t err_events = 0;
    int16_t last_snr = 0;  // quarter dB
    uint16_t n_direct_dups = 0;
    uint16_t n_flood_dups = 0;
    uint32_t total_rx_air_time_secs = 0;
    uint32_t n_recv_errors = 0;
};
constexpr size_t STATUS_RECORD_BYTES = 56;
// content: the reply after its 4-byte echoed timestamp.
std::optional<StatusRecord> decodeStatus(const uint8_t *content, size_t len);

struct NeighbourEntry {
    Bytes key_prefix;
    uint32_t heard_secs_ago = 0;
    int8_t snr_qdb = 0;
};
struct NeighboursReply {
    uint16_t total = 0;
    std::vector<NeighbourEntry> entries;
};
// prefix_len: key bytes per entry as requested (above 32 counts as 32).
std::optional<NeighboursReply> decodeNeighbours(const uint8_t *content, size_t len,
                                                uint8_t prefix_len);

struct AclEntry {
    Bytes key_prefix;  // 6 bytes
    uint8_t permissions = 0;
};
std::vector<AclEntry> decodeAcl(const uint8_t *content, size_t len);

// The text of a reply up to its first zero byte (the padding).
std::string replyText(const uint8_t *content, size_t len);

// Anonymous query replies: the echoed timestamp, the repeater's clock, then the content.
struct AnonReply {
    uint32_t echoed = 0;
    uint32_t server_time = 0;
    const uint8_t *content = nullptr;
    size_t content_len = 0;
};
std::optional<AnonReply> decodeAnonReply(const uint8_t *data, size_t len);
std::vector<std::string> decodeRegionNames(const uint8_t *content, size_t len);

struct OwnerInfo {
    std::string firmware;  // only from the logged-in request
    std::string name;
    std::string owner;
};
OwnerInfo decodeOwnerAnon(const uint8_t *content, size_t len);
OwnerInfo decodeOwnerRequest(const uint8_t *content, size_t len);

struct TextReply {
    uint32_t timestamp = 0;
    uint8_t text_type = 0;
    std::string text;
};
std::optional<TextReply> decodeTextReply(const uint8_t *data, size_t len);

struct DiscoverResponse {
    uint8_t node_type = 0;
    int8_t snr_qdb = 0;  // how the responder heard the request
    uint32_t tag = 0;
    Bytes key;  // 32 bytes, or 8 when a prefix was asked for
};
std::optional<DiscoverResponse> decodeDiscoverResponse(const uint8_t *payload, size_t len);

// ---- routes -------------------------------------------------------------------------

// The hashes of a path (path length byte path_len) in reverse order, hash by hash: a route
// that a flood came along, turned into the route back. Empty when path does not hold exactly
// the bytes path_len describes.
Bytes reversePath(uint8_t path_len, const Bytes &path);

// ---- names ----------------------------------------------------------------------------

const char *roleName(uint8_t permissions);
std::string nodeTypeName(uint8_t type);
std::string toHexString(const uint8_t *data, size_t len);
// Upper- or lower-case hex of even length; nullopt otherwise.
std::optional<Bytes> fromHexString(const std::string &hex);

}  // namespace meshcli
