// ChipCommands: a tiny host for the simulated SX1262 in tests. It speaks the command set the way
// a careful driver does (wait for BUSY low before every command, named opcodes) over any
// transfer function, so that the same helper drives a bare Sx1262Model on a test clock and a
// Station on the real clock.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "kivra/Sx1262Defs.h"

namespace kivra::test {

// Radio settings that configure applies and keeps. Nothing is derived between fields: ldro, for
// instance, has to be set by the caller to suit sf and bw_code.
struct LoraSetup {
    uint32_t freq_hz = 869525000;
    uint8_t sf = 8;
    uint8_t bw_code = 0x03;  // 62.5 kHz
    uint8_t cr = 1;
    bool ldro = false;
    uint16_t preamble = 16;
    uint8_t sync_word = 0x12;
    bool crc_on = true;
    bool implicit_header = false;
    uint8_t payload_len = 0xFF;
    bool iq_inverted = false;
    uint16_t irq_mask = 0x03FF;
    uint16_t dio1_mask = 0x03FF;
};

class ChipCommands {
  public:
    using Transfer = std::function<void(const uint8_t *out, size_t len, uint8_t *in)>;
    using WaitReady = std::function<void()>;

    // Both functions are stored and called on each command, so whatever they capture must outlive
    // this object.
    ChipCommands(Transfer transfer, WaitReady wait_ready)
        : _transfer(std::move(transfer)), _wait_ready(std::move(wait_ready)) {}

    // Bytes go out and come in at the same time, so the result is as long as out and a reply byte
    // is found at the index of the filler byte sent for it. Queries therefore pad their command
    // with zeros.
    std::vector<uint8_t> cmd(const std::vector<uint8_t> &out) {
        _wait_ready();
        std::vector<uint8_t> in(out.size(), 0);
        _transfer(out.data(), out.size(), in.data());
        return in;
    }
    std::vector<uint8_t> cmd(std::initializer_list<uint8_t> out) {
        return cmd(std::vector<uint8_t>(out));
    }

    uint8_t status() { return cmd({sx::kGetStatus, 0x00})[1]; }
    // The mode is in bits 6 to 4 and the command status in bits 3 to 1: 0x24 gives mode 2 and
    // command status 2.
    static int modeOf(uint8_t status) { return (status >> 4) & 7; }
    static int cmdStatusOf(uint8_t status) { return (status >> 1) & 7; }

    void standby(uint8_t mode = 0) { cmd({sx::kSetStandby, mode}); }

    // The chip counts frequency in steps of 32 MHz / 2^25, about 0.95 Hz. 869525000 Hz is
    // 911763046.4 steps, rounded to 911763046, or 0x36586666.
    static uint32_t freqWord(uint32_t hz) {
        return static_cast<uint32_t>(std::llround(double(hz) * 33554432.0 / 32e6));
    }

