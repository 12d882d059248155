/*
 * kivra.h - C interface of libkivra-sx1262, the simulated SX1262 of a Quorrel station.
 *
 * One process is one station: it joins the ether once with kivra_station_open(), then opens the
 * station's single chip with kivra_open() and talks to it exactly as a host talks to a real
 * SX1262 over SPI, with the SX1262 command set, BUSY and DIO1.
 *
 * Threading: call every kivra_* function from one thread (the node's main thread). The pin
 * callback may be called from the library's own link/timer thread, never while a kivra_* call
 * of the caller holds a library lock; it must be short and must not call back into kivra_*.
 *
 * Chip behaviour a driver meets (the chip counts every departure as a violation, see
 * kivra_test.h):
 *  - Wait for BUSY low before every transaction. Mode changes keep BUSY high for the datasheet
 *    switching times (e.g. 126 us STDBY_RC -> TX), configuration writes for 10 us, reads not at
 *    all; Calibrate(0x7F) and reset 3.5 ms. GetStatus is accepted while BUSY is high.
 *  - SetSleep only from standby. Asleep, BUSY stays high: do not wait for it. The next
 *    transaction (at least 500 us later) wakes the chip and is not executed (send GetStatus or
 *    SetStandby); BUSY then falls after 340 us (warm) or 3.5 ms (cold).
 *  - The status byte is clocked out at every non-data position. Its command-status field shows
 *    an outcome once (TX done 6, data available 2, processing error 4, execution failure 5) and
 *    is then cleared; an unknown opcode shows 4 in the rest of its own transaction already.
 *  - Transmission starts when BUSY falls after SetTx; TxDone follows one time on air later.
 *
 * Virtual time: when the ether runs simulated time (ether --clock virtual), kivra_station_open()
 * installs the station as the process's clock (lib/clock, tilvar::clock()). From then on the
 * chip's timers, the node's millis()/delay()/idle and its pin waits all run on simulated time,
 * which moves only while the calling thread waits through that clock. That thread takes the
 * ether's grants itself while it waits, so the pin callback then runs on it (inside its waits
 * and its kivra_* calls), never concurrently with it. In real time nothing of this applies.
 *
 * Environment: KIVRA_TCXO=0 simulates a board without TCXO (SetDIO3AsTcxoCtrl then fails);
 * KIVRA_REALTIME=1 runs the library's thread at the lowest real-time priority, where permitted,
 * so that timed events are not delayed by load (by default it keeps normal priority);
 * KIVRA_COUNTERS=FILE keeps the chip's counters (every announced frame's fate, the time back
 * to receive after each transmission) in FILE as one line of JSON, rewritten while they change.
 */
#ifndef KIVRA_H
#define KIVRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one simulated chip. */
typedef struct kivra_chip *kivra_t;

/* Pin codes of the chip outputs, for kivra_pin() and the pin callback. */
#define KIVRA_PIN_DIO1 1
#define KIVRA_PIN_BUSY 2

/* Called whenever DIO1 (pin 1) or BUSY (pin 2) changes level; level is 0 or 1.
 * ctx is the pointer given to kivra_open(). May run on a library thread. The end of a command's
 * plain busy time (one that starts nothing) is reported at the latest 0.5 ms late until the
 * caller reads BUSY with kivra_pin(); a caller that reads it first, high, gets the fall on time,
 * and a later kivra_* call reports it at once. */
typedef void (*kivra_pin_cb)(void *ctx, int pin, int level);

/* Joins the ether as station node_id. bind_addr is the local IPv4 address ("127.0.0.1") or
 * "HOST:PORT" (port 0 or absent = any); ether_addr is "HOST:PORT" of the ether daemon.
 * Returns 0 once the ether has acknowledged the join. Returns non-zero at once for a NULL,
 * empty or malformed address, and within about 2 s when no ether answers. After a successful
 * open the station keeps its membership alive by itself (heartbeats, re-join after an ether
 * restart). Calling it again after success returns 0 without doing anything. */
int kivra_station_open(int node_id, const char *bind_addr, const char *ether_addr);

/* Opens the station's chip. slot must be 0; cb may be NULL. Returns NULL for another slot or
 * before kivra_station_open() succeeded. The chip starts as after power-on reset
 * (STDBY_RC, BUSY low once the power-on sequence is over). Opening slot 0 again returns the
 * same handle and replaces the callback. */
kivra_t kivra_open(int slot, kivra_pin_cb cb, void *ctx);

/* Current level (0/1) of a chip output: KIVRA_PIN_DIO1 or KIVRA_PIN_BUSY; -1 for another
 * code or a NULL handle. */
int kivra_pin(kivra_t chip, int pin);

/* One complete SPI transaction (NSS low, len bytes, NSS high). out may be NULL (zeros are
 * sent); in may be NULL (reply discarded) and may equal out. */
void kivra_transfer(kivra_t chip, const uint8_t *out, size_t len, uint8_t *in);

/* Pulse on NRESET: the chip restarts as after power-on. */
void kivra_reset(kivra_t chip);

#ifdef __cplusplus
}
#endif

#endif /* KIVRA_H */
