/*
 * Implements the kivra C functions on one global object, which supplies their answers and records
 * transfers and resets.
 */
#include "FakeKivra.h"

FakeKivra fake_kivra;

namespace {
// Only its address is used, as a non-null handle.
int chip_token;
}

extern "C" {

int kivra_station_open(int, const char *, const char *) {
    return fake_kivra.station_result;
}

kivra_t kivra_open(int slot, kivra_pin_cb cb, void *ctx) {
    if (!fake_kivra.chip_opens || slot != 0) return nullptr;
    fake_kivra.callback = cb;
    fake_kivra.callback_ctx = ctx;
    return reinterpret_cast<kivra_t>(&chip_token);
}

int kivra_pin(kivra_t, int pin) {
    if (pin == KIVRA_PIN_DIO1) return fake_kivra.dio1_level;
    if (pin == KIVRA_PIN_BUSY) return fake_kivra.busy_level;
    return -1;
}

void kivra_transfer(kivra_t, const uint8_t *out, size_t len, uint8_t *in) {
    fake_kivra.transfers.emplace_back(out, out + len);
    for (size_t i = 0; i < len; i++) {
        // The reply repeats over the transfer; an empty one gives zeros and avoids a modulo by
        // zero.
        in[i] = fake_kivra.reply.empty() ? 0 : fake_kivra.reply[i % fake_kivra.reply.size()];
    }
}

void kivra_reset(kivra_t) {
    fake_kivra.resets++;
}

}  // extern "C"
