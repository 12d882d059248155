/*
 * Initialises libsodium once per process and aborts on failure.
 */
#include "crypto/SodiumInit.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace crypto {

void ensureSodium() {
    // Concurrent first callers block here until the lambda returns.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("crypto: libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace crypto
