/*
 * Encodes decided transmissions as LoRaTap records and frames them as classic pcap or pcapng.
 * open() writes the file header before the object exists; decided() then chooses the records,
 * builds each radio header and hands it to record(), which does the framing for the chosen format.
 * In pcapng an interface has to be described before a packet refers to it, so interfaceOf() writes
 * that block on first use. The framing fields are in host byte order, while the LoRaTap header is
 * big-endian.
 */
#include "quorrel/PcapWriter.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "quorrel/MeshFrame.h"

namespace quorrel {

namespace {

// Both clocks go through here, so that their difference comes out in microseconds.
int64_t clockUs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

template <typename T>
void put(std::vector<uint8_t> &b, T v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);  // the host's byte order, as the magic number says
}

// LoRaTap RSSI bytes: dBm = -139 + value (Wireshark's reading), 255 = not available.
uint8_t rssiByte(const double *dbm) {
    if (dbm == nullptr || !std::isfinite(*dbm)) return 255;
    // A reading of -87.4 dBm gives 51.6 and is stored as 52. The upper clamp is 254 so that a very
    // strong signal cannot turn into 255 and read as missing.
    return uint8_t(std::clamp<long>(std::lround(*dbm + 139.0), 0, 254));
}

// pcapng block types and option codes (pcapng draft, sections 4 and 3.5).
constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kInterfaceBlock = 1;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptIfDescription = 3;
constexpr uint16_t kOptPacketId = 5;

// Appends code, length, value and zero padding to a multiple of 4. The length field holds the
// unpadded size: 5 bytes of text are stored with length 5 and 3 bytes of padding. The padding is
// worked out from the whole buffer, so the buffer must already be a multiple of 4 long on entry.
void option(std::vector<uint8_t> &b, uint16_t code, const void *data, size_t len) {
    put<uint16_t>(b, code);
    put<uint16_t>(b, uint16_t(len));
    const auto *p = static_cast<const uint8_t *>(data);
    b.insert(b.end(), p, p + len);
    b.resize((b.size() + 3) & ~size_t{3});
}

void textOption(std::vector<uint8_t> &b, uint16_t code, const std::string &text) {
    // The length field has 16 bits; longer text is cut, since its length would otherwise wrap.
    option(b, code, text.data(), std::min<size_t>(text.size(), 0xFFFF));
}

// A block: type, total length, body (padded to 4), total length again.
bool writeBlock(FILE *f, uint32_t type, std::vector<uint8_t> body) {
    // The body is taken by value because it is padded here. The 12 added below covers the type and
    // the two length fields, so a 5-byte body becomes 8 and the total is 20.
    body.resize((body.size() + 3) & ~size_t{3});
    std::vector<uint8_t> b;
    const uint32_t total = uint32_t(body.size() + 12);
    put<uint32_t>(b, type);
    put<uint32_t>(b, total);
    b.insert(b.end(), body.begin(), body.end());
    put<uint32_t>(b, total);
    return std::fwrite(b.data(), 1, b.size(), f) == b.size();
}

// Decides which receptions get a record in rx mode; those with another outcome are skipped.
bool attempted(Outcome o) {
    return o == Outcome::kOk || o == Outcome::kCollision || o == Outcome::kCaptureLost ||
           o == Outcome::kAborted;
}

}  // namespace

