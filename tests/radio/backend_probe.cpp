// Runs the backend's start-up alone, for the tests of its failure exits: prints "started" and
// ends with status 0 when the start-up returned.
#include <cstdio>

#include <GPIOPin.h>

#include "kivra_portduino.h"

int main() {
    gpioInit();
    native_radio_backend_init();
    std::printf("started\n");
    return 0;
}
