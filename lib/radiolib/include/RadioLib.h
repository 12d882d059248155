#pragma once

// Our LoRa driver layer: the board access (HAL), the byte-level module, the SX126x command
// set and the SX1262 driver behind the chip-independent PhysicalLayer.
#include "ArduinoHal.h"
#include "LoRaTimeOnAir.h"
#include "Module.h"
#include "PhysicalLayer.h"
#include "RadioLibHal.h"
#include "RadioLibStatus.h"
#include "SX1262.h"
#include "SX126xCommands.h"
#include "SX126xDefs.h"
