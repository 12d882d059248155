/*
 * kivra_test.h - test hooks of libkivra-sx1262, for driver tests that want the chip to police
 * them. Not part of the interface a node relies on.
 *
 * A driver test typically opens a detached chip (no ether needed), runs the driver against it
 * through kivra_transfer()/kivra_pin()/kivra_reset(), and ends with
 *     kivra_at_rest(chip) && kivra_violations(chip) == 0
 * printing kivra_violation_text() when that fails.
 */
#ifndef KIVRA_TEST_H
#define KIVRA_TEST_H

#include "kivra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A chip without a station: frames it transmits go nowhere, it hears nothing, its timers (BUSY,
 * TxDone, RX timeout) run in real time. Close it with kivra_test_close(). */
kivra_t kivra_test_open_detached(kivra_pin_cb cb, void *ctx);
void kivra_test_close(kivra_t chip);

/* Commands a real chip would reject, or that arrived while BUSY was high, since open/clear. */
unsigned kivra_violations(kivra_t chip);
/* The notes of those violations, one a line, NUL-terminated in buf; returns the full length. */
size_t kivra_violation_text(kivra_t chip, char *buf, size_t capacity);
/* Advisory notes (datasheet workarounds not applied, and the like), same format. */
size_t kivra_warning_text(kivra_t chip, char *buf, size_t capacity);
void kivra_clear_violations(kivra_t chip);
/* 1 when the chip is in standby (RC or XOSC) with no operation pending, or asleep; 0 otherwise. */
int kivra_at_rest(kivra_t chip);
/* Current IRQ status word. */
unsigned kivra_irq_status(kivra_t chip);
/* The chip's counters as one line of JSON (signals announced, locks and why refused, RxDone,
 * drops and why, TxDone and the time back to receive), NUL-terminated in buf; returns the full
 * length. The same figures go to the file named by KIVRA_COUNTERS, kept current while the
 * station runs. */
size_t kivra_counter_text(kivra_t chip, char *buf, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* KIVRA_TEST_H */
