// The process entry of every program built on the core: fix the root, make the pin slots,
// then hand over to the program's hooks for good.
#include <time.h>

#include <cstdio>

#include <Portduino.h>

int main(int argc, char **argv) {
    // Output usually goes to a file or a pipe (harness, demo): full buffering would hold a
    // node's last words back until exit, which a halted node never reaches.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    PortduinoOptions options;
    int status = portduinoParseOptions(argc, argv, options);
    if (status >= 0) return status;
    if (!portduinoPrepareRoot(options)) return 1;
    gpioInit();
    portduinoSetup();
    setup();
    for (;;) {
        gpioPoll();
        loop();
        if (!gpioAnyBound()) {
            // Without bound pins nothing wakes the loop, so it must not spin.
            timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}
