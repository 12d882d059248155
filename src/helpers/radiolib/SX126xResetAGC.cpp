/*
 * Works on the chip directly through its module and board access, in a fixed order: the image
 * calibration is requested only after the full calibration has ended or its time limit has passed.
 */
#include "SX126xResetAGC.h"

namespace {

constexpr unsigned long CALIBRATION_SETTLE_MS = 5;
constexpr unsigned long CALIBRATION_WAIT_MAX_MS = 50;

}  // namespace

void sx126xResetAGC(SX1262 &radio, bool boosted) {
    Module *mod = radio.getMod();
    RadioLibHal *hal = mod->hal;

    radio.sleep(true);
    radio.standby(sx126x::STANDBY_RC, true);
    const uint8_t blocks = sx126x::CALIBRATE_ALL;
    mod->SPIwriteStream(sx126x::OP_CALIBRATE, &blocks, 1, true, false);
    hal->delay(CALIBRATION_SETTLE_MS);
    // Bounded: a chip that stays busy gets the remaining steps anyway.
    unsigned long start = hal->millis();
    // The pin is the chip's BUSY line, high while it works. The unsigned difference stays right
    // when millis wraps.
    while (hal->digitalRead(mod->getGpio()) == hal->GpioLevelHigh) {
        if (hal->millis() - start > CALIBRATION_WAIT_MAX_MS) break;
        hal->yield();
    }
    radio.calibrateImage(radio.getFrequency());
    radio.setDio2AsRfSwitch(true);
    radio.setRxBoostedGainMode(boosted, true);
}
