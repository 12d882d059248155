#pragma once

#include <cstddef>
#include <cstdint>

// The chip-independent face of a packet radio driver: what a radio wrapper needs to send,
// receive, sense the channel and configure the basics. Status results are driver codes
// (RadioLibStatus.h); 0 is success.
class PhysicalLayer {
  public:
    virtual ~PhysicalLayer() = default;

    // Loads the frame and starts sending it; the packet action runs when it is on air.
    virtual int16_t startTransmit(const uint8_t *data, size_t len, uint8_t addr = 0) = 0;
    // Cleans up after a transmission (done or abandoned) and leaves the radio in standby.
    virtual int16_t finishTransmit() = 0;
    // Arms reception; the packet action runs when a frame has arrived.
    virtual int16_t startReceive() = 0;
    // Length of the frame that arrived; update asks the chip again.
    virtual size_t getPacketLength(bool update = true) = 0;
    // Copies the frame that arrived (at most len bytes); non-zero for a damaged frame.
    virtual int16_t readData(uint8_t *data, size_t len) = 0;
    virtual int16_t standby() = 0;
    virtual int16_t sleep() = 0;

    // Of the last frame: dBm and dB.
    virtual float getRSSI() = 0;
    virtual float getSNR() = 0;
    // Air time of a frame of len bytes at the current settings, µs.
    virtual uint32_t getTimeOnAir(size_t len) = 0;
    // Listens for activity once; RADIOLIB_CHANNEL_FREE when there is none.
    virtual int16_t scanChannel() = 0;
    // A number in [0, max) from the radio's noise.
    virtual int32_t random(int32_t max) = 0;

    virtual void setPacketReceivedAction(void (*func)()) = 0;
    virtual void clearPacketReceivedAction() = 0;

    virtual int16_t setFrequency(float freq_mhz) = 0;
    virtual int16_t setOutputPower(int8_t power_dbm) = 0;
    virtual int16_t setPreambleLength(size_t symbols) = 0;
};
