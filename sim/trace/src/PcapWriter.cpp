#include "quorrel/PcapWriter.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quorrel {

namespace {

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
    return uint8_t(std::clamp<long>(std::lround(*dbm + 139.0), 0, 254));
}

bool attempted(Outcome o) {
    return o == Outcome::kOk || o == Outcome::kCollision || o == Outcome::kCaptureLost ||
           o == Outcome::kAborted;
}

}  // namespace

std::unique_ptr<PcapWriter> PcapWriter::open(const std::string &path, Mode mode,
                                             std::string *error) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::vector<uint8_t> h;
    put<uint32_t>(h, 0xA1B2C3D4);  // microsecond timestamps
    put<uint16_t>(h, 2);
    put<uint16_t>(h, 4);
    put<int32_t>(h, 0);
    put<uint32_t>(h, 0);
    put<uint32_t>(h, 65535);
    put<uint32_t>(h, kLinkTypeLoraTap);
    if (std::fwrite(h.data(), 1, h.size(), f) != h.size() || std::fflush(f) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::fclose(f);
        return nullptr;
    }
    return std::unique_ptr<PcapWriter>(new PcapWriter(f, mode));
}

PcapWriter::PcapWriter(FILE *file, Mode mode)
    : _file(file),
      _mode(mode),
      _realtime_offset_us(clockUs(CLOCK_REALTIME) - clockUs(CLOCK_MONOTONIC)) {}

PcapWriter::~PcapWriter() {
    std::fclose(_file);
}

uint8_t PcapWriter::bandwidthCode(double bw_hz) {
    for (const uint8_t steps : {1, 2, 4}) {
        if (std::fabs(bw_hz - steps * 125000.0) < 1.0) return steps;
    }
    return 0;
}

uint8_t PcapWriter::syncByte(uint16_t sync_word) {
    return uint8_t((sync_word >> 8 & 0xF0) | (sync_word >> 4 & 0x0F));
}

std::vector<uint8_t> PcapWriter::loraTapHeader(const RadioConfig &cfg, const double *rssi_dbm,
                                               const double *channel_dbm, double snr_db) {
    std::vector<uint8_t> h;
    h.push_back(0);  // version
    h.push_back(0);  // padding
    h.push_back(0);  // length, big-endian
    h.push_back(15);
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(uint8_t(cfg.freq_hz >> shift));
    h.push_back(bandwidthCode(cfg.bw_hz));
    h.push_back(cfg.sf);
    h.push_back(rssiByte(rssi_dbm));     // packet RSSI
    h.push_back(255);                    // max RSSI: not measured
    h.push_back(rssiByte(channel_dbm));  // current RSSI: everything on the channel
    h.push_back(uint8_t(int8_t(std::clamp<long>(std::lround(snr_db * 4), -128, 127))));
    h.push_back(syncByte(cfg.sync_word));
    return h;
}

void PcapWriter::record(uint64_t mono_us, const std::vector<uint8_t> &header,
                        const std::vector<uint8_t> &payload) {
    const int64_t t = int64_t(mono_us) + _realtime_offset_us;
    std::vector<uint8_t> r;
    put<uint32_t>(r, uint32_t(t / 1000000));
    put<uint32_t>(r, uint32_t(t % 1000000));
    const uint32_t len = uint32_t(header.size() + payload.size());
    put<uint32_t>(r, len);
    put<uint32_t>(r, len);
    r.insert(r.end(), header.begin(), header.end());
    r.insert(r.end(), payload.begin(), payload.end());
    std::fwrite(r.data(), 1, r.size(), _file);
    ++_records;
}

void PcapWriter::decided(const Decision &d) {
    if (_mode == Mode::kTx) {
        record(d.tx.start_us, loraTapHeader(d.tx.cfg, nullptr, nullptr, 0), d.tx.payload);
    } else {
        for (const Reception &r : d.receptions) {
            if (!attempted(r.outcome)) continue;
            record(d.tx.end_us, loraTapHeader(d.tx.cfg, &r.rssi_dbm, &r.channel_dbm, r.snr_db),
                   d.tx.payload);
        }
    }
    std::fflush(_file);  // a capture is readable even if the ether is killed
}

}  // namespace quorrel