    // Brings the chip from any awake state to a known set-up and leaves it in standby. The packet
    // type goes before the modulation and packet parameters, because the chip reads those
    // according to the type.
    void configure(const LoraSetup &s) {
        // Saved first, since packetParams takes everything but the length from _setup.
        _setup = s;
        standby();
        cmd({sx::kSetPacketType, sx::kPacketTypeLora});
        const uint32_t w = freqWord(s.freq_hz);
        cmd({sx::kSetRfFrequency, uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
        cmd({sx::kSetPaConfig, 0x04, 0x07, 0x00, 0x01});
        cmd({sx::kSetTxParams, 0x16, 0x02});
        cmd({sx::kSetModulationParams, s.sf, s.bw_code, s.cr, uint8_t(s.ldro ? 1 : 0)});
        // DS 15.1: TX modulation bit 2 is 0 only for 500 kHz.
        writeRegister(sx::kRegTxModulation, uint8_t((readRegister(sx::kRegTxModulation) & ~0x04) |
                                                    (s.bw_code == 0x06 ? 0 : 0x04)));
        // Sets bits 1 to 4 and keeps the others, hence the read before the write.
        writeRegister(sx::kRegTxClamp, uint8_t(readRegister(sx::kRegTxClamp) | 0x1E));
        packetParams(s.payload_len);
        // Each nibble of the sync word becomes the high nibble of one register, with 4 below it:
        // 0x12 is written as 0x14 and 0x24.
        writeRegister(sx::kRegSyncWordMsb, uint8_t((s.sync_word & 0xF0) | 0x04));
        writeRegister(sx::kRegSyncWordLsb, uint8_t(((s.sync_word & 0x0F) << 4) | 0x04));
        // Sending and receiving both start at buffer offset 0, which transmit relies on. They
        // share the space, so a received packet overwrites the last payload written.
        cmd({sx::kSetBufferBaseAddress, 0x00, 0x00});
        irqParams(s.irq_mask, s.dio1_mask);
        // Done last, so that flags raised before or during the set-up are not taken for new
        // events.
        clearIrq(0xFFFF);
    }

    // Changes the length alone; the other values come from the last configure, or from the
    // LoraSetup defaults if there was none.
    void packetParams(uint8_t payload_len) {
        cmd({sx::kSetPacketParams, uint8_t(_setup.preamble >> 8), uint8_t(_setup.preamble),
             uint8_t(_setup.implicit_header ? 1 : 0), payload_len, uint8_t(_setup.crc_on ? 1 : 0),
             uint8_t(_setup.iq_inverted ? 1 : 0)});
        // DS 15.4: IQ polarity bit 2 set for standard IQ.
        const uint8_t iq = readRegister(sx::kRegIqPolarity);
        writeRegister(sx::kRegIqPolarity, uint8_t(_setup.iq_inverted ? iq & ~0x04 : iq | 0x04));
    }

    void irqParams(uint16_t irq_mask, uint16_t dio1_mask) {
        // The last four bytes are the masks for DIO2 and DIO3, left at 0 so that only DIO1 signals
        // interrupts.
        cmd({sx::kSetDioIrqParams, uint8_t(irq_mask >> 8), uint8_t(irq_mask),
             uint8_t(dio1_mask >> 8), uint8_t(dio1_mask), 0, 0, 0, 0});
    }

    void writeRegister(uint16_t address, uint8_t value) {
        cmd({sx::kWriteRegister, uint8_t(address >> 8), uint8_t(address), value});
    }
    uint8_t readRegister(uint16_t address) {
        // The opcode and two address bytes are followed by one status byte, so the value arrives
        // at index 4.
        return cmd({sx::kReadRegister, uint8_t(address >> 8), uint8_t(address), 0, 0})[4];
    }

    void writeBuffer(uint8_t offset, const std::vector<uint8_t> &data) {
        std::vector<uint8_t> out{sx::kWriteBuffer, offset};
        out.insert(out.end(), data.begin(), data.end());
        cmd(out);
    }
    std::vector<uint8_t> readBuffer(uint8_t offset, size_t n) {
        // Three leading bytes, opcode, offset and status, come before the data. They are cut off
        // again below, so n = 0 gives an empty vector.
        std::vector<uint8_t> out(3 + n, 0);
        out[0] = sx::kReadBuffer;
        out[1] = offset;
        const std::vector<uint8_t> in = cmd(out);
        return std::vector<uint8_t>(in.begin() + 3, in.end());
    }

    uint16_t irq() {
        const std::vector<uint8_t> in = cmd({sx::kGetIrqStatus, 0, 0, 0});
        // The flags follow the status byte, high byte first: 0x02 then 0x01 gives 0x0201.
        return static_cast<uint16_t>(in[2] << 8 | in[3]);
    }
    // Bits set in mask are cleared and the others stay pending.
    void clearIrq(uint16_t mask) { cmd({sx::kClearIrqStatus, uint8_t(mask >> 8), uint8_t(mask)}); }

    // Returns the length of the received payload, then its start offset in the buffer, in the
    // order readBuffer needs them reversed.
    std::pair<uint8_t, uint8_t> rxBufferStatus() {
        const std::vector<uint8_t> in = cmd({sx::kGetRxBufferStatus, 0, 0, 0});
        return {in[2], in[3]};
    }
    // Raw RssiPkt, SnrPkt, SignalRssiPkt.
    std::vector<uint8_t> packetStatus() {
        const std::vector<uint8_t> in = cmd({sx::kGetPacketStatus, 0, 0, 0, 0});
        return {in[2], in[3], in[4]};
    }
    // Raw value in half dB below zero: 180 means -90 dBm.
    uint8_t rssiInst() { return cmd({sx::kGetRssiInst, 0, 0})[2]; }

    // One step is 15.625 us, so 64 steps are 1 ms. Three bytes are sent, so bits above the 24th
    // are dropped.
    void setRx(uint32_t timeout_steps) {
        cmd({sx::kSetRx, uint8_t(timeout_steps >> 16), uint8_t(timeout_steps >> 8),
             uint8_t(timeout_steps)});
    }
    // A timeout of 0 means none: the chip stays in transmit until the packet is out.
    void setTx(uint32_t timeout_steps = 0) {
        cmd({sx::kSetTx, uint8_t(timeout_steps >> 16), uint8_t(timeout_steps >> 8),
             uint8_t(timeout_steps)});
    }
    // Puts payload in the buffer at 0 and starts sending it.
    void transmit(const std::vector<uint8_t> &payload, uint32_t timeout_steps = 0) {
        writeBuffer(0, payload);
        // The length must be set before setTx, as the chip sends that many bytes. The cast keeps 8
        // bits, so a payload may have at most 255 bytes.
        packetParams(static_cast<uint8_t>(payload.size()));
        setTx(timeout_steps);
    }
    // Receives into the buffer from 0, with the maximum length.
    void receive(uint32_t timeout_steps = sx::kRxContinuous) {
        // Needed after a transmit, which leaves the length at that of its own payload.
        packetParams(0xFF);
        setRx(timeout_steps);
    }

  private:
    Transfer _transfer;
    WaitReady _wait_ready;
    LoraSetup _setup;
};

}  // namespace kivra::test
