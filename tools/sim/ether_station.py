"""A station that speaks the ether protocol (docs/ether-protocol.md) from Python, without a chip.

Tests use it to put frames on the air at exact moments and to see every frame the others send:
it reports itself as receiving on the given settings for the whole run, so the ether tells it
of every transmission (FRAME, with the payload), whatever it is doing itself.
"""

import math
import os
import socket
import struct
import threading
import time

VERSION = 4
JOIN, JOIN_ACK, HEARTBEAT, HEARTBEAT_ACK, NOT_JOINED, LEAVE = 1, 2, 3, 4, 5, 6
RADIO_STATE, TX_START, TX_ABORT = 10, 11, 12
FRAME = 20

MODE_RECEIVING = 2

# SetModulationParams bandwidth codes by kHz.
BW_CODES = {7.8: 0x00, 10.4: 0x08, 15.6: 0x01, 20.8: 0x09, 31.25: 0x02, 41.7: 0x0A,
            62.5: 0x03, 125.0: 0x04, 250.0: 0x05, 500.0: 0x06}


def mono_us():
    """CLOCK_MONOTONIC in µs, the clock the ether and the chips share on one host."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


class AirConfig:
    def __init__(self, freq_hz=869618000, bw_khz=62.5, sf=8, cr=1, sync_word=0x1424,
                 preamble=None, crc=True):
        self.freq_hz = freq_hz
        self.bw_khz = bw_khz
        self.sf = sf
        self.cr = cr  # 1..4: 4/5..4/8
        self.sync_word = sync_word
        self.preamble = preamble if preamble is not None else (32 if sf <= 8 else 16)
        self.crc = crc

    @property
    def ldro(self):
        return (1 << self.sf) / self.bw_khz >= 16.0

    def pack(self, payload_len):
        flags = (1 if self.ldro else 0) | (8 if self.crc else 0)
        return struct.pack("<IBBBBHHB", self.freq_hz, BW_CODES[self.bw_khz], self.sf, self.cr,
                           flags, self.sync_word, self.preamble, payload_len)

    def symbol_us(self):
        return (1 << self.sf) * 1000.0 / self.bw_khz

    def preamble_us(self):
        return (self.preamble + 4.25) * self.symbol_us()

    def airtime_us(self, length):
        """The SX126x time on air of an explicit-header frame (SF7 and above)."""
        de = 1 if self.ldro else 0
        bits = 8 * length - 4 * self.sf + 28 + (16 if self.crc else 0)
        symbols = 8 + max(math.ceil(bits / (4 * (self.sf - 2 * de))), 0) * (self.cr + 4)
        return int(self.preamble_us() + symbols * self.symbol_us())


class Frame:
    """A transmission of another station as the ether announced it."""

    def __init__(self, frame_id, tx_node, start_us, airtime_us, payload, received_us):
        self.frame_id = frame_id
        self.tx_node = tx_node
        self.start_us = start_us
        self.airtime_us = airtime_us
        self.end_us = start_us + airtime_us
        self.payload = payload
        self.received_us = received_us


class EtherStation:
    def __init__(self, ether_addr, node_id, cfg, tx_power_dbm=22, bind="127.0.0.1", local_port=0):
        """local_port: the station's own UDP port, from the caller's range (0: any free port)."""
        host, port = ether_addr.rsplit(":", 1)
        self.ether = (host, int(port))
        self.node_id = node_id
        self.cfg = cfg
        self.tx_power_dbm = tx_power_dbm
        self.session = struct.unpack("<Q", os.urandom(8))[0]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind, local_port))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.seq = 0
        self.frames = []  # every FRAME, in arrival order
        self._cond = threading.Condition()
        self._joined = threading.Event()
        self._stop = False
        self._send_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._join()
        self._beat = threading.Thread(target=self._heartbeat, daemon=True)
        self._beat.start()

    def _send(self, data):
        with self._send_lock:
            self.sock.sendto(data, self.ether)

    def _join(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not self._joined.is_set():
            if time.monotonic() > deadline:
                raise RuntimeError(f"station {self.node_id}: no JOIN_ACK from {self.ether}")
            self._send(struct.pack("<BBiQQ", VERSION, JOIN, self.node_id, self.session,
                                   mono_us()))
            self._joined.wait(0.2)
        self._report_state()

    def _report_state(self):
        self._send(struct.pack("<BBiQIQBb", VERSION, RADIO_STATE, self.node_id, self.session, 0,
                               mono_us(), MODE_RECEIVING, self.tx_power_dbm) + self.cfg.pack(255))

    def _heartbeat(self):
        while not self._stop:
            self._send(struct.pack("<BBiQ", VERSION, HEARTBEAT, self.node_id, self.session))
            time.sleep(0.5)

    def _read(self):
        while not self._stop:
            try:
                data = self.sock.recv(2048)
            except OSError:
                return
            now = mono_us()
            if len(data) < 2 or data[0] != VERSION:
                continue
            kind = data[1]
            if kind == JOIN_ACK:
                _, _, node, session = struct.unpack_from("<BBiQ", data)
                if node == self.node_id and session == self.session:
                    self._joined.set()
            elif kind == NOT_JOINED:
                self._joined.clear()
                threading.Thread(target=self._join, daemon=True).start()
            elif kind == FRAME:
                (frame_id, tx_node, age_us, start_mono, airtime, _rssi, _snr, _dec,
                 _spoil) = struct.unpack_from("<QiIQIhhBB", data, 2)
                off = 2 + struct.calcsize("<QiIQIhhBB") + 13
                n = data[off]
                payload = bytes(data[off + 1:off + 1 + n])
                start = start_mono if start_mono else now - age_us
                with self._cond:
                    self.frames.append(Frame(frame_id, tx_node, start, airtime, payload, now))
                    self._cond.notify_all()

    def transmit(self, payload, start_us=None):
        """Puts payload on the air, starting now (or at start_us, which must not lie ahead).
        Returns (seq, start_us, airtime_us)."""
        self.seq += 1
        now = mono_us()
        start = now if start_us is None else start_us
        airtime = self.cfg.airtime_us(len(payload))
        msg = struct.pack("<BBiQIIQIb", VERSION, TX_START, self.node_id, self.session, self.seq,
                          now - start, start, airtime, self.tx_power_dbm)
        msg += self.cfg.pack(len(payload)) + bytes([len(payload)]) + payload
        self._send(msg)
        return self.seq, start, airtime

    def abort(self, seq, end_us=None):
        """Ends transmission seq early, now or at end_us (which must not lie ahead)."""
        now = mono_us()
        end = now if end_us is None else end_us
        self._send(struct.pack("<BBiQII", VERSION, TX_ABORT, self.node_id, self.session, seq,
                               now - end))

    def wait_frame(self, predicate, after_index, timeout):
        """The first frame from index after_index on that satisfies predicate, or None once
        timeout seconds passed without one. Returns (frame, index)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = after_index
            while True:
                while i < len(self.frames):
                    if predicate(self.frames[i]):
                        return self.frames[i], i
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, i
                self._cond.wait(left)

    def close(self):
        self._stop = True
        try:
            self._send(struct.pack("<BBiQ", VERSION, LEAVE, self.node_id, self.session))
        except OSError:
            pass
        self.sock.close()
