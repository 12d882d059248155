/*
 * Runs a node's radio from a polled loop: each pass serves the timers, finishes a transmission in
 * progress, handles one held-back packet, then takes in at most one frame and starts at most one.
 * Packets come from the PacketManager, and each path here frees them, queues them or leaves them
 * to the handler. Sending is limited by an airtime budget that refills with time and is charged
 * when a send completes. Timers that are tested also register when they fall due, and
 * millisUntilDue() turns the earliest into a sleep time, so it belongs after loop(). Times are
 * 64-bit milliseconds, of which the queues hold the low 32 bits.
 */
#include "Dispatcher.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace mesh {

namespace {

// Float results become milliseconds without undefined conversions: negative and NaN give
// 0, and anything past 2^31 ms (about 24.8 days, the reach of the queues' signed 32-bit
// comparisons) is held there.
constexpr double MAX_MS = 2147483647.0;

uint64_t toMs(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= MAX_MS) return uint64_t(MAX_MS);
    return uint64_t(v);
}

// Counted for the log calls of the transmit path, which leave the transport codes out.
int logLength(const Packet *packet) {
    // The 2 stands for the header byte and the path length byte.
    return 2 + packet->getPathByteLen() + packet->payload_len;
}

}  // namespace

Dispatcher::Dispatcher(Radio &radio, MillisecondClock &ms, PacketManager &mgr)
    : outbound(nullptr),
      outbound_expiry(0),
      outbound_start(0),
      total_air_time(0),
      rx_air_time(0),
      next_tx_time(ms.getMillis()),
      cad_busy_start(0),
      radio_nonrx_start(0),
      next_floor_calib_time(0),
      next_agc_reset_time(0),
      prev_isrecv_mode(true),
      n_sent_flood(0),
      n_sent_direct(0),
      n_recv_flood(0),
      n_recv_direct(0),
      tx_budget_ms(0),
      last_budget_update(0),
      duty_cycle_window_ms(DEFAULT_DUTY_CYCLE_WINDOW_MS),
      due_at(0),
      due_set(false),
      _mgr(&mgr),
      _radio(&radio),
      _ms(&ms),
      _err_flags(0) {}

// A budget factor set to a negative or non-number value (the setting is not range-checked)
// would make the duty infinite or negative; such a factor counts as 0, a 100 % duty.
float Dispatcher::dutyFactor() const {
    float factor = getAirtimeBudgetFactor();
    if (!(factor >= 0.0f)) factor = 0.0f;
    // The factor is the idle time owed per unit of airtime: 1 gives a duty of 0.5, and 9 gives
    // 0.1.
    return 1.0f / (1.0f + factor);
}

uint64_t Dispatcher::fromQueueTime(uint32_t t) const {
    // Widens a 32-bit queue time by its signed distance from now, which works across a wrap if the
    // two lie within 2^31 ms. With now at 0x100000010 and t at 0xFFFFFFF0 the distance is -32, so
    // the result is 0xFFFFFFF0.
    uint64_t n = now();
    return n + int64_t(int32_t(t - uint32_t(n)));
}

void Dispatcher::begin() {
    n_sent_flood = n_sent_direct = n_recv_flood = n_recv_direct = 0;
    _err_flags = 0;
    radio_nonrx_start = now();
    duty_cycle_window_ms = getDutyCycleWindowMs();
    // The node starts with the budget of a full window.
    tx_budget_ms = toMs(double(float(duty_cycle_window_ms) * dutyFactor()));
    last_budget_update = now();
    _radio->begin();
    // Read after the radio has started, so that the first pass of loop() does not take the start
    // itself for a mode change.
    prev_isrecv_mode = _radio->isInRecvMode();
}

