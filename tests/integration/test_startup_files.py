"""Start-up of a real repeater process: what it leaves in its root and what its log says."""

import os
import subprocess
import time

from quorrel import testing as sim
from quorrel.testing import SimTestCase


def wait_for_text(path, text, proc, timeout=30.0):
    """The file's content once it holds text; fails the wait after timeout (a hang)."""
    deadline = time.monotonic() + timeout
    while True:
        with open(path, "rb") as f:
            content = f.read().decode(errors="replace")
        if text in content:
            return content
        if time.monotonic() > deadline:
            raise AssertionError(f"{text!r} never reached {path}; it holds:\n{content}")
        time.sleep(0.05)


class StartupFilesTest(SimTestCase):
    # Start-up and its failures, before the node takes part in the mesh: on the host clock.
    clock = "real"

    def setUp(self):
        super().setUp()
        self.ether = self.start_ether()

    def test_a_radio_failure_reaches_a_redirected_output_before_the_node_halts(self):
        root = os.path.join(self.run_dir, "root")
        out_path = os.path.join(self.run_dir, "out.txt")
        env = dict(os.environ, QUORREL_ETHER=self.ether.addr, QUORREL_NODE_ID="7",
                   KIVRA_PIN_BUSY="9")  # the driver waits on a pin nobody drives
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([os.path.join(sim.build_dir(), "bin", "repeater"),
                                     "--fsdir", root], stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, env=env)
        try:
            content = wait_for_text(out_path, "ERROR: radio init failed:", proc)
            # It halted: the process lives on, but never got as far as an identity.
            self.assertIsNone(proc.poll())
            self.assertNotIn("Repeater ID:", content)
        finally:
            sim.stop_process(proc)

    def test_a_damaged_identity_is_moved_aside_and_replaced(self):
        for name, content in (("zeros", bytes(96)), ("random", os.urandom(96))):
            with self.subTest(name):
                node_id = 20 + len(self._procs)
                ident = os.path.join(self.run_dir, f"node{node_id}", "identity")
                os.makedirs(ident)
                with open(os.path.join(ident, "_main.id"), "wb") as f:
                    f.write(content)
                node = self.start_node(node_id, self.ether)
                key = node.cmd("get public.key")[2:]
                self.assertEqual(len(key), 64)
                with open(os.path.join(ident, "_main.id"), "rb") as f:
                    new = f.read()
                self.assertEqual(new[:32].hex().upper(), key)
                self.assertNotEqual(new, content)
                with open(os.path.join(ident, "_main.damaged"), "rb") as f:
                    self.assertEqual(f.read(), content)
                log = self.log_of(node)
                self.assertIn("/identity/_main.id", log)
                self.assertIn("/identity/_main.damaged", log)
                self.assertIn(f"Repeater ID: {key}", log)
                # The next start keeps the new identity and moves nothing.
                node.stop()
                again = self.start_node(node_id, self.ether)
                self.assertEqual(again.cmd("get public.key")[2:], key)
                self.assertEqual(sorted(os.listdir(ident)), ["_main.damaged", "_main.id"])

    def test_stale_temporaries_of_the_nodes_files_are_removed_at_start(self):
        root = os.path.join(self.run_dir, "node30")
        os.makedirs(os.path.join(root, "identity"))
        stale = [".prefs.json.tmp-4242-0", ".prefs.json.tmp-4242-1", ".s_contacts.tmp-7-3",
                 ".regions2.tmp-99-12", "identity/._main.id.tmp-5-0"]
        kept = ["prefs.json.tmp-1-1", ".prefs.json.tmp-x-1", ".other.tmp-1-1", "notes.txt"]
        for name in stale + kept:
            with open(os.path.join(root, name), "w") as f:
                f.write('{"password":"secret"}')
        node = self.start_node(30, self.ether)
        node.cmd("ver")
        for name in stale:
            self.assertFalse(os.path.exists(os.path.join(root, name)), name)
        for name in kept:
            self.assertTrue(os.path.exists(os.path.join(root, name)), name)
        self.assertIn("removed 5 stale temporary file(s)", self.log_of(node))
