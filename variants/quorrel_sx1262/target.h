#pragma once

// The board's process-wide objects: the simulated board, the radio driver chain, the wall
// clock, the console port and the sensor manager.

#include "CustomSX1262.h"
#include "CustomSX1262Wrapper.h"
#include "Identity.h"
#include "PortduinoRTCClock.h"
#include "QuorrelBoard.h"
#include "SensorManager.h"
#include "SimConsole.h"
#include "WholeFrameHal.h"

extern QuorrelBoard board;
extern SimConsole SimSerialPort;
extern WholeFrameHal hal;
extern CustomSX1262 radio;
extern CustomSX1262Wrapper radio_driver;
extern PortduinoRTCClock rtc_clock;
extern SensorManager sensors;

// Starts the radio with the node's standard settings; false stops the node.
bool radio_init();
// A new identity from the operating system's random source, never from the fast RNG.
mesh::LocalIdentity radio_new_identity();
