// The process entry of every program built on the core: fix the root, make the pin slots,
// then hand over to the program's hooks.
#include <Portduino.h>

int main(int argc, char **argv) {
    PortduinoOptions options;
    int status = portduinoParseOptions(argc, argv, options);
    if (status >= 0) return status;
    if (!portduinoPrepareRoot(options)) return 1;
    gpioInit();
    portduinoSetup();
    setup();
    portduinoRunLoop();
}