void Dispatcher::updateTxBudget() {
    uint64_t n = now();
    float duty = dutyFactor();
    uint64_t elapsed = n - last_budget_update;
    uint64_t max_budget = toMs(double(float(getDutyCycleWindowMs()) * duty));
    uint64_t refill = toMs(double(float(elapsed) * duty));
    // At a duty of 0.5, 1 ms of elapsed time refills nothing. Leaving last_budget_update alone
    // lets the time add up; moving it would keep a frequently polled node from ever refilling.
    if (refill == 0) return;  // keep the fraction for the next update
    tx_budget_ms += refill;
    // Unused budget does not pile up beyond one window's share.
    if (tx_budget_ms > max_budget) tx_budget_ms = max_budget;
    last_budget_update = n;
}

void Dispatcher::loop() {
    if (millisHasNowPassed(next_floor_calib_time)) {
        _radio->triggerNoiseFloorCalibrate(getInterferenceThreshold());
        _radio->setCADEnabled(getCADEnabled());
        next_floor_calib_time = now() + CALIBRATE_INTERVAL_MS;
        // The extra 1 is there because millisHasNowPassed() is strict: a timer set for t first
        // counts as passed at t + 1.
        noteDue(next_floor_calib_time + 1);
    }

    _radio->loop();

    bool is_recv = _radio->isInRecvMode();
    if (is_recv != prev_isrecv_mode) {
        prev_isrecv_mode = is_recv;
        // Each departure from receive mode restarts the stall timer, so only one unbroken absence
        // longer than RX_STALL_MS raises the flag.
        if (!is_recv) radio_nonrx_start = now();
    }
    if (!is_recv && millisHasNowPassed(radio_nonrx_start + RX_STALL_MS)) {
        _err_flags |= ERR_RX_STALLED;
    }

    if (outbound) {
        if (_radio->isSendComplete()) {
            uint64_t n = now();
            uint64_t t = n - outbound_start;
            total_air_time += t;
            // The refill is credited first and the measured airtime charged after it. The charge
            // stops at 0, since the unsigned budget would otherwise wrap to a huge value.
            updateTxBudget();
            tx_budget_ms = tx_budget_ms > t ? tx_budget_ms - t : 0;
            if (tx_budget_ms > 99) {
                next_tx_time = n;
            } else {
                // Waits until the budget is back at 100 ms: with 40 ms left and a duty of 0.5 that
                // takes 60 / 0.5 = 120 ms.
                next_tx_time = n + toMs(double(float(100 - tx_budget_ms) / dutyFactor()));
            }
            _radio->onSendFinished();
            logTx(outbound, logLength(outbound));
            if (outbound->isRouteFlood()) {
                n_sent_flood++;
            } else {
                n_sent_direct++;
            }
        } else if (millisHasNowPassed(outbound_expiry)) {
            recv_counters.tx_timeouts++;
            _radio->onSendFinished();
            logTxFail(outbound, logLength(outbound));
        } else {
            return;  // still on the air: nothing else may happen until it ends
        }
        // Reached after a completed and after a timed-out send alike. Clearing outbound lets
        // checkSend() start the next frame in this same pass.
        _mgr->free(outbound);
        outbound = nullptr;
        int agc_interval = getAGCResetInterval();
        // Each finished send puts off the next periodic AGC reset by a full interval.
        next_agc_reset_time = now() + int64_t(agc_interval);
        if (agc_interval > 0) noteDue(next_agc_reset_time + 1);
    }

    int agc_interval = getAGCResetInterval();
    if (agc_interval > 0 && millisHasNowPassed(next_agc_reset_time)) {
        _radio->resetAGC();
        next_agc_reset_time = now() + uint64_t(agc_interval);
        noteDue(next_agc_reset_time + 1);
    }

    // One held packet is handled per pass; others that are due wait for the next.
    Packet *held = _mgr->getNextInbound(uint32_t(now()));
    if (held) processRecvPacket(held);

    checkRecv();
    checkSend();
}

