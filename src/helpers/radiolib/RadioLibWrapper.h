#pragma once

#include <cstdint>

#include <RadioLib.h>

#include "Radio.h"
#include "Tilvar.h"

// Radio mode plus event bit, one value for the whole process: the driver's interrupt action is
// a plain function without an object. The action only ORs RADIO_EVENT in; every other change
// assigns a whole value and so clears the bit.
constexpr uint8_t RADIO_IDLE = 0;
constexpr uint8_t RADIO_RECEIVING = 1;
constexpr uint8_t RADIO_SENDING = 3;
constexpr uint8_t RADIO_EVENT = 0x10;

struct PacketMillis {
    uint32_t preambleMillis;
    uint32_t payloadMillis;
};

// The mesh radio over a LoRa driver. Every operation starts a driver action and returns;
// completion shows as the event bit, set by the driver's packet action (DIO1 rising). Adds
// packet counters, a running noise-floor estimate, a busy-channel test and a link score.
// Main thread only; the packet action runs from the platform's pin polling on that thread.
class RadioLibWrapper : public mesh::Radio {
  public:
    RadioLibWrapper(PhysicalLayer &radio, mesh::MainBoard &board);

    void begin() override;
    int recvRaw(uint8_t *bytes, int sz) override;
    uint32_t getEstAirtimeFor(int len_bytes) override;
    float packetScore(float snr, int packet_len) override;
    bool startSendRaw(const uint8_t *bytes, int len) override;
    bool isSendComplete() override;
    void onSendFinished() override;
    void loop() override;
    int getNoiseFloor() const override { return _noise_floor; }
    void triggerNoiseFloorCalibrate(int threshold) override;
    void setCADEnabled(bool enabled) override { _cad_enabled = enabled; }
    void resetAGC() override;
    bool isInRecvMode() const override;
    int pollMillis() const override;
    bool isReceiving() override;
    float getLastRSSI() const override;
    float getLastSNR() const override;

    // The chip-specific half.
    virtual bool isReceivingPacket() = 0;
    virtual void doResetAGC();
    virtual void powerOff();
    virtual void setParams(float freq_mhz, float bw_khz, uint8_t sf, uint8_t cr) = 0;
    // Instantaneous channel RSSI, dBm.
    virtual float getCurrentRSSI() = 0;
    virtual uint8_t getSpreadingFactor() const { return 8; }
    virtual int16_t performChannelScan();
    virtual bool setRxBoostedGainMode(bool enable);
    virtual bool getRxBoostedGainMode() const { return false; }
    virtual bool configSideDetectors(const uint8_t *detectors, uint8_t count, float threshold);

    void idle();
    void startRecv();
    uint32_t getRngSeed();
    void setTxPower(int8_t dbm);
    static uint16_t preambleLengthForSF(uint8_t sf);
    void updatePreamble(uint8_t sf);
    PacketMillis calcMaxPacketMillis(uint8_t sf, float bw_khz, uint8_t cr,
                                     uint8_t preamble_symbols);

    uint32_t getPacketsRecv() const { return n_recv; }
    uint32_t getPacketsRecvErrors() const { return n_recv_errors; }
    uint32_t getPacketsSent() const { return n_sent; }
    // Radio events taken as a received frame, and those of them that had nothing to read
    // (length 0); never reset, for diagnostics.
    uint32_t getRecvEvents() const { return n_recv_events; }
    uint32_t getRecvEmpty() const { return n_recv_empty; }
    void resetStats();

    // The process-wide state byte and the driver's packet action that sets its event bit.
    static uint8_t radioState();
    static void setFlag();

    // Samples per noise-floor pass, and how far above the floor a sample may be.
    static constexpr uint16_t NUM_NOISE_FLOOR_SAMPLES = 64;
    static constexpr int SAMPLING_THRESHOLD_DB = 13;
    static constexpr int16_t NOISE_FLOOR_MIN_DBM = -120;

  protected:
    // Link quality 0..1 from the SNR margin over the spreading factor's limit, less a
    // penalty for long frames.
    static float packetScoreInt(float snr, int sf, int packet_len);
    bool isChannelActive();

    PhysicalLayer *_radio;
    mesh::MainBoard *_board;
    uint32_t n_recv = 0;
    uint32_t n_sent = 0;
    uint32_t n_recv_errors = 0;
    uint32_t n_recv_events = 0;
    uint32_t n_recv_empty = 0;
    int16_t _noise_floor = 0;
    int16_t _threshold = 0;
    bool _cad_enabled = false;
    uint16_t _num_floor_samples = 0;
    int32_t _floor_sample_sum = 0;
    bool _sample_refused = false;
    uint8_t _preamble_sf = 0;
};