std::unique_ptr<PcapWriter> PcapWriter::open(const std::string &path, Mode mode, std::string *error,
                                             Format format) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    bool ok;
    if (format == Format::kPcap) {
        std::vector<uint8_t> h;
        // Written in host order, this number also tells a reader which byte order the rest of the
        // file has.
        put<uint32_t>(h, 0xA1B2C3D4);  // microsecond timestamps
        put<uint16_t>(h, 2);
        put<uint16_t>(h, 4);
        put<int32_t>(h, 0);
        put<uint32_t>(h, 0);
        put<uint32_t>(h, 65535);
        put<uint32_t>(h, kLinkTypeLoraTap);
        ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    } else {
        std::vector<uint8_t> shb;
        put<uint32_t>(shb, 0x1A2B3C4D);  // byte-order magic
        put<uint16_t>(shb, 1);
        put<uint16_t>(shb, 0);
        put<int64_t>(shb, -1);  // section length not given
        textOption(shb, kOptComment, "quorrel ether, LoRaTap v0 records of a mesh run");
        option(shb, kOptEnd, nullptr, 0);
        ok = writeBlock(f, kSectionHeaderBlock, shb);
    }
    // Flushing now brings a failed header write to light while open() can still report it, close
    // the file and return null.
    if (!ok || std::fflush(f) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::fclose(f);
        return nullptr;
    }
    // In tx mode the call below gives the pseudo-node -1 interface 0, the number that decided()
    // passes for each transmission.
    auto w = std::unique_ptr<PcapWriter>(new PcapWriter(f, mode, format));
    // In tx mode every record is on the one interface of the whole medium.
    if (format == Format::kPcapng && mode == Mode::kTx) w->interfaceOf(-1);
    return w;
}

// The offset is sampled once, so a later step of the wall clock does not shift records against
// each other.
PcapWriter::PcapWriter(FILE *file, Mode mode, Format format)
    : _file(file),
      _mode(mode),
      _format(format),
      _realtime_offset_us(clockUs(CLOCK_REALTIME) - clockUs(CLOCK_MONOTONIC)) {}

uint32_t PcapWriter::interfaceOf(int node) {
    const auto it = _interfaces.find(node);
    if (it != _interfaces.end()) return it->second;
    // pcapng numbers interfaces by the order of their blocks in the file, so ids run 0, 1, 2 in
    // order of first use. The size has to be read before the insertion below.
    const uint32_t id = uint32_t(_interfaces.size());
    _interfaces[node] = id;
    std::vector<uint8_t> idb;
    put<uint16_t>(idb, uint16_t(kLinkTypeLoraTap));
    put<uint16_t>(idb, 0);
    put<uint32_t>(idb, 65535);  // snap length
    if (node < 0) {
        textOption(idb, kOptIfName, "ether");
        textOption(idb, kOptIfDescription, "every transmission, as sent");
    } else {
        std::string name = "node " + std::to_string(node);
        // The name is fixed when the block is written: an advert seen later changes _names but not
        // this interface.
        const auto n = _names.find(node);
        if (n != _names.end()) name += " " + n->second;
        textOption(idb, kOptIfName, name);
        textOption(idb, kOptIfDescription, "what node " + std::to_string(node) + " received");
    }
    option(idb, kOptEnd, nullptr, 0);
    writeBlock(_file, kInterfaceBlock, idb);
    return id;
}

void PcapWriter::learnName(const Transmission &tx) {
    // Only adverts name their sender; the type is in the first byte, so others cost nothing.
    if (tx.payload.empty() || ((tx.payload[0] >> 2) & 15) != MeshFrame::kPayloadAdvert) return;
    // The full decode runs for adverts alone. One that fails to decode or carries no name leaves
    // the earlier name in place.
    const MeshFrame f = MeshFrame::decode(tx.payload);
    if (f.ok() && f.advert_has_name) _names[tx.node] = f.advert_name;
}

PcapWriter::~PcapWriter() {
    std::fclose(_file);
}

uint8_t PcapWriter::bandwidthCode(double bw_hz) {
    // Just these three step counts are tried, with a tolerance of 1 Hz: 250000 Hz gives 2 and
    // 62500 Hz falls through to 0.
    for (const uint8_t steps : {1, 2, 4}) {
        if (std::fabs(bw_hz - steps * 125000.0) < 1.0) return steps;
    }
    return 0;
}

uint8_t PcapWriter::syncByte(uint16_t sync_word) {
    // Keeps the high nibble of each register byte: 0x3444 gives 0x30 from the upper and 0x04 from
    // the lower, together 0x34.
    return uint8_t((sync_word >> 8 & 0xF0) | (sync_word >> 4 & 0x0F));
}

