#pragma once

#include <cstdint>

#include <RadioLib.h>

// The node's SX1262: its start-up sequence, continuous receive arming with the activity
// interrupts latched, and a packet-activity detector on the chip's interrupt status.
class CustomSX1262 : public SX1262 {
  public:
    explicit CustomSX1262(Module *mod) : SX1262(mod) {}
    virtual ~CustomSX1262() = default;

    // Starts the radio with the node's fixed settings; a board without a TCXO is retried on
    // the crystal. The SPI object is not used in this build. False after printing the failure.
    bool std_init(SPIClass *spi = nullptr);

    // The two bounds of the detector, ms (from RadioLibWrapper::calcMaxPacketMillis).
    void setPreambleMillis(uint32_t ms) { _preambleMillis = ms; }
    void setMaxPayloadMillis(uint32_t ms) { _maxPayloadMillis = ms; }

    using SX1262::startReceive;
    // Continuous reception; preamble, header, CRC and timeout events latch in the status, but
    // only receive-done raises DIO1.
    int16_t startReceive() override;

    // Whether a frame is on its way in: a preamble for at most _preambleMillis, or a valid
    // header for at most _maxPayloadMillis. Stale indications are cleared in the chip.
    bool isReceiving();
    bool getRxBoostedGainMode();

    // Generic interrupt sources armed by startReceive: receive-done, preamble, header valid,
    // header error, CRC error and timeout; DIO1 only for receive-done.
    static constexpr uint32_t RX_IRQ_FLAGS = 0x276;
    static constexpr uint32_t RX_IRQ_MASK = 0x002;

  private:
    uint32_t _preambleMillis = 66;
    uint32_t _maxPayloadMillis = 3934;
    uint32_t _activityAt = 0;
    bool _headerSeen = false;
};
