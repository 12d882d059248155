#pragma once

// The process side of the core: the entry's options and root directory, and the hooks the
// program supplies.

#include <string>

#include <Arduino.h>
#include <FS.h>
#include <GPIOPin.h>
#include <SPI.h>

// Supplied by the program: portduinoSetup() runs once before setup() (back ends attach
// there), setup() once, loop() for ever.
void portduinoSetup();
void setup();
void loop();

struct PortduinoOptions {
    std::string fsdir;  // empty: $HOME/.portduino/default
    bool erase = false;
};

// Parses --fsdir/-d DIR, --erase/-e and --help/-h. Returns -1 to go on, otherwise the exit
// status the process should end with (0 after --help, 1 after a bad option). Messages go to
// standard output (help) or standard error (errors).
int portduinoParseOptions(int argc, char **argv, PortduinoOptions &options);

// Fixes the root directory: the default one under HOME when no fsdir is given (creating
// "$HOME/.portduino" with mode 0700 first), prints the start-up line, creates the root with
// mode 0700 and, when it already existed and erase was asked, empties it. Mounts the root
// on PortduinoFS. Returns false (after one line on standard error) when there is no usable
// root.
bool portduinoPrepareRoot(const PortduinoOptions &options);

// The root chosen by portduinoPrepareRoot, or null before it.
const char *portduinoRoot();
