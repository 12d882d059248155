/*
 * Gives boards default answers for optional features they do not override, and builds unique
 * timestamps and bounded random numbers on the abstract clock and generator.
 */
#include "Tilvar.h"

#include <cmath>

namespace mesh {

float MainBoard::getMCUTemperature() {
    // NAN cannot be mistaken for a measured temperature, as 0 could.
    return NAN;
}
bool MainBoard::setAdcMultiplier(float) {
    return false;
}
float MainBoard::getAdcMultiplier() const {
    return 0.0f;
}
void MainBoard::sleep(uint32_t) {}
void MainBoard::setGpio(uint32_t) {}
bool MainBoard::getBootloaderVersion(char *, size_t) {
    return false;
}
bool MainBoard::startOTAUpdate(const char *, char[]) {
    return false;
}
bool MainBoard::setLoRaFemLnaEnabled(bool) {
    return false;
}
bool MainBoard::setLoRaFemPaGainEnabled(bool) {
    return false;
}
const char *MainBoard::getResetReasonString(uint32_t) {
    return "Not available";
}
const char *MainBoard::getShutdownReasonString(uint8_t) {
    return "Not available";
}

// With last_unique at 100 and the clock also at 100, two calls give 101 and 102; a clock set back
// to 50 then gives 103.
uint32_t RTCClock::getCurrentTimeUnique() {
    uint32_t t = getCurrentTime();
    if (t > last_unique) {
        last_unique = t;
    } else {
        last_unique++;
    }
    return last_unique;
}

uint32_t RNG::nextInt(uint32_t min, uint32_t max) {
    uint8_t b[4];
    random(b, sizeof(b));
    uint32_t n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return min + (n % (max - min));
}

}  // namespace mesh
