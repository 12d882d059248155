#pragma once

#include <cstdint>

namespace mesh {

// The packet radio as the dispatcher sees it. Called only from the main thread;
// there are no callbacks from the radio.
class Radio {
  public:
    virtual void begin() {}
    // Length of a newly received frame copied into bytes (a 255-byte buffer), or <= 0.
    virtual int recvRaw(uint8_t *bytes, int sz) = 0;
    virtual uint32_t getEstAirtimeFor(int len_bytes) = 0;
    // Higher means a better link; feeds the receive delay.
    virtual float packetScore(float snr, int packet_len) = 0;
    virtual bool startSendRaw(const uint8_t *bytes, int len) = 0;
    virtual bool isSendComplete() = 0;
    // After completion and after a send time-out: back to receiving.
    virtual void onSendFinished() = 0;
    // Called at the start of every dispatcher pass.
    virtual void loop() {}
    virtual int getNoiseFloor() const { return 0; }
    virtual void triggerNoiseFloorCalibrate(int threshold) { (void)threshold; }
    virtual void setCADEnabled(bool enabled) { (void)enabled; }
    virtual void resetAGC() {}
    virtual bool isInRecvMode() const = 0;
    // Milliseconds until the radio next needs a loop() call; negative: no requirement.
    virtual int pollMillis() const { return -1; }
    // True while the channel is busy; transmission waits while it is.
    virtual bool isReceiving() { return false; }
    virtual float getLastRSSI() const { return 0.0f; }
    virtual float getLastSNR() const { return 0.0f; }
};

}  // namespace mesh
