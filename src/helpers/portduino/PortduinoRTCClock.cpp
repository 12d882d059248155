#include "PortduinoRTCClock.h"

#include <ctime>

uint32_t PortduinoRTCClock::getCurrentTime() {
    return uint32_t(hostSeconds() + _offset);
}

void PortduinoRTCClock::setCurrentTime(uint32_t time) {
    _offset = int64_t(time) - hostSeconds();
}

int64_t PortduinoRTCClock::hostSeconds() {
    return int64_t(std::time(nullptr));
}
