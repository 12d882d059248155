/*
 * Keeps time as a signed offset: setting 900 at host second 1000 stores -100, so host second 1010
 * reads 910.
 */
#include "PortduinoRTCClock.h"

#include <clock/Clock.h>

uint32_t PortduinoRTCClock::getCurrentTime() {
    return uint32_t(hostSeconds() + _offset);
}

void PortduinoRTCClock::setCurrentTime(uint32_t time) {
    _offset = int64_t(time) - hostSeconds();
}

int64_t PortduinoRTCClock::hostSeconds() {
    return tilvar::clock().unixSeconds();
}
