"""The ether's control interface (docs/ether-control.md): JSON requests, one per line."""

import json
import threading

from quorrel.console import connect_from


class ControlError(Exception):
    pass


class Control:
    def __init__(self, host, port, ports):
        self.host, self.port, self._ports = host, port, ports
        self._sock = None
        self._file = None
        self._lock = threading.Lock()
        self._next_id = 1
        self._commands = None

    def connect(self):
        self._sock = connect_from(self.host, self.port, self._ports.spare(), 5.0)
        self._sock.settimeout(None)
        self._file = self._sock.makefile("rwb")

    def close(self):
        with self._lock:
            if self._sock:
                self._file.close()
                self._sock.close()
                self._sock = None

    def request(self, cmd, **fields):
        """Returns the answer's fields; raises ControlError with the ether's reason."""
        with self._lock:
            if self._sock is None:
                raise ControlError("the ether's control interface is not connected")
            req = {"cmd": cmd, "id": self._next_id, **fields}
            self._next_id += 1
            try:
                self._file.write(json.dumps(req).encode() + b"\n")
                self._file.flush()
                line = self._file.readline()
            except OSError as e:
                raise ControlError(f"ether control: {e}") from None
            if not line:
                raise ControlError("the ether closed its control connection")
            answer = json.loads(line)
        if not answer.get("ok"):
            raise ControlError(answer.get("error", "refused"))
        answer.pop("ok", None)
        answer.pop("id", None)
        return answer

    def commands(self):
        if self._commands is None:
            self._commands = {c["name"] for c in self.request("help")["commands"]}
        return self._commands