// Expects a header byte, four bytes of transport codes if the header asks for them, a path length
// byte, the path, and the rest as payload, which may be empty. On false the packet may be partly
// filled, and the caller still has to free it.
bool Dispatcher::tryParsePacket(Packet *packet, const uint8_t *raw, int len) {
    if (len < 1 || len > MAX_FRAME_BYTES) return false;
    int i = 0;
    packet->header = raw[i++];
    if (packet->getPayloadVer() != PAYLOAD_VER_1) return false;
    if (packet->hasTransportCodes()) {
        if (len < i + 4) return false;
        // The fixed indices hold because the codes directly follow the header byte; each code is
        // little-endian.
        packet->transport_codes[0] = uint16_t(raw[1] | (raw[2] << 8));
        packet->transport_codes[1] = uint16_t(raw[3] | (raw[4] << 8));
        i += 4;
    } else {
        packet->transport_codes[0] = packet->transport_codes[1] = 0;
    }
    if (i >= len) return false;
    uint8_t path_len = raw[i++];
    if (!Packet::isValidPathLen(path_len)) return false;
    // The low six bits count the path entries and the top two give the entry size less one: 0x42
    // means 2 entries of 2 bytes, so 4 bytes.
    int path_bytes = (path_len & 63) * ((path_len >> 6) + 1);
    if (len - i < path_bytes) return false;
    packet->path_len = path_len;
    std::memcpy(packet->path, &raw[i], path_bytes);
    i += path_bytes;
    int payload_len = len - i;
    if (payload_len > MAX_PAYLOAD_BYTES) return false;
    packet->payload_len = uint16_t(payload_len);
    std::memcpy(packet->payload, &raw[i], payload_len);
    return true;
}

void Dispatcher::checkRecv() {
    uint8_t raw[MAX_FRAME_BYTES];
    int len = _radio->recvRaw(raw, MAX_FRAME_BYTES);
    if (len <= 0) return;
    if (len > MAX_FRAME_BYTES) len = MAX_FRAME_BYTES;  // a radio overstating its copy
    recv_counters.frames++;

    float snr = _radio->getLastSNR();
    // Logged before allocation and parsing, so frames dropped below appear in the raw log too.
    logRxRaw(snr, _radio->getLastRSSI(), raw, len);

    Packet *packet = _mgr->allocNew();
    if (!packet) {
        // The frame has already been taken from the radio, so with no free packet it is lost.
        recv_counters.pool_empty++;
        return;
    }
    if (!tryParsePacket(packet, raw, len)) {
        recv_counters.unparsable++;
        _mgr->free(packet);
        return;
    }
    recv_counters.parsed++;

    // Quarter dB; an SNR beyond what the signed byte holds is pinned at its ends.
    float q = snr * 4.0f;
    // Written as a negation so that a NaN also ends up at -128. An ordinary 6.3 dB gives 25.2 and
    // is stored as 25.
    if (!(q > -128.0f)) q = -128.0f;
    if (q > 127.0f) q = 127.0f;
    packet->_snr = int8_t(q);

    float score = _radio->packetScore(snr, len);
    uint32_t air = _radio->getEstAirtimeFor(len);
    rx_air_time += air;
    logRx(packet, packet->getRawLength(), score);

    if (packet->isRouteFlood()) {
        n_recv_flood++;
        int d = calcRxDelay(score, air);
        // A negative delay, which a good score produces, also lands here and means immediate
        // handling.
        if (d < int(RX_DELAY_MIN_MS)) {
            processRecvPacket(packet);
        } else {
            if (d > int(RX_DELAY_MAX_MS)) d = int(RX_DELAY_MAX_MS);
            recv_counters.held++;
            _mgr->queueInbound(packet, uint32_t(now() + uint32_t(d)));
        }
    } else {
        n_recv_direct++;
        // Direct packets skip the score-based delay.
        processRecvPacket(packet);
    }
}

void Dispatcher::processRecvPacket(Packet *packet) {
    DispatcherAction action = onRecvPacket(packet);
    if (action == ACTION_RELEASE) {
        _mgr->free(packet);
    } else if (action == ACTION_KEEP) {
        // the handler owns it now
    } else {
        // The top byte carries the priority plus one and the low bits the delay in milliseconds,
        // so a top byte of 3 queues the packet at priority 2.
        uint8_t priority = uint8_t((action >> 24) - 1);
        _mgr->queueOutbound(packet, priority, uint32_t(now() + (action & MAX_ACTION_DELAY_MS)));
    }
}

