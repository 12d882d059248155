/*
 * Runs a half-duplex radio as a small state machine around one shared byte. recvRaw arms
 * reception, and once setFlag has marked an event, a later recvRaw reads the frame and arms again.
 * A send goes from startSendRaw through isSendComplete, which consumes the event, to
 * onSendFinished, which releases the board; the next recvRaw returns to reception. Between frames,
 * loop collects RSSI samples into the noise floor that isChannelActive compares against.
 */
#include "RadioLibWrapper.h"

namespace {

volatile uint8_t state = RADIO_IDLE;

// Lowest usable SNR, dB, for SF7..SF12 (the demodulator limits of the LoRa modem).
constexpr float snr_threshold[] = {-7.5f, -10.0f, -12.5f, -15.0f, -17.5f, -20.0f};

// Without a usable air time of a full frame the payload bound falls back on this, µs.
constexpr uint32_t FALLBACK_PAYLOAD_US = 4000;

}  // namespace

uint8_t RadioLibWrapper::radioState() {
    return state;
}

// The mode survives beside the event: receiving (1) becomes 0x11. Tests for equality with
// RADIO_RECEIVING then fail, which stops noise sampling until the event is consumed.
void RadioLibWrapper::setFlag() {
    state = uint8_t(state | RADIO_EVENT);
}

RadioLibWrapper::RadioLibWrapper(PhysicalLayer &radio, mesh::MainBoard &board)
    : _radio(&radio), _board(&board) {}

void RadioLibWrapper::begin() {
    _radio->setPacketReceivedAction(setFlag);
    _preamble_sf = getSpreadingFactor();
    _radio->setPreambleLength(preambleLengthForSF(_preamble_sf));
    // Has to come before the wake-up check, since a plain assignment would erase the event set
    // there.
    state = RADIO_IDLE;
    // Woken by a received packet: let the first recvRaw read it.
    if (_board->getStartupReason() == 1) setFlag();
    _noise_floor = 0;
    _threshold = 0;
    _cad_enabled = false;
    _num_floor_samples = 0;
    _floor_sample_sum = 0;
    _sample_refused = false;
}

void RadioLibWrapper::idle() {
    _radio->standby();
    state = RADIO_IDLE;
}

// On failure the state stays as it was, so from idle the next recvRaw tries again.
void RadioLibWrapper::startRecv() {
    if (_radio->startReceive() == RADIOLIB_ERR_NONE) state = RADIO_RECEIVING;
}

int RadioLibWrapper::recvRaw(uint8_t *bytes, int sz) {
    int len = 0;
    if (state & RADIO_EVENT) {
        n_recv_events++;
        int packet_len = int(_radio->getPacketLength(true));
        if (packet_len <= 0) n_recv_empty++;
        // A caller without room gets nothing; the frame is dropped, not written past sz.
        if (packet_len > 0 && sz > 0) {
            // A longer frame is cut to the buffer: 200 bytes with sz 64 yields the first 64 and a
            // return value of 64.
            if (packet_len > sz) packet_len = sz;
            if (_radio->readData(bytes, size_t(packet_len)) != RADIOLIB_ERR_NONE) {
                n_recv_errors++;
            } else {
                n_recv++;
                len = packet_len;
            }
        }
        // Consumes the event whatever the read gave; the idle state makes the check below arm
        // reception again.
        state = RADIO_IDLE;
    }
    // RADIO_SENDING also passes this test, so recvRaw must not be called while a send is still
    // running.
    if (state != RADIO_RECEIVING) startRecv();
    return len;
}

// The driver answers in microseconds; the division rounds down, so 1999 µs gives 1 ms.
uint32_t RadioLibWrapper::getEstAirtimeFor(int len_bytes) {
    return _radio->getTimeOnAir(size_t(len_bytes)) / 1000;
}

float RadioLibWrapper::packetScore(float snr, int packet_len) {
    return packetScoreInt(snr, 10, packet_len);
}

