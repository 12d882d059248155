/*
 * Forwards the radio driver's generic pin, interrupt, timing and SPI calls to the Arduino core.
 * The constructor gives the base class the core's own constants for modes, levels and edges, so
 * the values that come back through these methods need only a cast.
 */
#include "ArduinoHal.h"

ArduinoHal::ArduinoHal(SPIClass &spi, SPISettings settings)
    : RadioLibHal(INPUT, OUTPUT, LOW, HIGH, RISING, FALLING), spi(spi), spi_settings(settings) {}

// The leading :: picks the core's global function; without it the call would find this method
// again and recurse.
void ArduinoHal::pinMode(uint32_t pin, uint32_t mode) {
    ::pinMode(pin_size_t(pin), PinMode(mode));
}

void ArduinoHal::digitalWrite(uint32_t pin, uint32_t value) {
    ::digitalWrite(pin_size_t(pin), PinStatus(value));
}

uint32_t ArduinoHal::digitalRead(uint32_t pin) {
    return ::digitalRead(pin_size_t(pin));
}

void ArduinoHal::attachInterrupt(uint32_t interrupt_num, void (*handler)(), uint32_t mode) {
    ::attachInterrupt(pin_size_t(interrupt_num), handler, PinStatus(mode));
}

void ArduinoHal::detachInterrupt(uint32_t interrupt_num) {
    ::detachInterrupt(pin_size_t(interrupt_num));
}

uint32_t ArduinoHal::pinToInterrupt(uint32_t pin) {
    return digitalPinToInterrupt(pin_size_t(pin));
}

void ArduinoHal::delay(unsigned long ms) {
    ::delay(ms);
}
void ArduinoHal::delayMicroseconds(unsigned long us) {
    ::delayMicroseconds(unsigned(us));
}
unsigned long ArduinoHal::millis() {
    return ::millis();
}
unsigned long ArduinoHal::micros() {
    return ::micros();
}
void ArduinoHal::yield() {
    ::yield();
}

void ArduinoHal::spiBegin() {
    spi.begin();
}
void ArduinoHal::spiBeginTransaction() {
    spi.beginTransaction(spi_settings);
}

void ArduinoHal::spiTransfer(uint8_t *out, size_t len, uint8_t *in) {
    // SPI is full duplex: each byte sent clocks one in, so both buffers must hold len bytes, even
    // when the caller ignores the reply.
    for (size_t i = 0; i < len; i++) in[i] = spi.transfer(out[i]);
}

void ArduinoHal::spiEndTransaction() {
    spi.endTransaction();
}
void ArduinoHal::spiEnd() {
    spi.end();
}
