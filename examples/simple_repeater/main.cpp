// The repeater program: the process-wide objects, start-up and the main loop.
#include <Arduino.h>

#include "ArduinoHelpers.h"
#include "SimpleMeshTables.h"

// The node's group of objects comes first; the radio, console and board join them as
// those layers land.
SimpleMeshTables tables;
StdRNG fast_rng;
static ArduinoMillis *millis_clock = new ArduinoMillis();

// The console line being typed; kept across passes.
static char command[160];

void portduinoSetup() {}

void setup() {
    (void)millis_clock;
    command[0] = 0;
}

void loop() {}
