// The datagrams between stations and the ether (docs/ether-protocol.md is the reference).
// Every datagram starts with the protocol version and a message type; all integers are
// little-endian. decode() accepts a datagram only when its version, type, length and every
// enumerated field are valid, so the daemon can drop and count anything else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kivra/air/AirEvents.h"

namespace kivra::wire {

constexpr uint8_t kVersion = 4;
constexpr size_t kMaxDatagram = 512;

enum class Type : uint8_t {
    kJoin = 1,
    kJoinAck = 2,
    kHeartbeat = 3,
    kHeartbeatAck = 4,
    kNotJoined = 5,
    kLeave = 6,
    kWait = 7,
    kWake = 8,
    kGrant = 9,
    kRadioState = 10,
    kTxStart = 11,
    kTxAbort = 12,
    kFrame = 20,
    kFrameSpoil = 21,
    kFrameEnd = 22,
    kStatsRequest = 30,
    kStats = 31,
};

// Station -> ether: ask to join (also used to re-join).
struct Join {
    int32_t node_id = 0;
    uint64_t session = 0;  // random per station process, tells a restarted station from a stale one
    uint64_t mono_us = 0;  // the station's CLOCK_MONOTONIC when sent
};
// How the ether keeps time: the host's clock, or simulated time that moves in lock-step.
enum class ClockMode : uint8_t { kReal = 0, kVirtual = 1 };
// Virtual time: a station that has no more work before until_us (kNever: none at all) waits.
constexpr uint64_t kNever = UINT64_MAX;

// Ether -> station.
struct JoinAck {
    int32_t node_id = 0;
    uint64_t session = 0;
    uint64_t epoch = 0;  // random per ether process: a new value means the ether restarted
    uint16_t heartbeat_ms = 0;
    uint32_t timeout_ms = 0;
    uint64_t mono_us = 0;  // the ether's CLOCK_MONOTONIC when sent
    ClockMode clock = ClockMode::kReal;
    // Virtual time only (0 otherwise): the simulated time now, the seed of the station's own
    // random draws, and the Unix time at simulated time 0.
    uint64_t sim_now_us = 0;
    uint64_t rng_seed = 0;
    int64_t rtc_epoch_s = 0;
};
struct Heartbeat {
    int32_t node_id = 0;
    uint64_t session = 0;
};
struct HeartbeatAck {
    int32_t node_id = 0;
    uint64_t session = 0;
    uint64_t epoch = 0;
};
// Ether -> station: the ether does not know this station (any more); join again.
struct NotJoined {
    int32_t node_id = 0;
    uint64_t session = 0;
};
struct Leave {
    int32_t node_id = 0;
    uint64_t session = 0;
};
// Virtual time, station -> ether: everything up to the granted moment is done; the station
// needs to run again at until_us unless something reaches it first.
struct Wait {
    int32_t node_id = 0;
    uint64_t session = 0;
    uint64_t until_us = kNever;
};
// Virtual time, station -> ether: input from outside (a console) wants the station to run at
// the ether's current moment.
struct Wake {
    int32_t node_id = 0;
    uint64_t session = 0;
};
// Virtual time, ether -> station: run at now_us, after taking the frame messages that came
// before this one.
struct Grant {
    int32_t node_id = 0;
    uint64_t session = 0;
    uint64_t now_us = 0;
};
// Station -> ether: the radio's state since age_us ago (mono_us: the same moment on the
// station's CLOCK_MONOTONIC, 0 when not known). report.at_us is not sent as such.
struct RadioState {
    int32_t node_id = 0;
    uint64_t session = 0;
    uint32_t age_us = 0;
    uint64_t mono_us = 0;
    RadioReport report;
};
// Station -> ether: a frame started age_us ago (the preamble's first chip).
struct TxStart {
    int32_t node_id = 0;
    uint64_t session = 0;
    uint32_t seq = 0;
    uint32_t age_us = 0;
    uint64_t start_mono_us = 0;  // the same moment on the station's CLOCK_MONOTONIC
    uint32_t airtime_us = 0;
    int8_t tx_power_dbm = 0;
    AirConfig cfg;
    FrameBytes payload;
};
// Station -> ether: the transmission seq stopped age_us ago, before its end.
struct TxAbort {
    int32_t node_id = 0;
    uint64_t session = 0;
    uint32_t seq = 0;
    uint32_t age_us = 0;
};
// Ether -> station: a frame is on air at this receiver since age_us ago, for airtime_us in total.
struct Frame {
    uint64_t frame_id = 0;
    int32_t tx_node = 0;
    uint32_t age_us = 0;
    uint64_t start_mono_us = 0;  // the same moment on the ether's CLOCK_MONOTONIC
    uint32_t airtime_us = 0;
    int16_t rssi_cdbm = 0;   // 0.01 dBm
    int16_t snr_cdb = 0;     // 0.01 dB
    bool decodable = false;  // the receiver may demodulate it; a FrameEnd with the verdict follows
    Spoil spoil = Spoil::kNone;
    AirConfig cfg;
    FrameBytes payload;
};
// Ether -> station: the medium's verdict on a decodable frame, sent once the frame has ended and
// everything that overlapped it is known. snr_cdb is the SNR the receiver measured, with the
// interference counted as noise.
struct FrameEnd {
    uint64_t frame_id = 0;
    Spoil spoil = Spoil::kNone;
    int16_t snr_cdb = 0;
};
// Ether -> station: what happened to a frame at this receiver; with `cut`, the signal also ended
// cut_age_us ago.
struct FrameSpoil {
    uint64_t frame_id = 0;
    Spoil spoil = Spoil::kNone;
    bool cut = false;
    uint32_t cut_age_us = 0;
};
struct StatsRequest {
    uint32_t cookie = 0;
};
struct Stats {
    uint32_t cookie = 0;
    uint32_t stations = 0;
    uint64_t datagrams = 0;
    uint64_t malformed = 0;
    uint64_t frames = 0;
    uint64_t deliveries = 0;
};

using Message =
    std::variant<Join, JoinAck, Heartbeat, HeartbeatAck, NotJoined, Leave, Wait, Wake, Grant,
                 RadioState, TxStart, TxAbort, Frame, FrameSpoil, FrameEnd, StatsRequest, Stats>;

// Encodes into buf (at least kMaxDatagram bytes); returns the datagram length.
size_t encode(const Message &message, uint8_t *buf, size_t capacity);
std::optional<Message> decode(const uint8_t *data, size_t len);

}  // namespace kivra::wire