// Each onBeforeTransmit needs its onAfterTransmit. A failed start makes that call here; after a
// successful one it is left to onSendFinished.
bool RadioLibWrapper::startSendRaw(const uint8_t *bytes, int len) {
    _board->onBeforeTransmit();
    if (_radio->startTransmit(bytes, size_t(len), 0) == RADIOLIB_ERR_NONE) {
        state = RADIO_SENDING;
        return true;
    }
    idle();
    _board->onAfterTransmit();
    return false;
}

bool RadioLibWrapper::isSendComplete() {
    if (state & RADIO_EVENT) {
        state = RADIO_IDLE;
        n_sent++;
        return true;
    }
    return false;
}

void RadioLibWrapper::onSendFinished() {
    _radio->finishTransmit();
    _board->onAfterTransmit();
    state = RADIO_IDLE;
}

void RadioLibWrapper::loop() {
    if (state == RADIO_RECEIVING && _num_floor_samples < NUM_NOISE_FLOOR_SAMPLES) {
        // Set in advance so that both early returns below leave it set, which makes pollMillis ask
        // for a pause of 20 instead of 0.
        _sample_refused = true;
        if (isReceivingPacket()) return;
        // With a floor of -110 a reading of -97 still counts and -96 does not. After begin or
        // resetAGC the floor is 0, so the first pass accepts readings up to 13.
        int rssi = int(getCurrentRSSI());
        // A sample well above the floor is a signal, not noise.
        if (rssi > _noise_floor + SAMPLING_THRESHOLD_DB) return;
        _floor_sample_sum += rssi;
        _num_floor_samples++;
        _sample_refused = false;
    } else if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES && _floor_sample_sum != 0) {
        int32_t floor = _floor_sample_sum / NUM_NOISE_FLOOR_SAMPLES;
        _noise_floor = int16_t(floor < NOISE_FLOOR_MIN_DBM ? NOISE_FLOOR_MIN_DBM : floor);
        // A zero sum marks the finished pass as evaluated. Sampling then rests until
        // triggerNoiseFloorCalibrate or resetAGC clears the sample count.
        _floor_sample_sum = 0;
    }
}

// A pass still in progress goes on undisturbed. The old floor is kept as the reference for the
// next pass, and a threshold of 0 turns off the RSSI test in isChannelActive.
void RadioLibWrapper::triggerNoiseFloorCalibrate(int threshold) {
    _threshold = int16_t(threshold);
    if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES) {
        _num_floor_samples = 0;
        _floor_sample_sum = 0;
    }
}

// Skipped while a frame waits to be read or is arriving, because the reset would lose it. The idle
// state set afterwards lets the next recvRaw arm reception.
void RadioLibWrapper::resetAGC() {
    if ((state & RADIO_EVENT) || isReceivingPacket()) return;
    doResetAGC();
    state = RADIO_IDLE;
    _noise_floor = 0;
    _num_floor_samples = 0;
    _floor_sample_sum = 0;
}

bool RadioLibWrapper::isInRecvMode() const {
    return (state & ~RADIO_EVENT) == RADIO_RECEIVING;
}

// Mirrors the branches of loop: 0 if it can work at once, 20 after a refused sample, -1 if it has
// nothing to do in the present state.
int RadioLibWrapper::pollMillis() const {
    if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES) return _floor_sample_sum != 0 ? 0 : -1;
    if (state != RADIO_RECEIVING) return -1;
    return _sample_refused ? 20 : 0;
}

bool RadioLibWrapper::isReceiving() {
    return isReceivingPacket() || isChannelActive();
}

bool RadioLibWrapper::isChannelActive() {
    if (_threshold != 0 && getCurrentRSSI() > float(_noise_floor + _threshold)) return true;
    if (_cad_enabled) {
        int16_t result = performChannelScan();
        // The scan left receive mode; an event raised during it is discarded with it.
        state = RADIO_IDLE;
        startRecv();
        // A scan that fails with an error code also counts as a busy channel.
        return result != RADIOLIB_CHANNEL_FREE;
    }
    return false;
}