std::vector<uint8_t> PcapWriter::loraTapHeader(const kivra::AirConfig &cfg, const double *rssi_dbm,
                                               const double *channel_dbm, double snr_db) {
    std::vector<uint8_t> h;
    h.push_back(0);  // version
    h.push_back(0);  // padding
    h.push_back(0);  // length, big-endian
    // The length covers the whole header, these first four bytes included, so it has to change
    // with any field added or removed below.
    h.push_back(15);
    // Shifting gives big-endian on any host: 868000000 Hz is 0x33BCA100 and goes out as 33 BC A1
    // 00.
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(uint8_t(cfg.freq_hz >> shift));
    h.push_back(bandwidthCode(cfg.bandwidthHz()));
    h.push_back(cfg.sf);
    h.push_back(rssiByte(rssi_dbm));     // packet RSSI
    h.push_back(255);                    // max RSSI: not measured
    h.push_back(rssiByte(channel_dbm));  // current RSSI: everything on the channel
    // SNR is stored in quarter dB as a signed byte: -7.5 dB becomes -30, the byte 0xE2. Values
    // outside -32 to 31.75 dB are held at the ends.
    h.push_back(uint8_t(int8_t(std::clamp<long>(std::lround(snr_db * 4), -128, 127))));
    h.push_back(syncByte(cfg.sync_word));
    return h;
}

void PcapWriter::record(uint64_t mono_us, const std::vector<uint8_t> &header,
                        const std::vector<uint8_t> &payload, uint32_t interface, uint64_t frame,
                        const std::string &comment) {
    const int64_t t = int64_t(mono_us) + _realtime_offset_us;
    // The length counts radio header and payload together. It is written twice, as captured and as
    // original length, because nothing is cut.
    const uint32_t len = uint32_t(header.size() + payload.size());
    std::vector<uint8_t> r;
    if (_format == Format::kPcap) {
        // Seconds and the microseconds left over: 1500000 becomes 1 and 500000.
        put<uint32_t>(r, uint32_t(t / 1000000));
        put<uint32_t>(r, uint32_t(t % 1000000));
        put<uint32_t>(r, len);
        put<uint32_t>(r, len);
        r.insert(r.end(), header.begin(), header.end());
        r.insert(r.end(), payload.begin(), payload.end());
        std::fwrite(r.data(), 1, r.size(), _file);
    } else {
        put<uint32_t>(r, interface);
        // The high half of the time goes first, whatever the host's byte order.
        put<uint32_t>(r, uint32_t(uint64_t(t) >> 32));  // microseconds, the default resolution
        put<uint32_t>(r, uint32_t(uint64_t(t)));
        put<uint32_t>(r, len);
        put<uint32_t>(r, len);
        r.insert(r.end(), header.begin(), header.end());
        r.insert(r.end(), payload.begin(), payload.end());
        // The options start on a 4-byte boundary after the data, while len keeps the unpadded size
        // so that a reader can tell data from padding.
        r.resize((r.size() + 3) & ~size_t{3});
        textOption(r, kOptComment, comment);
        option(r, kOptPacketId, &frame, sizeof frame);
        option(r, kOptEnd, nullptr, 0);
        writeBlock(_file, kEnhancedPacketBlock, r);
    }
    ++_records;
}

void PcapWriter::decided(const Decision &d) {
    const Transmission &tx = d.tx;
    const std::string from =
        "frame " + std::to_string(tx.id) + " from node " + std::to_string(tx.node);
    if (_format == Format::kPcapng) learnName(tx);
    if (_mode == Mode::kTx) {
        // The SNR of 0 is a filler here, as a transmission has no receiver to measure it.
        record(tx.start_us, loraTapHeader(tx.cfg, nullptr, nullptr, 0), tx.payload, 0, tx.id, from);
    } else {
        for (const Reception &r : d.receptions) {
            if (!attempted(r.outcome)) continue;
            // Asking for the interface only after the outcome test means a node that never
            // attempts a reception gets none. Classic pcap ignores the value.
            const uint32_t interface = _format == Format::kPcapng ? interfaceOf(r.rx_node) : 0;
            record(tx.end_us, loraTapHeader(tx.cfg, &r.rssi_dbm, &r.channel_dbm, r.snr_db),
                   tx.payload, interface, tx.id,
                   from + " at node " + std::to_string(r.rx_node) + ": " + outcomeName(r.outcome));
        }
    }
    std::fflush(_file);  // a capture is readable even if the ether is killed
}

}  // namespace quorrel
