#pragma once

#include <cstdint>

// What the repeater tunes and reads on its radio beyond the mesh's own radio interface:
// parameters, power, gain and the wrapper's packet counters (the last packet's RSSI and SNR
// come through mesh::Radio). The program hands over the real wrapper through RadioControlFor;
// tests use a fake.
class RadioControl {
  public:
    virtual void setParams(float freq_mhz, float bw_khz, uint8_t sf, uint8_t cr) = 0;
    virtual void setTxPower(int8_t dbm) = 0;
    virtual bool setRxBoostedGainMode(bool enable) = 0;
    virtual void resetStats() = 0;
    virtual uint32_t getPacketsRecv() const = 0;
    virtual uint32_t getPacketsSent() const = 0;
    virtual uint32_t getPacketsRecvErrors() const = 0;
};

template <class Wrapper>
class RadioControlFor : public RadioControl {
  public:
    explicit RadioControlFor(Wrapper &w) : _w(w) {}
    void setParams(float freq_mhz, float bw_khz, uint8_t sf, uint8_t cr) override {
        _w.setParams(freq_mhz, bw_khz, sf, cr);
    }
    void setTxPower(int8_t dbm) override { _w.setTxPower(dbm); }
    bool setRxBoostedGainMode(bool enable) override { return _w.setRxBoostedGainMode(enable); }
    void resetStats() override { _w.resetStats(); }
    uint32_t getPacketsRecv() const override { return _w.getPacketsRecv(); }
    uint32_t getPacketsSent() const override { return _w.getPacketsSent(); }
    uint32_t getPacketsRecvErrors() const override { return _w.getPacketsRecvErrors(); }

  private:
    Wrapper &_w;
};