float RadioLibWrapper::getLastRSSI() const {
    return _radio->getRSSI();
}
float RadioLibWrapper::getLastSNR() const {
    return _radio->getSNR();
}

void RadioLibWrapper::doResetAGC() {
    _radio->sleep();
}
void RadioLibWrapper::powerOff() {
    _radio->sleep();
}
int16_t RadioLibWrapper::performChannelScan() {
    return _radio->scanChannel();
}
bool RadioLibWrapper::setRxBoostedGainMode(bool) {
    return false;
}
bool RadioLibWrapper::configSideDetectors(const uint8_t *, uint8_t, float) {
    return false;
}

uint32_t RadioLibWrapper::getRngSeed() {
    return uint32_t(_radio->random(0x7FFFFFFF));
}

void RadioLibWrapper::setTxPower(int8_t dbm) {
    _radio->setOutputPower(dbm);
}

uint16_t RadioLibWrapper::preambleLengthForSF(uint8_t sf) {
    return sf <= 8 ? 32 : 16;
}

void RadioLibWrapper::updatePreamble(uint8_t sf) {
    _preamble_sf = sf;
    _radio->setPreambleLength(preambleLengthForSF(sf));
}

// For SF8, 62.5 kHz and 32 preamble symbols, a symbol lasts 4096 µs and the preamble (4 * 40 + 17)
// * 4096 / 4 = 181248 µs, rounded up to 182 ms. The payload bound is the rest of a 255-byte
// frame's air time, stretched by 8/5 for a coding rate of 5.
PacketMillis RadioLibWrapper::calcMaxPacketMillis(uint8_t sf, float bw_khz, uint8_t cr,
                                                  uint8_t preamble_symbols) {
    uint32_t symbol_us = uint32_t((10000.0f * float(1u << sf)) / (10.0f * bw_khz));
    uint32_t extra = (sf == 5 || sf == 6) ? 25 : 17;  // quarter symbols after the preamble
    uint32_t preamble_us = (4 * (uint32_t(preamble_symbols) + 8) + extra) * symbol_us / 4;
    uint32_t total_us = _radio->getTimeOnAir(255);
    uint32_t payload_us;
    if (preamble_us < total_us) {
        payload_us = total_us - preamble_us;
    } else {
        // No usable air time of a full frame; keep a positive bound instead of wrapping.
        payload_us = preamble_us < FALLBACK_PAYLOAD_US ? FALLBACK_PAYLOAD_US - preamble_us
                                                       : FALLBACK_PAYLOAD_US;
    }
    // Holds for any coding rate up to 4/8.
    if (cr >= 5 && cr <= 7) payload_us = payload_us * 8 / cr;
    return PacketMillis{(preamble_us + 999) / 1000, (payload_us + 999) / 1000};
}

void RadioLibWrapper::resetStats() {
    n_recv = 0;
    n_sent = 0;
    n_recv_errors = 0;
}

float RadioLibWrapper::packetScoreInt(float snr, int sf, int packet_len) {
    if (sf < 7) return 0.0f;
    // The table ends at SF12, the largest the modem has.
    if (sf > 12) sf = 12;
    float threshold = snr_threshold[sf - 7];
    if (snr < threshold) return 0.0f;
    // At SF8 the limit is -10 dB, so an SNR of 0 gives 1.0; a 128-byte frame halves that to 0.5.
    // Lengths above 256 turn the penalty factor negative and end at 0.
    double success = (double(snr) - threshold) / 10.0;
    double penalty = 1.0 - packet_len / 256.0;
    double score = success * penalty;
    if (score < 0.0) score = 0.0;
    if (score > 1.0) score = 1.0;
    return float(score);
}
