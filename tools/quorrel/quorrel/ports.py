"""Ports of a run: every socket the run opens takes its port from one range.

Fixed ports (the ether's, its control's, each node's console and station) are handed out once;
the controller's own connections take theirs from what is left, round the pool, so that a port
still in TIME_WAIT after a reconnect is not needed again at once.
"""

import re
import socket


class PortError(Exception):
    pass


# Linux hands out ephemeral ports from here up by default; a range of ours stays below.
EPHEMERAL_FIRST = 32768
DEFAULT_FIRST = 30000  # above the test suite's ranges (cmake/TilvarTargets.cmake)


def parse_range(text):
    m = re.fullmatch(r"(\d{1,5})-(\d{1,5})", text or "")
    if not m:
        raise PortError(f"bad port range {text!r} (expected FIRST-LAST, e.g. 21000-21199)")
    first, last = int(m.group(1)), int(m.group(2))
    if not 1024 <= first <= last <= 65535:
        raise PortError(f"bad port range {text!r}: FIRST <= LAST, both 1024..65535")
    return first, last


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
            return lo, hi
    except (OSError, ValueError):
        return EPHEMERAL_FIRST, 60999


def overlaps_ephemeral(first, last):
    lo, hi = ephemeral_range()
    return first <= hi and last >= lo


def _free(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def default_range(size):
    """A block of `size` ports below the ephemeral range whose ports are free now (for
    interactive use; tests give --ports)."""
    lo, _ = ephemeral_range()
    first = DEFAULT_FIRST
    while first + size - 1 < min(lo, 65536):
        block = range(first, first + size)
        if all(_free(p, socket.SOCK_STREAM) and _free(p, socket.SOCK_DGRAM) for p in block):
            return first, first + size - 1
        first += size
    raise PortError("no free block of ports below the ephemeral range; give --ports")


class PortPool:
    def __init__(self, first, last):
        self.first, self.last = first, last
        self._next = first
        self._spare = []
        self._turn = 0

    def take(self, what):
        if self._next > self.last:
            raise PortError(f"--ports {self.first}-{self.last} is too small "
                            f"(no port left for {what})")
        p = self._next
        self._next += 1
        return p

    def reserve_spares(self, minimum):
        """Everything not handed out becomes the pool of the controller's own connections."""
        self._spare = list(range(self._next, self.last + 1))
        self._next = self.last + 1
        if len(self._spare) < minimum:
            raise PortError(f"--ports {self.first}-{self.last} is too small: this world needs "
                            f"{minimum - len(self._spare)} more ports")

    def take_spare(self, what, keep):
        """A port of the controller's pool for good (a node added while the run goes on), as
        long as `keep` stay for the controller's connections."""
        if len(self._spare) <= keep:
            raise PortError(f"--ports {self.first}-{self.last} has no port left for {what}")
        return self._spare.pop()

    def spare(self):
        p = self._spare[self._turn % len(self._spare)]
        self._turn += 1
        return p

    def spares(self):
        return len(self._spare)
