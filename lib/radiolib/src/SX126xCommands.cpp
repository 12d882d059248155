/*
 * Turns radio operations into SX126x command frames, an opcode followed by its parameters with the
 * high byte first, and hands them to _mod for the SPI transfer. Plain setters go through write(),
 * while reads, register and buffer access, setSleep() and wake() call _mod directly because they
 * need another form of transfer. The transfer's state code goes back to the caller unchanged.
 * Arguments are neither range-checked nor converted, so callers pass raw chip units and keep to
 * the command order the chip needs.
 */
#include "SX126xCommands.h"

#include "RadioLibStatus.h"
#include "SX126xDefs.h"

using namespace sx126x;

namespace {

// Keeps the low 24 bits, high byte first: 0x012345 is stored as 01 23 45. Bits above are dropped,
// so 0x01000000 would be sent as 0; callers must stay within 0xFFFFFF.
void put24(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

int16_t SX126xCommands::write(uint8_t op, const uint8_t *params, size_t len) {
    return _mod.SPIwriteStream(op, params, len);
}

int16_t SX126xCommands::setSleep(uint8_t config) {
    // A sleeping chip cannot report a status, so there is nothing to verify.
    return _mod.SPIwriteStream(OP_SET_SLEEP, &config, 1, true, false);
}

int16_t SX126xCommands::setStandby(uint8_t mode) {
    return write(OP_SET_STANDBY, &mode, 1);
}

int16_t SX126xCommands::setFs() {
    return write(OP_SET_FS, nullptr, 0);
}

// One step is 15.625 us, so 64 steps make 1 ms; 0 turns the timeout off.
int16_t SX126xCommands::setTx(uint32_t timeout_steps) {
    uint8_t p[3];
    put24(p, timeout_steps);
    return write(OP_SET_TX, p, sizeof(p));
}

// Same steps as setTx(), but two values are special: 0 receives one packet with no timeout, and
// 0xFFFFFF keeps the chip receiving packet after packet.
int16_t SX126xCommands::setRx(uint32_t timeout_steps) {
    uint8_t p[3];
    put24(p, timeout_steps);
    return write(OP_SET_RX, p, sizeof(p));
}

int16_t SX126xCommands::setCad() {
    return write(OP_SET_CAD, nullptr, 0);
}

int16_t SX126xCommands::setRegulatorMode(uint8_t mode) {
    return write(OP_SET_REGULATOR_MODE, &mode, 1);
}

int16_t SX126xCommands::calibrate(uint8_t blocks) {
    return write(OP_CALIBRATE, &blocks, 1);
}

int16_t SX126xCommands::calibrateImage(uint8_t freq1, uint8_t freq2) {
    const uint8_t p[2] = {freq1, freq2};
    return write(OP_CALIBRATE_IMAGE, p, sizeof(p));
}

int16_t SX126xCommands::setPaConfig(uint8_t duty_cycle, uint8_t hp_max, uint8_t device_sel,
                                    uint8_t lut) {
    const uint8_t p[4] = {duty_cycle, hp_max, device_sel, lut};
    return write(OP_SET_PA_CONFIG, p, sizeof(p));
}

int16_t SX126xCommands::setRxTxFallbackMode(uint8_t mode) {
    return write(OP_SET_RX_TX_FALLBACK_MODE, &mode, 1);
}

int16_t SX126xCommands::writeRegister(uint16_t address, const uint8_t *data, size_t len) {
    // Opcode and address form a three-byte command, and the data follows from the caller's own
    // buffer, so its length isn't bounded by a local array.
    uint8_t cmd[3] = {OP_WRITE_REGISTER};
    put16(cmd + 1, address);
    return _mod.SPIwriteStream(cmd, sizeof(cmd), data, len);
}

int16_t SX126xCommands::readRegister(uint16_t address, uint8_t *data, size_t len) {
    uint8_t cmd[3] = {OP_READ_REGISTER};
    put16(cmd + 1, address);
    return _mod.SPIreadStream(cmd, sizeof(cmd), data, len);
}

int16_t SX126xCommands::writeBuffer(uint8_t offset, const uint8_t *data, size_t len) {
    const uint8_t cmd[2] = {OP_WRITE_BUFFER, offset};
    return _mod.SPIwriteStream(cmd, sizeof(cmd), data, len);
}

int16_t SX126xCommands::readBuffer(uint8_t offset, uint8_t *data, size_t len) {
    const uint8_t cmd[2] = {OP_READ_BUFFER, offset};
    return _mod.SPIreadStream(cmd, sizeof(cmd), data, len);
}

// The masks are sent in parameter order. An interrupt must be enabled in irq_mask as well as in a
// pin's mask to raise that pin.
int16_t SX126xCommands::setDioIrqParams(uint16_t irq_mask, uint16_t dio1_mask, uint16_t dio2_mask,
                                        uint16_t dio3_mask) {
    uint8_t p[8];
    put16(p, irq_mask);
    put16(p + 2, dio1_mask);
    put16(p + 4, dio2_mask);
    put16(p + 6, dio3_mask);
    return write(OP_SET_DIO_IRQ_PARAMS, p, sizeof(p));
}

int16_t SX126xCommands::getIrqStatus(uint16_t &irq) {
    uint8_t r[2] = {};
    int16_t state = _mod.SPIreadStream(OP_GET_IRQ_STATUS, r, sizeof(r));
    // Joined high byte first: 02 01 gives 0x0201. irq is assigned even when the transfer fails, so
    // check the returned state before using it.
    irq = uint16_t(r[0] << 8 | r[1]);
    return state;
}

// Clears only the bits set in mask. Passing back the value from getIrqStatus() leaves a different
// interrupt that arrived in between still pending.
int16_t SX126xCommands::clearIrqStatus(uint16_t mask) {
    uint8_t p[2];
    put16(p, mask);
    return write(OP_CLEAR_IRQ_STATUS, p, sizeof(p));
}

int16_t SX126xCommands::setDio2AsRfSwitchCtrl(bool enable) {
    const uint8_t p = enable ? 0x01 : 0x00;
    return write(OP_SET_DIO2_AS_RF_SWITCH_CTRL, &p, 1);
}

// The delay uses 15.625 us steps: 5 ms is 320 steps, sent as 00 01 40 after the voltage code.
int16_t SX126xCommands::setDio3AsTcxoCtrl(uint8_t voltage, uint32_t delay_steps) {
    uint8_t p[4] = {voltage};
    put24(p + 1, delay_steps);
    return write(OP_SET_DIO3_AS_TCXO_CTRL, p, sizeof(p));
}

// Uses all 32 bits, so put24() won't do. A step is 32 MHz / 2^25: 868 MHz is 0x36400000, sent as
// 36 40 00 00.
int16_t SX126xCommands::setRfFrequency(uint32_t pll_steps) {
    const uint8_t p[4] = {uint8_t(pll_steps >> 24), uint8_t(pll_steps >> 16),
                          uint8_t(pll_steps >> 8), uint8_t(pll_steps)};
    return write(OP_SET_RF_FREQUENCY, p, sizeof(p));
}

int16_t SX126xCommands::setPacketType(uint8_t type) {
    return write(OP_SET_PACKET_TYPE, &type, 1);
}

int16_t SX126xCommands::getPacketType(uint8_t &type) {
    return _mod.SPIreadStream(OP_GET_PACKET_TYPE, &type, 1);
}

int16_t SX126xCommands::setTxParams(int8_t power_dbm, uint8_t ramp) {
    // The cast keeps the two's complement bits, so -9 dBm goes out as 0xF7.
    const uint8_t p[2] = {uint8_t(power_dbm), ramp};
    return write(OP_SET_TX_PARAMS, p, sizeof(p));
}

int16_t SX126xCommands::setModulationParamsLoRa(uint8_t sf, uint8_t bw, uint8_t cr, uint8_t ldro) {
    const uint8_t p[4] = {sf, bw, cr, ldro};
    return write(OP_SET_MODULATION_PARAMS, p, sizeof(p));
}

int16_t SX126xCommands::setPacketParamsLoRa(uint16_t preamble_symbols, uint8_t header,
                                            uint8_t payload_len, uint8_t crc, uint8_t iq) {
    uint8_t p[6];
    put16(p, preamble_symbols);
    p[2] = header;
    p[3] = payload_len;
    p[4] = crc;
    p[5] = iq;
    return write(OP_SET_PACKET_PARAMS, p, sizeof(p));
}

int16_t SX126xCommands::setCadParams(uint8_t symbols, uint8_t det_peak, uint8_t det_min,
                                     uint8_t exit_mode, uint32_t timeout_steps) {
    // The initialiser fills bytes 0 to 3; put24() then fills bytes 4 to 6.
    uint8_t p[7] = {symbols, det_peak, det_min, exit_mode};
    put24(p + 4, timeout_steps);
    return write(OP_SET_CAD_PARAMS, p, sizeof(p));
}

int16_t SX126xCommands::setBufferBaseAddress(uint8_t tx_base, uint8_t rx_base) {
    const uint8_t p[2] = {tx_base, rx_base};
    return write(OP_SET_BUFFER_BASE_ADDRESS, p, sizeof(p));
}

int16_t SX126xCommands::getStatus(uint8_t &status) {
    int16_t state = _mod.SPIreadStream(OP_GET_STATUS, nullptr, 0);
    // The read asks for no data bytes; the status comes from what _mod kept, so it must be fetched
    // before another transfer.
    status = _mod.lastStatus();
    return state;
}

int16_t SX126xCommands::getRxBufferStatus(uint8_t &payload_len, uint8_t &start_pointer) {
    uint8_t r[2] = {};
    int16_t state = _mod.SPIreadStream(OP_GET_RX_BUFFER_STATUS, r, sizeof(r));
    payload_len = r[0];
    start_pointer = r[1];
    return state;
}

// Values stay raw: an RSSI byte of 160 means -80 dBm, and an SNR byte of 0xEC, signed -20 in
// quarter dB, means -5 dB.
int16_t SX126xCommands::getPacketStatus(uint8_t &rssi_pkt, uint8_t &snr_pkt,
                                        uint8_t &signal_rssi_pkt) {
    uint8_t r[3] = {};
    int16_t state = _mod.SPIreadStream(OP_GET_PACKET_STATUS, r, sizeof(r));
    rssi_pkt = r[0];
    snr_pkt = r[1];
    signal_rssi_pkt = r[2];
    return state;
}

int16_t SX126xCommands::getRssiInst(uint8_t &rssi_inst) {
    return _mod.SPIreadStream(OP_GET_RSSI_INST, &rssi_inst, 1);
}

int16_t SX126xCommands::getDeviceErrors(uint16_t &op_error) {
    uint8_t r[2] = {};
    int16_t state = _mod.SPIreadStream(OP_GET_DEVICE_ERRORS, r, sizeof(r));
    op_error = uint16_t(r[0] << 8 | r[1]);
    return state;
}

int16_t SX126xCommands::clearDeviceErrors() {
    const uint8_t p[2] = {0x00, 0x00};
    return write(OP_CLEAR_DEVICE_ERRORS, p, sizeof(p));
}

int16_t SX126xCommands::wake() {
    const uint8_t nop = NOP;
    // A sleeping chip holds BUSY high, so waiting for it first would time out. The chip select
    // edge of this transfer does the waking, hence no status check either.
    return _mod.SPIwriteStream(OP_GET_STATUS, &nop, 1, false, false);
}
