"""The clock a run's controller waits on: the host's, or the ether's simulated time.

On the host clock a wait is a sleep. In virtual time the controller holds the ether paused
between its own actions: a wait runs the mesh that many simulated seconds and pauses again, so
what the controller does happens at exact simulated moments, however fast the host is.
"""

import time

# Host seconds a control request waiting for the ether to reach a moment is polled at.
POLL_S = 0.005
# Host seconds to wait for a console reply at the paused moment before deciding that the node
# is inside a timed wait (a delay, a transmission) that needs time to move. An idle node
# answers at once; the bound is long so that a slow host is not mistaken for a timed wait
# (moving time then would make the run depend on the host's speed).
PAUSED_PATIENCE_S = 5.0
# Simulated seconds a station program (meshcli) is run for between two looks at it.
DRIVE_STEP_S = 1.0


class ClockError(Exception):
    pass


class RealClock:
    virtual = False
    held = False

    def __init__(self):
        self._t0 = time.monotonic()

    def start(self):
        self._t0 = time.monotonic()

    def now(self):
        """Seconds since the run started."""
        return time.monotonic() - self._t0

    def sleep(self, seconds):
        if seconds > 0:
            time.sleep(seconds)


class VirtualClock:
    """Simulated time through the ether's control interface (docs/ether-control.md)."""

    virtual = True

    def __init__(self, control, alive=lambda: True, timeout=600.0):
        self.control = control
        self.alive = alive           # false once the ether has ended
        self.timeout = timeout       # host seconds one wait may take at most
        self.held = False            # the controller keeps time paused between its actions

    def start(self):
        pass

    def state(self):
        return self.control.request("time")

    def now(self):
        return self.state()["now_s"]

    def pause(self):
        self.control.request("pause")
        self.held = True

    def release(self):
        """Time runs on by itself (at the ether's speed)."""
        self.held = False
        self.control.request("resume")

    def _wait_paused(self, what):
        deadline = time.monotonic() + self.timeout
        while True:
            state = self.state()
            if state["paused"]:
                return state["now_s"]
            if not self.alive():
                raise ClockError(f"the ether ended before {what}")
            if time.monotonic() > deadline:
                raise ClockError(f"simulated time did not reach {what} (at {state['now_s']} s)")
            time.sleep(POLL_S)

    def until(self, t_s):
        """Runs the mesh until simulated second t_s and pauses there."""
        t_s = round(t_s, 6)
        if t_s <= self.now():
            return self.now()
        self.control.request("until", t_s=t_s)
        return self._wait_paused(f"{t_s:g} s")

    def sleep(self, seconds):
        if seconds > 0:
            self.until(self.now() + seconds)

    def step(self):
        """Moves to the next pending event, handles it, and pauses."""
        self.control.request("step")
        return self._wait_paused("the next event")

    def drive(self, proc, station, joined, timeout=None):
        """Lets a station program run to its end in simulated time. Time stays put until its
        station has joined, so it starts at the paused moment whatever the host's speed; then
        the mesh runs in steps while the station is joined. A station that has left holds time
        no longer, so once a step ends without it the program is done with simulated time."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while proc.poll() is None and not joined(station):
            if time.monotonic() > deadline:
                raise ClockError(f"station {station} did not join")
            time.sleep(POLL_S)
        while proc.poll() is None and joined(station):
            if time.monotonic() > deadline:
                raise ClockError(f"station {station} did not end in time")
            self.sleep(DRIVE_STEP_S)
