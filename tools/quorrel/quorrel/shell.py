"""`quorrel shell`: one command line over a running mesh.

The prompt of `quorrel up` runs commands in its own process; `quorrel shell` attaches to a
running `up` through the socket `shell.sock` in its run directory and sends it each line. Both
keep a history (~/.quorrel_history) and complete commands, node numbers and client names.
"""

import cmd
import json
import os
import socket
import sys

from quorrel import commands
from quorrel.commands import Result

HISTORY = os.path.expanduser("~/.quorrel_history")
SOCKET_NAME = "shell.sock"


def take_json_flag(line):
    """A line may carry --json first or last: (line without it, whether it was there)."""
    words = line.strip().split(" ")
    if words and words[0] == "--json":
        return " ".join(words[1:]), True
    if words and words[-1] == "--json":
        return " ".join(words[:-1]), True
    return line, False


def render(result, as_json, out):
    if as_json:
        out.write(json.dumps(result.as_json()) + "\n")
    elif result.ok:
        if result.text:
            out.write(result.text + "\n")
    else:
        out.write("error: " + result.text + "\n")
    out.flush()


class Prompt(cmd.Cmd):
    """The interactive loop over an `execute(line) -> Result` function."""

    def __init__(self, execute, as_json=False, sim=None, stdin=None, stdout=None):
        super().__init__(stdin=stdin, stdout=stdout)
        self.execute = execute
        self.as_json = as_json
        self.sim = sim
        self.failures = 0
        interactive = (stdin or sys.stdin).isatty()
        self.use_rawinput = interactive
        self.prompt = "quorrel> " if interactive else ""
        self._readline = None
        if interactive:
            try:
                import readline
                self._readline = readline
                readline.set_completer_delims(" \t")
                try:
                    readline.read_history_file(HISTORY)
                except OSError:
                    pass
            except ImportError:
                pass

    def save_history(self):
        if self._readline:
            try:
                self._readline.set_history_length(1000)
                self._readline.write_history_file(HISTORY)
            except OSError:
                pass

    def run_line(self, line):
        line, json_here = take_json_flag(line)
        result = self.execute(line)
        if not result.ok:
            self.failures += 1
        render(result, self.as_json or json_here, self.stdout)
        return result

    def onecmd(self, line):
        stripped = line.strip()
        if stripped in ("quit", "exit", "EOF"):
            return True
        if not stripped or stripped.startswith("#"):
            return False
        self.run_line(stripped)
        return False

    def emptyline(self):
        return False

    def completenames(self, text, *ignored):
        return commands.completions(self.sim, [], text)

    def completedefault(self, text, line, begidx, endidx):
        words = line[:begidx].split()
        return commands.completions(self.sim, words, text)

    def complete(self, text, state):
        # Every word goes through completedefault, the first through completenames.
        if state == 0:
            import readline
            line = readline.get_line_buffer()
            begidx = readline.get_begidx()
            if begidx == 0 or not line[:begidx].strip():
                self.completion_matches = self.completenames(text)
            else:
                self.completion_matches = self.completedefault(text, line, begidx,
                                                               readline.get_endidx())
        try:
            return self.completion_matches[state] + " "
        except IndexError:
            return None

    def loop(self):
        try:
            self.cmdloop()
        finally:
            self.save_history()


# --- the socket between `up` and `shell` ----------------------------------------------------

def serve(sock_path, execute, stop_event):
    """Serves shell lines on a Unix socket until stop_event is set (runs on its own thread)."""
    import threading
    try:
        os.unlink(sock_path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(sock_path)
    os.chmod(sock_path, 0o600)
    server.listen(4)
    server.settimeout(None)

    def one(conn):
        with conn, conn.makefile("rwb") as f:
            for raw in f:
                try:
                    line = json.loads(raw)["line"]
                except (ValueError, KeyError, TypeError):
                    continue
                r = execute(line)
                f.write(json.dumps({"ok": r.ok, "data": r.data, "text": r.text}).encode()
                        + b"\n")
                f.flush()

    def accept():
        while not stop_event.is_set():
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return server


class Remote:
    """Sends lines to a running `quorrel up`."""

    def __init__(self, sock_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(sock_path)
        self.file = self.sock.makefile("rwb")

    def execute(self, line):
        self.file.write(json.dumps({"line": line}).encode() + b"\n")
        self.file.flush()
        raw = self.file.readline()
        if not raw:
            return Result(False, {"error": "the simulation has ended"}, "the simulation has ended")
        a = json.loads(raw)
        return Result(a["ok"], a["data"], a["text"])


def add_parser(subparsers):
    p = subparsers.add_parser(
        "shell", help="attach a command line to a running `quorrel up`",
        description="Attach to a running `quorrel up` and send it commands (type help).")
    p.add_argument("--run-dir", default=os.path.join("run", "latest"),
                   help="the run directory of the `quorrel up` (default run/latest)")
    p.add_argument("-c", "--command", action="append", default=[], metavar="LINE",
                   help="run LINE and exit (repeatable); status 1 when any fails")
    p.add_argument("--json", action="store_true", help="print every result as one JSON line")
    p.set_defaults(func=main)


def main(args):
    path = os.path.join(args.run_dir, SOCKET_NAME)
    try:
        remote = Remote(path)
    except OSError as e:
        sys.stderr.write(f"quorrel shell: no running simulation at {args.run_dir} "
                         f"({e.strerror})\n")
        return 1
    if args.command:
        failed = 0
        for line in args.command:
            line, json_here = take_json_flag(line)
            r = remote.execute(line)
            failed += not r.ok
            render(r, args.json or json_here, sys.stdout)
        return 1 if failed else 0
    prompt = Prompt(remote.execute, as_json=args.json)
    try:
        prompt.loop()
    except KeyboardInterrupt:
        sys.stdout.write("\n")
    return 0