void Dispatcher::checkSend() {
    if (_mgr->getOutboundCount(uint32_t(now())) == 0) return;

    updateTxBudget();
    uint32_t half_longest = _radio->getEstAirtimeFor(MAX_FRAME_BYTES) / 2;
    // Sending needs budget for half of the longest frame's airtime. If that is 500 ms, 300 ms are
    // left and the duty is 0.5, the wait is 200 / 0.5 = 400 ms.
    if (tx_budget_ms < half_longest) {
        // The wait is registered here: a due packet held back by the budget does not
        // count towards millisUntilDue otherwise.
        next_tx_time = now() + toMs(double(float(half_longest - tx_budget_ms) / dutyFactor()));
        noteDue(next_tx_time + 1);
        return;
    }

    if (!millisHasNowPassed(next_tx_time)) return;

    if (_radio->isReceiving()) {
        uint64_t n = now();
        // Zero means no busy spell is being timed, so the first busy check starts the clock and
        // later ones leave it running.
        if (cad_busy_start == 0) cad_busy_start = n;
        if (n - cad_busy_start > getCADFailMaxDuration()) {
            // After too long a busy spell the flag is set and control falls through to send
            // anyway, so a channel that reads busy for good cannot block the node.
            _err_flags |= ERR_CHANNEL_BUSY;
        } else {
            next_tx_time = futureMillis(int32_t(getCADFailRetryDelay()));
            return;
        }
    }
    // Cleared so that the next busy spell is timed from its own start.
    cad_busy_start = 0;

    outbound = _mgr->getNextOutbound(uint32_t(now()));
    if (!outbound) return;

    // The range test is needed beside the cast: a path_len of 0x140 would be checked as 0x40.
    if (!Packet::isValidPathLen(uint8_t(outbound->path_len)) || outbound->path_len > 0xFF ||
        outbound->payload_len > MAX_PAYLOAD_BYTES || outbound->getRawLength() > MAX_FRAME_BYTES) {
        _mgr->free(outbound);
        outbound = nullptr;
        return;
    }
    uint8_t frame[MAX_FRAME_BYTES + 1];
    int len = outbound->writeTo(frame);

    // Half as much again as the estimate: 400 ms of airtime allows 600 ms before loop() gives the
    // send up.
    uint32_t timeout = _radio->getEstAirtimeFor(len) * 3 / 2;
    // Taken before the radio starts, so the airtime charged later includes the start itself.
    outbound_start = now();
    if (!_radio->startSendRaw(frame, len)) {
        logTxFail(outbound, outbound->getRawLength());
        _mgr->free(outbound);
        outbound = nullptr;
        return;
    }
    outbound_expiry = outbound_start + timeout;
    // The time-out is tested on a later pass; without this a radio that never reports
    // completion would be given up only when something else wakes the node.
    noteDue(outbound_expiry + 1);
}

// Returns null and raises a flag when the pool is empty. Otherwise the caller owns the packet
// until it passes it to sendPacket() or releasePacket().
Packet *Dispatcher::obtainNewPacket() {
    Packet *packet = _mgr->allocNew();
    if (!packet) {
        _err_flags |= ERR_POOL_EMPTY;
        return nullptr;
    }
    packet->payload_len = 0;
    packet->path_len = 0;
    packet->_snr = 0;
    return packet;
}

void Dispatcher::releasePacket(Packet *packet) {
    _mgr->free(packet);
}

// Takes ownership either way: a packet with an invalid path or an oversized payload is freed
// without notice, so the caller must not touch it afterwards.
void Dispatcher::sendPacket(Packet *packet, uint8_t priority, uint32_t delay_millis) {
    if (packet->path_len > 0xFF || !Packet::isValidPathLen(uint8_t(packet->path_len)) ||
        packet->payload_len > MAX_PAYLOAD_BYTES) {
        _mgr->free(packet);
        return;
    }
    _mgr->queueOutbound(packet, priority, uint32_t(now() + delay_millis));
}

