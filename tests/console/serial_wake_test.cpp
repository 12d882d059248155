// The console port with the real idle wait: input ends the main loop's idle at once.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "PosixSerial.h"
#include "idle.h"

using namespace std::chrono_literals;

TEST(SerialWake, InputEndsALongIdle) {
    ::unsetenv("TILVAR_SERIAL_LISTEN");
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    // Its reader thread is never joined, so the port is never destroyed.
    static PosixSerial *port = new PosixSerial(in[0], -1);
    port->begin(115200);
    std::thread typist([&] {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(::write(in[1], "v", 1), 1);
    });
    auto start = std::chrono::steady_clock::now();
    velk_idle(5000);
    auto waited = std::chrono::steady_clock::now() - start;
    typist.join();
    // Woken by the input, not before it...
    EXPECT_GE(waited, 90ms);
    // ...and far below the 5 s the idle would otherwise last, with room for a loaded machine.
    EXPECT_LT(waited, 2500ms);
    EXPECT_EQ(port->read(), 'v');
    ::close(in[1]);
}
