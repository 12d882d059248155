#include <cstdlib>

#include <Arduino.h>

long random(long min, long max) {
    if (max <= min) return min;
    // The span is taken unsigned, so bounds of opposite sign far apart cannot overflow.
    unsigned long span = (unsigned long)max - (unsigned long)min;
    return (long)((unsigned long)min + (unsigned long)std::rand() % span);
}

long random(long max) {
    return random(0, max);
}

void randomSeed(unsigned long seed) {
    std::srand((unsigned)seed);
}
