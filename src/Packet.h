#pragma once

#include <cstdint>

namespace mesh {

constexpr int MAX_PATH_BYTES = 64;
constexpr int MAX_PAYLOAD_BYTES = 184;
// Receive buffer size and the length used for worst-case airtime estimates.
constexpr int MAX_FRAME_BYTES = 255;
constexpr int PACKET_HASH_BYTES = 8;

constexpr uint8_t ROUTE_SCOPED_FLOOD = 0;
constexpr uint8_t ROUTE_FLOOD = 1;
constexpr uint8_t ROUTE_DIRECT = 2;
constexpr uint8_t ROUTE_SCOPED_DIRECT = 3;

constexpr uint8_t PAYLOAD_REQUEST = 0;
constexpr uint8_t PAYLOAD_RESPONSE = 1;
constexpr uint8_t PAYLOAD_TEXT = 2;
constexpr uint8_t PAYLOAD_ACK = 3;
constexpr uint8_t PAYLOAD_ADVERT = 4;
constexpr uint8_t PAYLOAD_GROUP_TEXT = 5;
constexpr uint8_t PAYLOAD_GROUP_DATA = 6;
constexpr uint8_t PAYLOAD_ANON_REQUEST = 7;
constexpr uint8_t PAYLOAD_PATH_RETURN = 8;
constexpr uint8_t PAYLOAD_TRACE = 9;
constexpr uint8_t PAYLOAD_MULTIPART = 10;
constexpr uint8_t PAYLOAD_CONTROL = 11;
constexpr uint8_t PAYLOAD_RAW = 15;

constexpr uint8_t PAYLOAD_VER_1 = 0;

// Header byte: bits 0-1 route type, 2-5 payload type, 6-7 payload version.
// Path length byte: bits 0-5 hash count, 6-7 hash size minus one.
class Packet {
  public:
    Packet() : header(0), payload_len(0), path_len(0) {}

    uint8_t header;
    uint16_t payload_len;
    uint16_t path_len;
    uint16_t transport_codes[2];
    uint8_t path[MAX_PATH_BYTES];
    uint8_t payload[MAX_PAYLOAD_BYTES];
    int8_t _snr;

    uint8_t getRouteType() const { return header & 3; }
    bool isRouteFlood() const { return getRouteType() <= ROUTE_FLOOD; }
    bool isRouteDirect() const { return getRouteType() >= ROUTE_DIRECT; }
    bool hasTransportCodes() const {
        return getRouteType() == ROUTE_SCOPED_FLOOD || getRouteType() == ROUTE_SCOPED_DIRECT;
    }
    uint8_t getPayloadType() const { return (header >> 2) & 15; }
    uint8_t getPayloadVer() const { return header >> 6; }

    uint8_t getPathHashSize() const { return (path_len >> 6) + 1; }
    uint8_t getPathHashCount() const { return path_len & 63; }
    uint8_t getPathByteLen() const { return uint8_t(getPathHashCount() * getPathHashSize()); }
    // n must be at most 63; it is not masked.
    void setPathHashCount(uint8_t n) { path_len = uint16_t((path_len & 0xC0) | n); }
    void setPathHashSizeAndCount(uint8_t size, uint8_t count) {
        path_len = uint16_t(((size - 1) << 6) | (count & 63));
    }

    static bool isValidPathLen(uint8_t path_len_byte);
    // Copies count x size bytes and returns that number; nothing (0) when it exceeds 64.
    static int writePath(uint8_t *dest, const uint8_t *src, uint8_t path_len_byte);
    // As writePath, but returns the path length byte itself, for storing into path_len.
    static uint8_t copyPath(uint8_t *dest, const uint8_t *src, uint8_t path_len_byte);

    int getRawLength() const;
    void calculatePacketHash(uint8_t *dest) const;
    uint8_t writeTo(uint8_t *dest) const;
    bool readFrom(const uint8_t *src, uint8_t len);

    // A consumed packet is marked so that the forwarding step leaves it alone.
    void markDoNotRetransmit() { header = 0xFF; }
    bool isMarkedDoNotRetransmit() const { return header == 0xFF; }

    float getSNR() const { return float(_snr) / 4.0f; }
};

}  // namespace mesh
