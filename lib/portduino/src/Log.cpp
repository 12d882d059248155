#include <cstdarg>

#include <Arduino.h>

namespace {

// Log lines are rare; flushing each one keeps them in order with the console port, which
// writes to the same descriptor without stdio.
void logLine(const char *fmt, va_list args) {
    Serial.vprintf(fmt, args);
    Serial.write('\n');
    Serial.flush();
}

}  // namespace

void log_e(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logLine(fmt, args);
    va_end(args);
}

void log_i(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logLine(fmt, args);
    va_end(args);
}
