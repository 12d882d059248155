#include "target.h"

#include <Arduino.h>
#include <SPI.h>

#include "GetrandomRNG.h"
#include "kivra_portduino.h"

QuorrelBoard board;

// The console comes first in this group; the node's group is built before it (main.cpp).
SimConsole SimSerialPort(0, 1);
static SPISettings spi_settings(2000000, MSBFIRST, SPI_MODE0);
WholeFrameHal hal(SPI, spi_settings);
// Pins: chip select 1, DIO1 4, reset 2, busy 3, as the simulated radio back end binds them.
static Module *radio_module = new Module(&hal, 1, 4, 2, 3);
CustomSX1262 radio(radio_module);
CustomSX1262Wrapper radio_driver(radio, board);
PortduinoRTCClock rtc_clock;
SensorManager sensors;

void portduinoSetup() {
    native_radio_backend_init();
}

bool radio_init() {
    return radio.std_init(nullptr);
}

mesh::LocalIdentity radio_new_identity() {
    GetrandomRNG rng;
    return mesh::LocalIdentity(&rng);
}
