#pragma once

#include "CustomSX1262.h"
#include "RadioLibWrapper.h"

// The chip-specific half of the mesh radio for the SX1262.
class CustomSX1262Wrapper final : public RadioLibWrapper {
  public:
    CustomSX1262Wrapper(CustomSX1262 &radio, mesh::MainBoard &board)
        : RadioLibWrapper(radio, board) {}

    float packetScore(float snr, int packet_len) override;
    float getLastRSSI() const override;
    float getLastSNR() const override;
    bool isReceivingPacket() override;
    void doResetAGC() override;
    void powerOff() override;
    // Applies the channel and recomputes the detector's bounds from the requested values,
    // whatever the driver said about them.
    void setParams(float freq_mhz, float bw_khz, uint8_t sf, uint8_t cr) override;
    float getCurrentRSSI() override;
    uint8_t getSpreadingFactor() const override;
    bool setRxBoostedGainMode(bool enable) override;
    bool getRxBoostedGainMode() const override;

  private:
    CustomSX1262 &radio() const { return *static_cast<CustomSX1262 *>(_radio); }
};
