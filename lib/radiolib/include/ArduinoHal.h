#pragma once

#include <Arduino.h>
#include <SPI.h>

#include "RadioLibHal.h"

// The driver's board access through the Arduino API: pins and interrupts of the core, its
// time functions and an SPI bus with fixed settings. The bus is driven byte by byte here;
// boards whose chip needs a whole command in one transfer derive and replace spiTransfer.
class ArduinoHal : public RadioLibHal {
  public:
    ArduinoHal(SPIClass &spi, SPISettings settings);

    void init() override { spiBegin(); }
    void term() override { spiEnd(); }

    void pinMode(uint32_t pin, uint32_t mode) override;
    void digitalWrite(uint32_t pin, uint32_t value) override;
    uint32_t digitalRead(uint32_t pin) override;
    void attachInterrupt(uint32_t interrupt_num, void (*handler)(), uint32_t mode) override;
    void detachInterrupt(uint32_t interrupt_num) override;
    uint32_t pinToInterrupt(uint32_t pin) override;

    void delay(unsigned long ms) override;
    void delayMicroseconds(unsigned long us) override;
    unsigned long millis() override;
    unsigned long micros() override;
    void yield() override;

    void spiBegin() override;
    void spiBeginTransaction() override;
    void spiTransfer(uint8_t *out, size_t len, uint8_t *in) override;
    void spiEndTransaction() override;
    void spiEnd() override;

  protected:
    SPIClass &spi;
    SPISettings spi_settings;
};
