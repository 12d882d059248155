#include <time.h>

#include <cerrno>
#include <chrono>

#include <Arduino.h>
#include <GPIOPin.h>

// The node's millisecond clock must never run backwards, so time counts on the monotonic
// clock rather than the settable wall clock.
namespace {

std::chrono::steady_clock::time_point epoch() {
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

void sleepFor(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return;
    timespec left{};
    left.tv_sec = time_t(d.count() / 1000000000);
    left.tv_nsec = long(d.count() % 1000000000);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

unsigned long millis() {
    auto elapsed = std::chrono::steady_clock::now() - epoch();
    return (unsigned long)std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

unsigned long micros() {
    auto elapsed = std::chrono::steady_clock::now() - epoch();
    return (unsigned long)std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

void delay(unsigned long ms) {
    if (gpioAnyBound()) gpioPoll();
    sleepFor(std::chrono::milliseconds(ms));
}

void delayMicroseconds(unsigned int us) {
    sleepFor(std::chrono::microseconds(us));
}

// Wait loops over a pin call this between reads; a short sleep hands the processor to the
// threads that change the pin instead of spinning.
void yield() {
    sleepFor(std::chrono::microseconds(50));
}
