#pragma once

#include <RadioLib.h>

// Resets the receiver's gain control by a warm sleep, a full calibration and an image
// calibration, then restores the RF switch and the gain mode. Leaves the chip in standby;
// the caller re-arms reception.
void sx126xResetAGC(SX1262 &radio, bool boosted);
