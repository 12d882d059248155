// fuzz_mesh_frame: arbitrary bytes on air, as the simulation's records read them. The decoder
// must never crash; a frame it accepts must account for every byte and hash as the nodes do;
// its JSON must be printable text whatever the bytes (no control characters, well-formed
// UTF-8), since it goes straight into the outcome log.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Packet.h"
#include "quorrel/MeshFrame.h"

namespace {

bool wellFormedUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80                 ? 1
                   : b >= 0xC2 && b <= 0xDF ? 2
                   : b >= 0xE0 && b <= 0xEF ? 3
                   : b >= 0xF0 && b <= 0xF4 ? 4
                                            : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 255) return 0;  // a LoRa frame's limit
    const quorrel::MeshFrame f = quorrel::MeshFrame::decode(data, size);
    const std::string json = f.jsonMembers();
    for (const char c : json) {
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    if (!wellFormedUtf8(json)) std::abort();
    if (!f.ok()) return 0;
    if (f.path.size() != size_t(f.hash_size) * f.hash_count) std::abort();
    if (f.payload_offset + f.payload_len != size || !f.has_hash) std::abort();
    mesh::Packet p;
    if (f.payload_len > 0) {
        if (!p.readFrom(data, uint8_t(size))) std::abort();  // the nodes take it too
        uint8_t h[mesh::PACKET_HASH_BYTES];
        p.calculatePacketHash(h);
        if (std::memcmp(h, f.hash.data(), sizeof h) != 0) std::abort();
    }
    return 0;
}
