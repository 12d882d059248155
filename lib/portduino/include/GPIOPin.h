#pragma once

#include <Arduino.h>

// One GPIO line of the host. The platform keeps one object per pin number in a table of
// PORTDUINO_GPIO_SLOTS slots; a back end replaces a slot's object with gpioBind() to give the
// pin real behaviour (for instance a simulated chip's output) by overriding readPinHardware()
// and writePin().
//
// Edges: every read of a pin that has a handler (the platform's poll and digitalRead()) compares
// the new sample with the previous one and runs the handler when it shows the handler's edge
// (RISING: LOW then HIGH; FALLING: HIGH then LOW; CHANGE: either). Handlers run on the caller's
// thread, which is always the main thread.
class GPIOPin {
  public:
    // A fresh pin is an input with pull-up that reads HIGH and has no handler.
    GPIOPin(pin_size_t number, const char *name);
    virtual ~GPIOPin() = default;

    pin_size_t getPinNum() const { return _number; }
    const char *getName() const { return _name; }
    PinMode getPinMode() const { return _mode; }
    // The last level read or written.
    PinStatus getPinStatus() const { return _status; }

    // Silent pins log nothing on writes and mode changes.
    void setSilent(bool silent = true) { _silent = silent; }

    virtual void setPinMode(PinMode mode);
    // Outputs read back what was written; inputs are sampled (and edges dispatched).
    PinStatus readPin();
    // Records the level; derived pins act on it and call the base.
    virtual void writePin(PinStatus status);

    // Waits until the line reads `level` (LOW or HIGH), at most timeout_ms; false when it did
    // not. The base samples with yield() between reads; a pin whose level is set by another
    // thread overrides it with a wait that ends as soon as that thread changes the level.
    virtual bool waitForLevel(PinStatus level, uint32_t timeout_ms);

    // Takes one sample as the reference, so only edges after the call run the handler.
    void attachInterrupt(voidFuncPtr handler, PinStatus edge);
    void detachInterrupt();
    bool hasInterrupt() const { return _handler != nullptr; }

  protected:
    // The level on the line right now. The base has no hardware: it reads the last level.
    virtual PinStatus readPinHardware() { return _status; }

  private:
    pin_size_t _number;
    const char *_name;
    PinMode _mode = INPUT_PULLUP;
    PinStatus _status = HIGH;
    voidFuncPtr _handler = nullptr;
    PinStatus _edge = RISING;
    bool _silent = false;
};

constexpr pin_size_t PORTDUINO_GPIO_SLOTS = 64;

// (Re)creates the slot table with plain pins; the process entry calls it once before any
// pin is used, tests call it to start from a clean table.
void gpioInit();
// Installs pin at its number. The object is not owned and must live as long as it is bound.
// False (and a log line) when its number has no slot.
bool gpioBind(GPIOPin *pin);
// The object in a slot, or null for a number without a slot.
GPIOPin *gpioPin(pin_size_t number);
// True once any pin was bound: from then on the main loop does not sleep between passes.
bool gpioAnyBound();
// Samples every pin that has a handler; the main loop calls it once per pass and delay() once.
void gpioPoll();
// waitForLevel of the pin's object; false at once for a number without a slot.
bool gpioWaitForLevel(pin_size_t number, PinStatus level, uint32_t timeout_ms);
