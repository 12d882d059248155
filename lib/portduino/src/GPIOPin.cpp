/*
 * Keeps a table of pins by number and routes the Arduino pin calls to them. Each slot starts with
 * a placeholder pin until gpioBind() puts another in its place. Interrupts are emulated: a handler
 * runs inside readPin() when a sample differs from the last one, so edges are noticed only when
 * something reads the pin, such as gpioPoll() or a wait loop.
 */
#include <GPIOPin.h>

#include <array>
#include <memory>

GPIOPin::GPIOPin(pin_size_t number, const char *name) : _number(number), _name(name) {}

void GPIOPin::setPinMode(PinMode mode) {
    if (!_silent) log_i("GPIO %u (%s): mode %d", unsigned(_number), _name, int(mode));
    _mode = mode;
}

PinStatus GPIOPin::readPin() {
    // An output reports the level last written and is not sampled.
    if (_mode == OUTPUT) return _status;
    PinStatus now = readPinHardware();
    PinStatus before = _status;
    // Stored before the handler runs, so a handler that reads the same unchanged pin does not fire
    // itself again.
    _status = now;
    if (_handler != nullptr && now != before) {
        bool fire =
            _edge == CHANGE || (_edge == RISING && now == HIGH) || (_edge == FALLING && now == LOW);
        if (fire) _handler();
    }
    return now;
}

void GPIOPin::writePin(PinStatus status) {
    if (!_silent) log_i("GPIO %u (%s): write %d", unsigned(_number), _name, int(status));
    _status = status;
}

// Reads through readPin(), so an attached handler may fire during the wait. With a timeout of 0
// the pin is read once.
bool GPIOPin::waitForLevel(PinStatus level, uint32_t timeout_ms) {
    unsigned long start = millis();
    while (readPin() != level) {
        // The unsigned difference stays right when millis() wraps.
        if (millis() - start >= timeout_ms) return false;
        yield();
    }
    return true;
}

void GPIOPin::attachInterrupt(voidFuncPtr handler, PinStatus edge) {
    _handler = nullptr;
    // Takes the present level as the baseline while no handler is set, so a pin already HIGH does
    // not count as a rising edge.
    readPin();
    _edge = edge;
    _handler = handler;
}

void GPIOPin::detachInterrupt() {
    _handler = nullptr;
}

namespace {

struct Slots {
    std::array<std::unique_ptr<GPIOPin>, PORTDUINO_GPIO_SLOTS> plain;
    // Not owned: each entry points to the placeholder in plain or to a pin given to gpioBind().
    std::array<GPIOPin *, PORTDUINO_GPIO_SLOTS> bound{};
    bool any_bound = false;
};

Slots &slots() {
    static Slots s;
    static bool made = false;
    if (!made) {
        made = true;
        for (pin_size_t i = 0; i < PORTDUINO_GPIO_SLOTS; i++) {
            s.plain[i] = std::make_unique<GPIOPin>(i, "unbound");
            s.bound[i] = s.plain[i].get();
        }
    }
    return s;
}

}  // namespace

// Drops all bindings without deleting the bound pins. The old placeholders are destroyed, so
// pointers to them from gpioPin() must not be kept across this call.
void gpioInit() {
    Slots &s = slots();
    for (pin_size_t i = 0; i < PORTDUINO_GPIO_SLOTS; i++) {
        s.plain[i] = std::make_unique<GPIOPin>(i, "unbound");
        s.bound[i] = s.plain[i].get();
    }
    s.any_bound = false;
}

// The table keeps only the pointer, so the pin must outlive its binding. A second pin with the
// same number replaces the first.
bool gpioBind(GPIOPin *pin) {
    if (pin == nullptr || pin->getPinNum() >= PORTDUINO_GPIO_SLOTS) {
        log_e("gpioBind: pin %u has no slot", pin == nullptr ? 0u : unsigned(pin->getPinNum()));
        return false;
    }
    Slots &s = slots();
    s.bound[pin->getPinNum()] = pin;
    s.any_bound = true;
    return true;
}

GPIOPin *gpioPin(pin_size_t number) {
    if (number >= PORTDUINO_GPIO_SLOTS) return nullptr;
    return slots().bound[number];
}

bool gpioAnyBound() {
    return slots().any_bound;
}

// Handlers run on the calling thread; pins without one are not sampled.
void gpioPoll() {
    for (GPIOPin *pin : slots().bound) {
        if (pin->hasInterrupt()) pin->readPin();
    }
}

bool gpioWaitForLevel(pin_size_t number, PinStatus level, uint32_t timeout_ms) {
    GPIOPin *p = gpioPin(number);
    return p != nullptr && p->waitForLevel(level, timeout_ms);
}

void pinMode(pin_size_t pin, PinMode mode) {
    if (GPIOPin *p = gpioPin(pin)) p->setPinMode(mode);
}

void digitalWrite(pin_size_t pin, PinStatus status) {
    if (GPIOPin *p = gpioPin(pin)) p->writePin(status);
}

// A number outside the table reads as LOW.
PinStatus digitalRead(pin_size_t pin) {
    GPIOPin *p = gpioPin(pin);
    return p != nullptr ? p->readPin() : LOW;
}

// The interrupt number is used directly as the pin number.
void attachInterrupt(pin_size_t interrupt_num, voidFuncPtr handler, PinStatus mode) {
    if (GPIOPin *p = gpioPin(interrupt_num)) p->attachInterrupt(handler, mode);
}

void detachInterrupt(pin_size_t interrupt_num) {
    if (GPIOPin *p = gpioPin(interrupt_num)) p->detachInterrupt();
}
