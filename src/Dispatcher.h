#pragma once

#include <cstdint>

#include "Packet.h"
#include "PacketManager.h"
#include "Radio.h"
#include "Tilvar.h"

namespace mesh {

// Verdict of onRecvPacket: ACTION_RELEASE, ACTION_KEEP, or a retransmission made by
// actionRetransmit(). A retransmission holds priority + 1 in the top 8 bits and the delay
// in the low 24, so it can never collide with the two plain values.
using DispatcherAction = uint32_t;

constexpr DispatcherAction ACTION_RELEASE = 0;
// The handler keeps the packet and disposes of it itself.
constexpr DispatcherAction ACTION_KEEP = 1;

constexpr uint32_t MAX_ACTION_DELAY_MS = 0xFFFFFF;
constexpr uint8_t MAX_ACTION_PRIORITY = 254;

// Out-of-range values saturate: a priority of 255 would wrap to a release, and a delay
// above 24 bits would spill into the priority.
constexpr DispatcherAction actionRetransmit(uint8_t priority, uint32_t delay_ms) {
    uint32_t pri = priority > MAX_ACTION_PRIORITY ? MAX_ACTION_PRIORITY : priority;
    uint32_t d = delay_ms > MAX_ACTION_DELAY_MS ? MAX_ACTION_DELAY_MS : delay_ms;
    return ((pri + 1) << 24) | d;
}

// Bits of the dispatcher's error word.
constexpr uint16_t ERR_POOL_EMPTY = 1;
constexpr uint16_t ERR_CHANNEL_BUSY = 2;
constexpr uint16_t ERR_RX_STALLED = 4;

// The radio scheduler at the bottom of the node: turns received frames into packets for
// onRecvPacket, and puts queued packets on the air one at a time under an airtime budget,
// a busy-channel back-off and a transmit time-out. Every time test registers the moment it
// waits for, so that millisUntilDue() tells the main loop exactly how long it may idle.
// Everything runs on the main thread inside loop().
class Dispatcher {
  public:
    static constexpr uint64_t DEFAULT_DUTY_CYCLE_WINDOW_MS = 3600000;
    static constexpr uint32_t RX_DELAY_MIN_MS = 50;
    static constexpr uint32_t RX_DELAY_MAX_MS = 32000;
    static constexpr uint64_t RX_STALL_MS = 8000;
    static constexpr uint64_t CALIBRATE_INTERVAL_MS = 2000;

    Dispatcher(Radio &radio, MillisecondClock &ms, PacketManager &mgr);

    void begin();
    void loop();

    // A cleared packet from the pool (header left as it was), or null with ERR_POOL_EMPTY.
    Packet *obtainNewPacket();
    void releasePacket(Packet *packet);
    // Takes ownership: the packet is queued, or returned to the pool when it is invalid.
    void sendPacket(Packet *packet, uint8_t priority, uint32_t delay_millis = 0);

    uint64_t getTotalAirTime() const { return total_air_time; }
    uint64_t getReceiveAirTime() const { return rx_air_time; }
    uint32_t getNumSentFlood() const { return n_sent_flood; }
    uint32_t getNumSentDirect() const { return n_sent_direct; }
    uint32_t getNumRecvFlood() const { return n_recv_flood; }
    uint32_t getNumRecvDirect() const { return n_recv_direct; }
    uint16_t getErrFlags() const { return _err_flags; }
    // Receive accounting for diagnostics: every frame the radio handed over is parsed into a
    // packet or dropped for one of these reasons. Never reset; the node's behaviour does not
    // depend on them.
    struct RecvCounters {
        uint32_t frames = 0;       // frames recvRaw returned
        uint32_t parsed = 0;       // of which became a packet
        uint32_t pool_empty = 0;   // dropped: no packet free in the pool
        uint32_t unparsable = 0;   // dropped: not a packet of this format
        uint32_t held = 0;         // parsed floods held for a receive delay
        uint32_t tx_timeouts = 0;  // transmissions given up without completion
    };
    const RecvCounters &getRecvCounters() const { return recv_counters; }
    // Counters and error bits only; the airtime totals run for the whole life of the node.
    void resetStats();

    // Strictly after t; when not yet, t + 1 is registered as a due moment.
    bool millisHasNowPassed(uint64_t t);
    // now + ms, registered as a due moment.
    uint64_t futureMillis(int32_t ms);
    // How long the main loop may idle: until the earliest moment registered since the
    // previous call (or queued, or asked for by the radio), at most max_ms.
    uint64_t millisUntilDue(uint64_t max_ms);

    // Frame to packet by the receive rules; false leaves the packet's contents undefined.
    static bool tryParsePacket(Packet *packet, const uint8_t *raw, int len);

  protected:
    // The handler borrows the packet for the call and says what becomes of it.
    virtual DispatcherAction onRecvPacket(Packet *packet) = 0;

    virtual void logRxRaw(float snr, float rssi, const uint8_t raw[], int len);
    virtual void logRx(Packet *packet, int len, float score);
    virtual void logTx(Packet *packet, int len);
    virtual void logTxFail(Packet *packet, int len);
    virtual const char *getLogDateTime();

    virtual float getAirtimeBudgetFactor() const;
    virtual int calcRxDelay(float score, uint32_t air_time) const;
    virtual uint32_t getCADFailRetryDelay() const;
    virtual uint32_t getCADFailMaxDuration() const;
    virtual int getInterferenceThreshold() const;
    virtual bool getCADEnabled() const;
    virtual int getAGCResetInterval() const;
    virtual uint64_t getDutyCycleWindowMs() const;

    void processRecvPacket(Packet *packet);
    void updateTxBudget();
    void noteDue(uint64_t t);
    void checkRecv();
    void checkSend();

    Packet *outbound;
    uint64_t outbound_expiry;
    uint64_t outbound_start;
    uint64_t total_air_time;
    uint64_t rx_air_time;
    uint64_t next_tx_time;
    uint64_t cad_busy_start;
    uint64_t radio_nonrx_start;
    uint64_t next_floor_calib_time;
    uint64_t next_agc_reset_time;
    bool prev_isrecv_mode;
    uint32_t n_sent_flood, n_sent_direct, n_recv_flood, n_recv_direct;
    RecvCounters recv_counters;
    uint64_t tx_budget_ms;
    uint64_t last_budget_update;
    uint64_t duty_cycle_window_ms;
    uint64_t due_at;
    bool due_set;
    PacketManager *_mgr;
    Radio *_radio;
    MillisecondClock *_ms;
    uint16_t _err_flags;

  private:
    uint64_t now() const { return _ms->getMillis(); }
    float dutyFactor() const;
    // The 64-bit moment for a low-32-bit queue time, taken as the nearest one to now.
    uint64_t fromQueueTime(uint32_t t) const;
};

}  // namespace mesh
