// Starts a console port the way the node does and stops, so a test can watch, in a fresh
// process, how begin() reacts to TILVAR_SERIAL_LISTEN. Exits 0 when begin() returns.
#include <cstdio>

#include "PosixSerial.h"

int main() {
    static PosixSerial port(-1, -1);
    port.begin(115200);
    std::fflush(nullptr);
    return 0;
}
