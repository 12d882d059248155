#pragma once

#include <cstddef>
#include <cstdint>

// What the driver needs from the board: pins, interrupts, time and the SPI bus. One object per
// radio; all calls come from the main thread.
class RadioLibHal {
  public:
    RadioLibHal(uint32_t input, uint32_t output, uint32_t low, uint32_t high, uint32_t rising,
                uint32_t falling)
        : GpioModeInput(input),
          GpioModeOutput(output),
          GpioLevelLow(low),
          GpioLevelHigh(high),
          GpioInterruptRising(rising),
          GpioInterruptFalling(falling) {}
    virtual ~RadioLibHal() = default;

    virtual void init() {}
    virtual void term() {}

    virtual void pinMode(uint32_t pin, uint32_t mode) = 0;
    virtual void digitalWrite(uint32_t pin, uint32_t value) = 0;
    virtual uint32_t digitalRead(uint32_t pin) = 0;
    virtual void attachInterrupt(uint32_t interrupt_num, void (*handler)(), uint32_t mode) = 0;
    virtual void detachInterrupt(uint32_t interrupt_num) = 0;
    virtual uint32_t pinToInterrupt(uint32_t pin) { return pin; }

    virtual void delay(unsigned long ms) = 0;
    virtual void delayMicroseconds(unsigned long us) = 0;
    virtual unsigned long millis() = 0;
    virtual unsigned long micros() = 0;
    // Called between reads of a pin that is being waited for.
    virtual void yield() {}
    // Waits until the pin reads `level`, at most timeout_ms; false when it did not. This one
    // samples with yield() between reads; a board that learns of the change replaces it with a
    // wait that ends on the change itself.
    virtual bool waitForPinLevel(uint32_t pin, uint32_t level, unsigned long timeout_ms) {
        unsigned long start = millis();
        while (digitalRead(pin) != level) {
            if (millis() - start >= timeout_ms) return false;
            yield();
        }
        return true;
    }

    virtual void spiBegin() = 0;
    virtual void spiBeginTransaction() = 0;
    // Sends len bytes from out and stores the bytes clocked back in in; one call is one
    // transaction for the chip.
    virtual void spiTransfer(uint8_t *out, size_t len, uint8_t *in) = 0;
    virtual void spiEndTransaction() = 0;
    virtual void spiEnd() = 0;

    const uint32_t GpioModeInput;
    const uint32_t GpioModeOutput;
    const uint32_t GpioLevelLow;
    const uint32_t GpioLevelHigh;
    const uint32_t GpioInterruptRising;
    const uint32_t GpioInterruptFalling;
};
