"""A node's console over TCP, spoken in framed RPC: a command goes out as the marker, an id, a
big-endian length and the text; its reply comes back in a frame with the same id. Other
console output (echo, log lines) is skipped."""

import errno
import socket
import threading
import time

MAGIC = b"\xf5\x53\x47\x01"


def take_frame(buf):
    """The first whole console frame in buf, as (frame id, payload), and what is left of buf;
    (None, what to keep) when no whole frame is there yet."""
    i = buf.find(MAGIC)
    if i < 0:
        return None, buf[-3:]  # a marker may be starting
    if len(buf) < i + 7:
        return None, buf
    n = int.from_bytes(buf[i + 5:i + 7], "big")
    if len(buf) < i + 7 + n:
        return None, buf
    return (buf[i + 4], buf[i + 7:i + 7 + n]), buf[i + 7 + n:]


class ConsoleError(Exception):
    pass


def connect_from(host, port, local_port, timeout):
    """A TCP connection from a given local port (so that the run's sockets stay in its range)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", local_port))
        s.settimeout(timeout)
        s.connect((host, port))
    except BaseException:
        s.close()
        raise
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Console:
    """One connection to a node's framed console. Thread-safe: one command at a time."""

    def __init__(self, host, port, ports, label):
        self.host, self.port, self._ports, self.label = host, port, ports, label
        self.sock = None
        self._buf = b""
        self._next_id = 1
        self._lock = threading.Lock()

    def connect(self, alive, deadline):
        """Connects, retrying while the node starts (alive() false: it died)."""
        delay = 0.01
        while True:
            if not alive():
                raise ConsoleError(f"{self.label} exited before its console opened")
            try:
                self.sock = connect_from(self.host, self.port, self._ports.spare(), 2.0)
                self._buf = b""
                return
            except OSError as e:
                if e.errno not in (errno.ECONNREFUSED, errno.EADDRINUSE, errno.EADDRNOTAVAIL,
                                   errno.ETIMEDOUT, None):
                    raise ConsoleError(f"{self.label}: console {self.host}:{self.port}: {e}")
            if time.monotonic() > deadline:
                raise ConsoleError(f"{self.label}: console {self.host}:{self.port} did not open")
            # The node is still starting; back off a little each time.
            time.sleep(delay)
            delay = min(delay * 2, 0.2)

    def close(self):
        with self._lock:
            if self.sock:
                self.sock.close()
                self.sock = None

    def cmd(self, text, timeout=10.0, stuck=None, patience=5.0):
        """Runs one command line and returns its reply text. `stuck` (virtual time, paused
        ether): called when no reply came within `patience` host seconds, to move time on; a
        node replies at the paused moment when it idles, but one inside a timed wait needs
        time to pass first."""
        with self._lock:
            if self.sock is None:
                raise ConsoleError(f"{self.label}: not connected")
            req_id = self._next_id
            self._next_id = self._next_id % 255 + 1
            body = text.encode()
            try:
                self.sock.sendall(MAGIC + bytes([req_id]) + len(body).to_bytes(2, "big") + body)
            except OSError as e:
                raise ConsoleError(f"{self.label}: console: {e.strerror}") from None
            deadline = time.monotonic() + timeout
            nudge = time.monotonic() + patience
            while True:
                frame = self._take_frame()
                if frame is not None:
                    if frame[0] == req_id:
                        return frame[1].decode(errors="replace")
                    continue
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ConsoleError(f"{self.label}: no reply to {text!r}")
                if stuck is not None:
                    if time.monotonic() >= nudge:
                        stuck()
                        nudge = time.monotonic() + 0.05
                    left = max(0.001, min(left, nudge - time.monotonic()))
                self.sock.settimeout(left)
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    continue
                except OSError as e:
                    raise ConsoleError(f"{self.label}: console: {e.strerror}") from None
                if not chunk:
                    raise ConsoleError(f"{self.label}: console closed")
                self._buf += chunk

    def _take_frame(self):
        frame, self._buf = take_frame(self._buf)
        return frame