void Dispatcher::resetStats() {
    n_sent_flood = n_sent_direct = n_recv_flood = n_recv_direct = 0;
    _err_flags = 0;
}

void Dispatcher::noteDue(uint64_t t) {
    // Keeps the earliest time noted; the signed difference orders the two.
    if (!due_set || int64_t(t - due_at) < 0) {
        due_at = t;
        due_set = true;
    }
}

bool Dispatcher::millisHasNowPassed(uint64_t t) {
    if (int64_t(now() - t) > 0) return true;
    // A timer that has not passed registers its own wake-up, so merely testing it is enough to
    // have the node woken in time.
    noteDue(t + 1);
    return false;
}

uint64_t Dispatcher::futureMillis(int32_t ms) {
    uint64_t t = now() + int64_t(ms);
    noteDue(t);
    return t;
}

// Gives the time to sleep, from 0 for something overdue up to max_ms when nothing is due sooner.
uint64_t Dispatcher::millisUntilDue(uint64_t max_ms) {
    uint64_t n = now();
    uint32_t at;
    if (_mgr->getNextOutboundAfter(uint32_t(n), at)) noteDue(fromQueueTime(at));
    // Held inbound packets do not count during a send, because loop() returns before it reaches
    // them and waking for them would achieve nothing.
    if (!outbound && _mgr->getNextInboundAt(at)) noteDue(fromQueueTime(at));
    int poll = _radio->pollMillis();
    if (poll >= 0) noteDue(n + uint64_t(poll));

    uint64_t result = max_ms;
    if (due_set) {
        int64_t left = int64_t(due_at - n);
        if (left <= 0) {
            result = 0;
        } else if (uint64_t(left) < max_ms) {
            result = uint64_t(left);
        }
    }
    // The noted time is used up here; the next pass of loop() registers afresh whatever still
    // matters.
    due_set = false;
    return result;
}

void Dispatcher::logRxRaw(float, float, const uint8_t[], int) {}
void Dispatcher::logRx(Packet *, int, float) {}
void Dispatcher::logTx(Packet *, int) {}
void Dispatcher::logTxFail(Packet *, int) {}
const char *Dispatcher::getLogDateTime() {
    return "";
}

float Dispatcher::getAirtimeBudgetFactor() const {
    return 1.0f;
}

// The double result is pinned to the int range before truncation; a very poor score (or a
// non-number) would otherwise overflow the conversion. Anything that large is held for the
// longest receive delay anyway.
int Dispatcher::calcRxDelay(float score, uint32_t air_time) const {
    // A better score shortens the delay: at 0.85 it is 0, and at score 0 with 100 ms of airtime it
    // is 100 * (7.0795 - 1), truncated to 607 ms.
    double d = double(air_time) * (std::pow(10.0, 0.85 - double(score)) - 1.0);
    if (!(d < double(INT_MAX))) return INT_MAX;
    if (d < double(INT_MIN)) return INT_MIN;
    return int(d);
}

uint32_t Dispatcher::getCADFailRetryDelay() const {
    return 200;
}
// With the 200 ms retry delay above, this allows about 20 retries before a busy channel is
// overridden.
uint32_t Dispatcher::getCADFailMaxDuration() const {
    return 4000;
}
int Dispatcher::getInterferenceThreshold() const {
    return 0;
}
bool Dispatcher::getCADEnabled() const {
    return false;
}
int Dispatcher::getAGCResetInterval() const {
    // Zero turns the periodic AGC reset off, as loop() acts on positive intervals only.
    return 0;
}
uint64_t Dispatcher::getDutyCycleWindowMs() const {
    return DEFAULT_DUTY_CYCLE_WINDOW_MS;
}

}  // namespace mesh
