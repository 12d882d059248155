#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_ether_datagram: short sessions of stations talking to the
ether (joins, radio states, overlapping and aborted transmissions, leaves), each datagram framed
as [u16 length][u16 microseconds later] as the target reads its input."""
import os
import struct

V = 4


def cfg(freq=869618000, bw=0x03, sf=8, cr=1, flags=0x08, sync=0x1424, pre=16, plen=255):
    return struct.pack("<IBBBBHHB", freq, bw, sf, cr, flags, sync, pre, plen)


def join(node, session):
    return struct.pack("<BBiQQ", V, 1, node, session, 0)


def state(node, session, mode=2, power=22, age=0, mono=0, **kw):
    return struct.pack("<BBiQIQBb", V, 10, node, session, age, mono, mode, power) + cfg(**kw)


def tx(node, session, seq, age=100, power=22, payload=b"\x01\x02\x03\x04", **kw):
    return (struct.pack("<BBiQIIQIb", V, 11, node, session, seq, age, 0, 0, power) + cfg(**kw) +
            bytes([len(payload)]) + payload)


def abort(node, session, seq, age=50):
    return struct.pack("<BBiQII", V, 12, node, session, seq, age)


def leave(node, session):
    return struct.pack("<BBiQ", V, 6, node, session)


def heartbeat(node, session):
    return struct.pack("<BBiQ", V, 3, node, session)


def stats():
    return struct.pack("<BBI", V, 30, 7)


def session(*steps):
    out = b""
    for dt, d in steps:
        out += struct.pack("<HH", len(d), dt) + d
    return out


seeds = {
    "two_stations": session((0, join(1, 11)), (10, state(1, 11)), (10, join(2, 22)),
                            (10, state(2, 22)), (100, tx(1, 11, 1)), (60000, heartbeat(2, 22)),
                            (60000, heartbeat(1, 11)), (60000, stats())),
    "collision": session((0, join(1, 11)), (0, join(2, 22)), (0, join(3, 33)),
                         (0, state(1, 11)), (0, state(2, 22)), (0, state(3, 33)),
                         (10, tx(1, 11, 1)), (3000, tx(2, 22, 1, payload=b"\xaa" * 40)),
                         (65000, tx(3, 33, 1, sf=9)), (65000, leave(3, 33))),
    "aborted": session((0, join(5, 55)), (0, join(6, 66)), (0, state(6, 66)),
                       (10, tx(5, 55, 9, payload=bytes(range(60)))), (20000, abort(5, 55, 9)),
                       (100, tx(5, 55, 10, bw=0x06, sf=12))),
    "other_settings": session((0, join(1, 1)), (0, join(2, 2)),
                              (0, state(2, 2, sync=0x3444)), (0, state(1, 1, mode=1)),
                              (10, tx(1, 1, 1, flags=0x0E, pre=12)),
                              (10, tx(2, 2, 1, bw=0x04, sf=7, cr=4))),
    "rejoin": session((0, join(1, 1)), (0, join(1, 2)), (0, state(1, 1)), (0, state(1, 2)),
                      (0, tx(1, 1, 1)), (0, tx(1, 2, 1))),
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
