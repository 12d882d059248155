/*
 * Turns packets into frames and back, and derives the hash that identifies a packet. A frame is
 * the header, four bytes of transport codes on scoped routes only, the path length byte, the path
 * and the payload. No payload length is sent, so readFrom takes whatever follows the path as
 * payload.
 */
#include "Packet.h"

#include <cstring>

#include "crypto/Sha256.h"

namespace mesh {

// Hash size code 3 (four-byte hashes) is refused. Byte 0x60 means 32 hashes of 2 bytes, 64 in all,
// and fits; 0x61 would need 66 and does not.
bool Packet::isValidPathLen(uint8_t b) {
    if ((b >> 6) == 3) return false;
    return (b & 63) * ((b >> 6) + 1) <= MAX_PATH_BYTES;
}

int Packet::writePath(uint8_t *dest, const uint8_t *src, uint8_t b) {
    int n = (b & 63) * ((b >> 6) + 1);
    if (n > MAX_PATH_BYTES) return 0;
    if (n > 0) std::memcpy(dest, src, n);  // an empty path may come without a buffer
    return n;
}

uint8_t Packet::copyPath(uint8_t *dest, const uint8_t *src, uint8_t b) {
    writePath(dest, src, b);
    return b;
}

int Packet::getRawLength() const {
    return 2 + getPathByteLen() + payload_len + (hasTransportCodes() ? 4 : 0);
}

// Route type and path stay out of the hash, so copies of one flood arriving over different paths
// hash alike.
void Packet::calculatePacketHash(uint8_t *dest) const {
    crypto::Sha256 sha;
    uint8_t t = getPayloadType();
    sha.update(&t, 1);
    if (t == PAYLOAD_TRACE) {
        // The path length joins the hash so that a trace hashes anew after every hop.
        uint8_t pl[2] = {uint8_t(path_len), uint8_t(path_len >> 8)};
        sha.update(pl, 2);
    }
    sha.update(payload, payload_len);
    sha.finalize(dest, PACKET_HASH_BYTES);
}

uint8_t Packet::writeTo(uint8_t *dest) const {
    int i = 0;
    dest[i++] = header;
    if (hasTransportCodes()) {
        for (uint16_t code : transport_codes) {
            dest[i++] = uint8_t(code);
            dest[i++] = uint8_t(code >> 8);
        }
    }
    dest[i++] = uint8_t(path_len);
    i += writePath(&dest[i], path, uint8_t(path_len));
    std::memcpy(&dest[i], payload, payload_len);
    i += payload_len;
    // The longest frame is 1 + 4 + 1 + 64 + 184 = 254 bytes, so the length fits the return type.
    return uint8_t(i);
}

// On false the header and other fields may already be overwritten, so the packet's contents must
// not be used.
bool Packet::readFrom(const uint8_t *src, uint8_t len) {
    int i = 0;
    if (len < 2) return false;
    header = src[i++];
    if (hasTransportCodes()) {
        if (len < 6) return false;
        transport_codes[0] = uint16_t(src[1] | (src[2] << 8));
        transport_codes[1] = uint16_t(src[3] | (src[4] << 8));
        i = 5;
    } else {
        transport_codes[0] = transport_codes[1] = 0;
    }
    uint8_t b = src[i++];
    if (!isValidPathLen(b)) return false;
    int path_bytes = (b & 63) * ((b >> 6) + 1);
    if (i + path_bytes >= len) return false;  // no payload byte at all
    path_len = b;
    std::memcpy(path, &src[i], path_bytes);
    i += path_bytes;
    int n = len - i;
    // A 255-byte frame without codes or path leaves 253 bytes here, more than the payload array
    // holds.
    if (n > MAX_PAYLOAD_BYTES) return false;
    payload_len = uint16_t(n);
    std::memcpy(payload, &src[i], n);
    return true;
}

}  // namespace mesh
