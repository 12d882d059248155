// The C interface of libkivra-sx1262 over kivra::Station. One station per process, opened by
// kivra_station_open(); its chip is slot 0. The station is deliberately never destroyed: its
// thread may call into the node's pin callback until the process ends, so an exit handler only
// stops the thread and says goodbye to the ether.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <clock/Clock.h>

#include "kivra.h"
#include "kivra/Station.h"
#include "kivra_test.h"

// Gives each entry point an unmangled C name and keeps it in the library's symbol table even when
// the build hides symbols by default.
#define KIVRA_EXPORT extern "C" __attribute__((visibility("default")))

// What a kivra_t points to. A handle from kivra_test_open_detached() owns its station and is freed
// by kivra_test_close(); g_chip only borrows g_station.
struct kivra_chip {
    kivra::Station *station;
};

namespace {

// Null until kivra_station_open() succeeds, then set for the rest of the process. It doubles as
// the "already open" flag.
kivra::Station *g_station = nullptr;
kivra_chip g_chip{nullptr};

void stopStation() {
    if (g_station != nullptr) g_station->shutdown();
}

kivra::Sx1262Model::Options optionsFromEnvironment() {
    kivra::Sx1262Model::Options options;
    // KIVRA_TCXO=0 simulates a board whose SX1262 runs from a crystal instead of a TCXO.
    const char *tcxo = std::getenv("KIVRA_TCXO");
    // Only the exact text "0" counts; an unset variable, "00" or "false" leaves the default of
    // has_tcxo alone.
    if (tcxo != nullptr && std::strcmp(tcxo, "0") == 0) options.has_tcxo = false;
    return options;
}

// Joins the lines, each ended by a newline, and cuts the copy to fit with its NUL. The result is
// the full length without the NUL, as with snprintf, so a caller can ask with a null buffer first.
// The lines "ab" and "c" make 5 characters: with capacity 4 the buffer gets "ab", a newline and
// NUL, and 5 is returned.
size_t copyLines(const std::deque<std::string> &lines, char *buf, size_t capacity) {
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    if (buf != nullptr && capacity > 0) {
        const size_t n = std::min(text.size(), capacity - 1);
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

}  // namespace

KIVRA_EXPORT int kivra_station_open(int node_id, const char *bind_addr, const char *ether_addr) {
    // A second call succeeds without looking at its arguments; the station keeps the node id and
    // addresses of the first.
    if (g_station != nullptr) return 0;
    if (bind_addr == nullptr || ether_addr == nullptr || *ether_addr == '\0') return -1;
    std::string error;
    std::unique_ptr<kivra::Station> st =
        kivra::Station::open(node_id, *bind_addr != '\0' ? bind_addr : "127.0.0.1", ether_addr,
                             &error, optionsFromEnvironment());
    if (!st) return -1;
    // Ownership leaves the unique_ptr here, otherwise the station would be destroyed on return
    // while g_station and g_chip still point to it.
    g_station = st.release();
    g_chip.station = g_station;
    // From here on the process reads and waits on simulated time: the node's time calls, its
    // idle routine and pin waits all go through the installed clock.
    if (g_station->virtualTime()) tilvar::installClock(&g_station->clock());
    // Reached only after a successful open, and so at most once by repeated calls, since the check
    // at the top returns early from then on.
    std::atexit(stopStation);
    return 0;
}

// Needs kivra_station_open() first. Opening slot 0 again returns the same handle and hands the new
// callback to the same station.
KIVRA_EXPORT kivra_t kivra_open(int slot, kivra_pin_cb cb, void *ctx) {
    if (slot != 0 || g_station == nullptr) return nullptr;
    g_station->setPinCallback(cb, ctx);
    return &g_chip;
}

KIVRA_EXPORT int kivra_pin(kivra_t chip, int pin) {
    if (chip == nullptr || chip->station == nullptr) return -1;
    return chip->station->pin(pin);
}

KIVRA_EXPORT void kivra_transfer(kivra_t chip, const uint8_t *out, size_t len, uint8_t *in) {
    if (chip == nullptr || chip->station == nullptr) {
        // Without a station the input is filled with zeros, so the caller never reads
        // uninitialised bytes.
        if (in != nullptr && len > 0) std::memset(in, 0, len);
        return;
    }
    chip->station->transfer(out, len, in);
}

KIVRA_EXPORT void kivra_reset(kivra_t chip) {
    if (chip != nullptr && chip->station != nullptr) chip->station->reset();
}

// Each call makes a separate station and handle, independent of g_station, which the caller must
// give back to kivra_test_close().
KIVRA_EXPORT kivra_t kivra_test_open_detached(kivra_pin_cb cb, void *ctx) {
    std::unique_ptr<kivra::Station> st = kivra::Station::detached(optionsFromEnvironment());
    if (!st) return nullptr;
    st->setPinCallback(cb, ctx);
    return new kivra_chip{st.release()};
}

KIVRA_EXPORT void kivra_test_close(kivra_t chip) {
    // g_chip has static storage and its station must outlive every caller, so neither may be
    // deleted here.
    if (chip == nullptr || chip == &g_chip) return;
    delete chip->station;
    delete chip;
}

KIVRA_EXPORT unsigned kivra_violations(kivra_t chip) {
    if (chip == nullptr || chip->station == nullptr) return 0;
    return chip->station->withModel([](kivra::Sx1262Model &m) { return m.violationCount(); });
}

KIVRA_EXPORT size_t kivra_violation_text(kivra_t chip, char *buf, size_t capacity) {
    if (chip == nullptr || chip->station == nullptr) return 0;
    // The copy is made inside the callback, while the model is at hand, so no reference to its
    // list gets out.
    return chip->station->withModel(
        [&](kivra::Sx1262Model &m) { return copyLines(m.violations(), buf, capacity); });
}

KIVRA_EXPORT size_t kivra_warning_text(kivra_t chip, char *buf, size_t capacity) {
    if (chip == nullptr || chip->station == nullptr) return 0;
    return chip->station->withModel(
        [&](kivra::Sx1262Model &m) { return copyLines(m.warnings(), buf, capacity); });
}

KIVRA_EXPORT void kivra_clear_violations(kivra_t chip) {
    if (chip == nullptr || chip->station == nullptr) return;
    chip->station->withModel([](kivra::Sx1262Model &m) {
        m.clearViolations();
        return 0;
    });
}

KIVRA_EXPORT int kivra_at_rest(kivra_t chip) {
    if (chip == nullptr || chip->station == nullptr) return 0;
    return chip->station->withModel([](kivra::Sx1262Model &m) { return m.atRest() ? 1 : 0; });
}

KIVRA_EXPORT unsigned kivra_irq_status(kivra_t chip) {
    if (chip == nullptr || chip->station == nullptr) return 0;
    // The braces refuse a narrowing conversion at compile time, so the status cannot lose bits on
    // its way out.
    return chip->station->withModel([](kivra::Sx1262Model &m) { return unsigned{m.irqStatus()}; });
}

KIVRA_EXPORT size_t kivra_counter_text(kivra_t chip, char *buf, size_t capacity) {
    if (chip == nullptr || chip->station == nullptr) return 0;
    if (buf != nullptr && capacity > 0) return chip->station->counterText(buf, capacity);
    // With no usable buffer the text goes to a scratch array, so the caller still learns the
    // length.
    char scratch[kivra::ChipCounters::kJsonMax];
    return chip->station->counterText(scratch, sizeof scratch);
}
