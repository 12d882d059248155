#include <Arduino.h>
#include <GPIOPin.h>

#include <clock/Clock.h>

// Every reading and wait goes through the process clock: the host's monotonic clock (never
// the settable wall clock, so millis() never runs backwards), or simulated time when the
// simulation has installed it.

unsigned long millis() {
    return (unsigned long)(tilvar::clock().nowUs() / 1000);
}

unsigned long micros() {
    return (unsigned long)tilvar::clock().nowUs();
}

void delay(unsigned long ms) {
    if (gpioAnyBound()) gpioPoll();
    tilvar::Clock &c = tilvar::clock();
    c.sleepUntil(c.nowUs() + uint64_t(ms) * 1000);
}

void delayMicroseconds(unsigned int us) {
    tilvar::Clock &c = tilvar::clock();
    c.sleepUntil(c.nowUs() + us);
}

// Wait loops over a pin call this between reads; a short sleep hands the processor to the
// threads that change the pin instead of spinning (and lets simulated time reach the change).
void yield() {
    tilvar::Clock &c = tilvar::clock();
    c.sleepUntil(c.nowUs() + 50);
}
