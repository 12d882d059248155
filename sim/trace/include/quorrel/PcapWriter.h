// PcapWriter: a capture of what went on air, for Wireshark or tshark, of link type 270: every
// record a 15-byte LoRaTap version 0 header (frequency, bandwidth, spreading factor, RSSI, SNR,
// sync word; big-endian) followed by the frame's bytes. In rx mode there is one record per
// reception attempt (a receiver listening with the frame's settings and the frame above its
// floor), stamped at the frame's end with that receiver's RSSI and SNR; in tx mode one record
// per transmission, stamped at its start, with the RSSI fields "not available".
//
// The default file is pcapng: in rx mode each receiving node has an interface of its own
// (named after the node number and, once one of its adverts has been seen, its advertised
// name), so a capture filters by receiver; every record carries the transmission's run-wide
// frame number as its packet id and in its comment. Classic pcap (pcap-savefile(5),
// microsecond timestamps) has neither and is kept for tools that only read that.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorrel/Medium.h"

namespace quorrel {

class PcapWriter final : public DecisionObserver {
  public:
    enum class Mode : uint8_t { kRx, kTx };
    enum class Format : uint8_t { kPcapng, kPcap };

    // Creates (truncates) the file and writes its header; null with *error on failure.
    static std::unique_ptr<PcapWriter> open(const std::string &path, Mode mode, std::string *error,
                                            Format format = Format::kPcapng);
    ~PcapWriter() override;

    void decided(const Decision &decision) override;
    uint64_t records() const { return _records; }
    // Record times are the medium's plus this, in Unix microseconds. The default fits the
    // host's CLOCK_MONOTONIC; simulated time sets the epoch of the run.
    void setTimeOffsetUs(int64_t offset_us) { _realtime_offset_us = offset_us; }

    static constexpr uint32_t kLinkTypeLoraTap = 270;
    // The LoRaTap v0 header of one record. rssi_dbm/channel_dbm absent: 255, "not available".
    static std::vector<uint8_t> loraTapHeader(const kivra::AirConfig &cfg, const double *rssi_dbm,
                                              const double *channel_dbm, double snr_db);
    // LoRaTap's bandwidth field counts 125 kHz steps; bandwidths that are not a whole number of
    // steps (62.5 kHz and below) have no encoding and are written as 0.
    static uint8_t bandwidthCode(double bw_hz);
    // The one-byte LoRa sync word from the chip's two register bytes (0x1424 -> 0x12).
    static uint8_t syncByte(uint16_t sync_word);

  private:
    PcapWriter(FILE *file, Mode mode, Format format);
    void record(uint64_t mono_us, const std::vector<uint8_t> &header,
                const std::vector<uint8_t> &payload, uint32_t interface, uint64_t frame,
                const std::string &comment);
    // pcapng: the interface of a receiving node, described on first use.
    uint32_t interfaceOf(int node);
    void learnName(const Transmission &tx);

    FILE *_file;
    Mode _mode;
    Format _format;
    std::map<int, uint32_t> _interfaces;  // receiving node -> pcapng interface id
    std::map<int, std::string> _names;    // node -> name from its last advert
    int64_t _realtime_offset_us;          // CLOCK_REALTIME - CLOCK_MONOTONIC when opened
    uint64_t _records = 0;
};

}  // namespace quorrel
