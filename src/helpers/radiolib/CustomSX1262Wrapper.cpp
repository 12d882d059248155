/*
 * Connects the generic radio logic to the SX1262 driver. Most calls go straight to the driver,
 * while a channel change also derives the time limits after which the driver's packet detector
 * drops a stale preamble or header.
 */
#include "CustomSX1262Wrapper.h"

#include "SX126xResetAGC.h"

float CustomSX1262Wrapper::packetScore(float snr, int packet_len) {
    return packetScoreInt(snr, radio().getSpreadingFactor(), packet_len);
}

float CustomSX1262Wrapper::getLastRSSI() const {
    return radio().getRSSI();
}
float CustomSX1262Wrapper::getLastSNR() const {
    return radio().getSNR();
}
bool CustomSX1262Wrapper::isReceivingPacket() {
    return radio().isReceiving();
}

// The gain mode is an argument, so it is read from the chip before the reset begins and can be
// written back at its end.
void CustomSX1262Wrapper::doResetAGC() {
    sx126xResetAGC(radio(), getRxBoostedGainMode());
}

void CustomSX1262Wrapper::powerOff() {
    radio().sleep(false);
}

void CustomSX1262Wrapper::setParams(float freq_mhz, float bw_khz, uint8_t sf, uint8_t cr) {
    radio().setFrequency(freq_mhz);
    radio().setSpreadingFactor(sf);
    radio().setBandwidth(bw_khz);
    radio().setCodingRate(cr, false);
    updatePreamble(sf);
    // Must follow the setters and updatePreamble: the air time used inside comes from the driver,
    // which computes it from its current settings.
    PacketMillis bounds = calcMaxPacketMillis(sf, bw_khz, cr, uint8_t(preambleLengthForSF(sf)));
    radio().setPreambleMillis(bounds.preambleMillis);
    radio().setMaxPayloadMillis(bounds.payloadMillis);
}

float CustomSX1262Wrapper::getCurrentRSSI() {
    return radio().getRSSI(false);
}

uint8_t CustomSX1262Wrapper::getSpreadingFactor() const {
    return radio().getSpreadingFactor();
}

bool CustomSX1262Wrapper::setRxBoostedGainMode(bool enable) {
    return radio().setRxBoostedGainMode(enable, true) == RADIOLIB_ERR_NONE;
}

bool CustomSX1262Wrapper::getRxBoostedGainMode() const {
    return radio().getRxBoostedGainMode();
}
