"""meshcli against the real ether and real repeater processes on loopback."""

import json
import os
import re
import stat
import subprocess
import unittest

from quorrel.testing import MeshCliTestCase

ADMIN_PASSWORD = "tamarisk"


def file_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class ScanTest(MeshCliTestCase):
    def test_scan_lists_a_named_repeater_and_remembers_it(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        cli = self.client()
        scan = cli.spawn("--json", "scan", "--seconds", "5")
        self.advance(self.ether, 1.5)
        alder.cmd("advert.zerohop")
        out, err = cli.finish(scan)
        self.assertEqual(scan.returncode, 0, err)
        heard = json.loads(out)["heard"]
        self.assertEqual([h["name"] for h in heard], ["alder"])
        self.assertEqual(heard[0]["key"], key)
        self.assertEqual(heard[0]["hops"], 0)
        self.assertIsInstance(heard[0]["snr_db"], float)

        # A later call, without the ether, names it from the directory.
        remembered = cli.json("heard")["heard"]
        self.assertEqual([(h["name"], h["key"]) for h in remembered], [("alder", key)])

    def test_heard_ages_are_on_the_ethers_clock(self):
        # The simulated wall clock starts far from the host's: ages taken on the host's clock
        # would be months off.
        alder = self.start_repeater(1, "alder")
        cli = self.client()
        scan = cli.spawn("--json", "scan", "--seconds", "5")
        self.advance(self.ether, 1.5)
        alder.cmd("advert.zerohop")
        out, err = cli.finish(scan)
        self.assertEqual(scan.returncode, 0, err)
        self.assertLessEqual(json.loads(out)["heard"][0]["heard_secs_ago"], 5)
        self.advance(self.ether, 40)
        ago = cli.json("heard")["heard"][0]["heard_secs_ago"]
        self.assertGreaterEqual(ago, 40)
        self.assertLessEqual(ago, 45)
        self.assertRegex(cli.run("heard").stdout, r"(?m)^alder\s.*\s4\d s ago$")

    def test_scan_text_names_the_repeater_with_its_key_prefix(self):
        birch = self.start_repeater(2, "birch")
        key = self.public_key(birch)
        cli = self.client()
        scan = cli.spawn("scan", "--seconds", "5")
        self.advance(self.ether, 1.5)
        birch.cmd("advert.zerohop")
        out, err = cli.finish(scan)
        self.assertEqual(scan.returncode, 0, err)
        self.assertRegex(out, r"(?m)^birch\s+" + key[:8] + r"\s+-?\d+\.\d\d dB")


    def test_a_client_advert_is_heard_as_a_chat_node(self):
        listener = self.client("listener")
        speaker = self.client("speaker")
        speaker_key = speaker.json("id")["public_key"]
        scan = listener.spawn("--json", "scan", "--seconds", "8", "--all")
        self.advance(self.ether, 1.5)
        sent = speaker.run("advert", "--name", "pocket")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        out, err = listener.finish(scan)
        self.assertEqual(scan.returncode, 0, err)
        heard = json.loads(out)["heard"]
        self.assertEqual([(h["name"], h["key"], h["node_type"]) for h in heard],
                         [("pocket", speaker_key, "chat")])
        # Only repeaters are remembered as login targets.
        self.assertEqual(listener.json("heard")["heard"], [])


class LoginTest(MeshCliTestCase):
    def setUp(self):
        super().setUp()
        self.alder = self.start_repeater(1, "alder")
        self.key = self.public_key(self.alder)
        self.cli = self.client()

    def test_admin_login_then_status_telemetry_and_a_command(self):
        login = self.cli.json("login", self.key, ADMIN_PASSWORD)
        self.assertTrue(login["is_admin"])          # byte 6 of the login reply
        self.assertEqual(login["role"], "admin")
        self.assertEqual(login["route"], "direct")  # learned from the path return

        status = self.cli.json("status")["status"]
        self.assertEqual(status["batt_milli_volts"], 4200)
        self.assertGreaterEqual(status["n_packets_recv"], 1)

        text = self.cli.run("status")
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("batt_milli_volts: 4200 mV", text.stdout)

        tele = self.cli.run("telemetry")
        self.assertEqual(tele.returncode, 0, tele.stderr)
        self.assertIn("voltage ch1: 4.20 V", tele.stdout)
        records = self.cli.json("telemetry")["telemetry"]["records"]
        self.assertEqual([(r["channel"], r["name"], r["value"], r["unit"]) for r in records],
                         [(1, "voltage", 4.2, "V")])

        name = self.cli.run("cmd", "get name")
        self.assertEqual(name.returncode, 0, name.stderr)
        self.assertEqual(name.stdout, "> alder\n")
        reply = self.cli.json("cmd", "get", "name")
        self.assertEqual((reply["reply"], reply["acknowledged"]), ("> alder", True))

        acl = self.cli.json("acl")["clients"]
        self.assertEqual([(c["role"], c["permissions"]) for c in acl], [("admin", 3)])

    def test_guest_login_gets_status_but_no_commands(self):
        self.assertEqual(self.alder.cmd("set guest.password birdsong"), "OK")
        login = self.cli.json("login", self.key, "birdsong")
        self.assertFalse(login["is_admin"])
        self.assertEqual((login["role"], login["permissions"]), ("guest", 0))

        self.assertEqual(self.cli.json("status")["status"]["batt_milli_volts"], 4200)
        refused = self.cli.run("cmd", "get name")
        self.assertEqual(refused.returncode, 5)
        self.assertIn("administrators", refused.stderr)

    def test_wrong_password_fails_with_a_clear_message(self):
        started = self.now()
        p = self.cli.run("--timeout", "3", "login", self.key, "not-the-password")
        self.assertEqual(p.returncode, 4)
        self.assertIn("no login reply", p.stderr)
        self.assertIn("wrong password", p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertLess(self.now() - started, 15)
        # No session came of it.
        self.assertEqual(self.cli.json("sessions")["sessions"], [])
        after = self.cli.run("status", self.key)
        self.assertEqual(after.returncode, 3)
        self.assertIn("not logged in", after.stderr)

    def test_session_and_identity_files_are_private(self):
        self.cli.json("login", self.key, ADMIN_PASSWORD)
        self.assertEqual(file_mode(os.path.join(self.cli.id_dir, "identity")), 0o600)
        self.assertEqual(file_mode(os.path.join(self.cli.id_dir, "sessions.json")), 0o600)
        self.assertEqual(file_mode(self.cli.id_dir), 0o700)
        with open(os.path.join(self.cli.id_dir, "sessions.json")) as f:
            session = json.load(f)["sessions"][0]
        self.assertEqual(session["key"], self.key)
        self.assertEqual(len(session["secret"]), 64)
        self.assertNotIn(ADMIN_PASSWORD, json.dumps(session))

    def test_password_read_from_standard_input(self):
        p = self.cli.run("--json", "login", self.key, stdin=ADMIN_PASSWORD + "\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(json.loads(p.stdout)["is_admin"])

    def test_admin_session_survives_a_repeater_restart(self):
        self.cli.json("login", self.key, ADMIN_PASSWORD)
        # The repeater writes its access list a few seconds after an administrator's login.
        self.advance(self.ether, 6.5)
        self.alder.stop()
        self._procs.remove(self.alder)
        self.alder = self.start_repeater(1, None)
        self.assertEqual(self.public_key(self.alder), self.key)
        status = self.cli.json("status")
        self.assertEqual(status["status"]["batt_milli_volts"], 4200)
        self.assertLess(status["status"]["total_up_time_secs"], 30)

    def test_anonymous_queries_need_no_login(self):
        self.alder.cmd("set owner.info radio club")
        # A discovery answer shows the repeater is a neighbour: the queries go straight to it.
        self.assertIn(self.key, [a["key"] for a in self.cli.json("discover")["answers"]])
        owner = self.cli.json("owner", self.key)
        self.assertEqual((owner["name"], owner["owner_info"]), ("alder", "radio club"))
        clock = self.cli.json("clock", self.key)
        self.assertLess(abs(clock["offset_secs"]), 5)
        self.assertTrue(clock["relaying"])
        self.assertEqual(self.cli.json("regions", self.key)["regions"], ["*"])


class LimitsAndScopeTest(MeshCliTestCase):
    def test_anonymous_queries_are_rate_limited(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        cli = self.client()
        self.assertIn(key, [a["key"] for a in cli.json("discover")["answers"]])
        for i in range(4):
            p = cli.run("--attempts", "1", "clock", key)
            self.assertEqual(p.returncode, 0, f"query {i + 1}: {p.stderr}")
        # The fifth within 180 s gets no answer at all.
        p = cli.run("--attempts", "1", "--timeout", "3", "clock", key)
        self.assertEqual(p.returncode, 4, p.stdout + p.stderr)

    def test_discovery_answers_are_rate_limited(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        # Answers at once, so each lands inside its listening window and all five requests
        # are done before the repeater's own first advert.
        self.assertEqual(alder.cmd("set txdelay 0"), "OK")
        cli = self.client()
        answered = []
        for i in range(5):
            found = cli.json("discover", "--seconds", "1.5")
            answered.append(any(a["key"].upper() == key.upper() for a in found["answers"]))
        self.assertEqual(answered, [True, True, True, True, False])

    def test_a_flood_in_a_default_region_is_relayed_only_where_the_region_floods(self):
        source = self.start_repeater(1, "source")
        denier = self.start_repeater(2, "denier")
        allower = self.start_repeater(3, "allower")
        self.assertEqual(source.cmd("region put eu"), "OK - (flood allowed)")
        self.assertEqual(source.cmd("region default eu"), " default scope is now eu")
        self.assertEqual(denier.cmd("region put eu"), "OK - (flood allowed)")
        self.assertEqual(denier.cmd("region denyf eu"), "OK")
        self.assertEqual(allower.cmd("region put eu"), "OK - (flood allowed)")
        # Plain floods are not relayed anywhere, so only the scoped path can carry it.
        for node in (denier, allower):
            self.assertEqual(node.cmd("region denyf *"), "OK")
        for node in (source, denier, allower):
            node.cmd("clear stats")
        source.cmd("advert")

        def flood_tx(node):
            return json.loads(node.cmd("stats-packets"))["flood_tx"]

        for node in (source, allower):
            node.wait_for("stats-packets", lambda r: json.loads(r)["flood_tx"] >= 1,
                          timeout=15, every=0.3)
        self.advance(self.ether, 2)  # anything extra would show up by now
        self.assertEqual([flood_tx(n) for n in (source, denier, allower)], [1, 0, 1])


class RemoteCommandTest(MeshCliTestCase):
    def test_local_only_commands_fall_through_from_the_mesh(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        cli = self.client()
        cli.json("login", key, ADMIN_PASSWORD)
        cases = [
            ("log", "Unknown command"),
            ("stats-core", "Unknown command"),
            ("erase", "Unknown command"),
            ("get prv.key", "??: prv.key"),
            ("get name", "> alder"),
            ("set name birch", "OK"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(cli.json("cmd", line)["reply"], expected)
        self.assertEqual(alder.cmd("get name"), "> birch")
        # The console still has them.
        self.assertEqual(alder.cmd("log"), "   EOF")

    def test_acknowledged_without_reply_and_verify(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        cli = self.client()
        cli.json("login", key, ADMIN_PASSWORD)
        # "region load" answers with an empty text: the repeater acknowledges, no reply comes.
        p = cli.run("--json", "cmd", "region load")
        self.assertEqual(p.returncode, 6, p.stderr)
        doc = json.loads(p.stdout)
        self.assertEqual((doc["acknowledged"], doc["reply"]), (True, None))
        self.assertIn("acknowledged", p.stderr)
        self.assertEqual(alder.cmd(""), "OK - loaded 0 regions")  # ends the load

        cases = [
            # (line, status, value read back)
            ("set name birch", 0, "> birch"),
            ("set af 1", 0, "> 1.0"),
            ("set advert.interval 61", 7, "> 60"),  # stored in two-minute steps
        ]
        for line, status, read_back in cases:
            with self.subTest(line=line):
                p = cli.run("--json", "cmd", "--verify", line)
                self.assertEqual(p.returncode, status, p.stderr)
                doc = json.loads(p.stdout)
                self.assertEqual(doc["verify"]["reply"], read_back)
                self.assertEqual(doc["verify"]["matches"], status == 0)
        p = cli.run("cmd", "--verify", "get name")
        self.assertEqual(p.returncode, 2, p.stderr)


class MultiHopTest(MeshCliTestCase):
    """A line client - 1 - 2 - 3 - 4 where only neighbours hear each other."""

    def setUp(self):
        super().setUp()
        self.ether.stop()
        self._procs.remove(self.ether)
        from quorrel import testing as sim
        order = [10, 1, 2, 3, 4]
        nodes = [{"id": n, "x_m": 100 * i, "y_m": 0} for i, n in enumerate(order)]
        links = [{"from": a, "to": b, "path_loss_db": 110, "both_ways": True}
                 for a, b in zip(order, order[1:])]
        world = sim.write_topology(os.path.join(self.run_dir, "line.toml"), nodes,
                                   propagation={"model": "fixed", "path_loss_db": 200},
                                   links=links)
        self.ether = self.start_ether("--topology", world)
        started = self.now()
        self.repeaters = [self.start_repeater(i, f"r{i}") for i in (1, 2, 3, 4)]
        for r in self.repeaters:
            r.cmd("log start")  # packet logs in the run directory, should the test fail
        # Every repeater sends a zero-hop advert 16 s after it starts; on a line where each
        # hop takes about a second, those would meet the requests and replies on the way.
        self.advance(self.ether, max(0.0, 22.0 - (self.now() - started)))

    def direct_tx(self, node):
        return json.loads(node.cmd("stats-packets"))["direct_tx"]

    def test_requests_go_direct_along_the_learned_path(self):
        far = self.repeaters[-1]
        key = self.public_key(far)
        cli = self.client(node_id=10)
        # The far end's flood advert tells the client how far away it is.
        scan = cli.spawn("--json", "scan", "--seconds", "15")
        far.cmd("advert")
        out, err = cli.finish(scan)
        self.assertEqual(scan.returncode, 0, err)
        heard = {h["name"]: h for h in json.loads(out)["heard"]}
        self.assertEqual(heard["r4"]["hops"], 3)
        # Four attempts in 12 s would be one every 3 s, less than the round trip over three
        # relays: the resend waits out the round trip instead, so only one login goes out and
        # its reply is never met by a second.
        p = cli.run("-v", "--json", "--attempts", "4", "--timeout", "12", "login", "r4",
                    ADMIN_PASSWORD)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(json.loads(p.stdout)["is_admin"])
        self.assertEqual(p.stderr.count("[tx] type 7 "), 1, p.stderr)
        # Our path return is still being relayed: a request now would meet a transmitting
        # first hop (half duplex).
        self.advance(self.ether, 4)
        for r in self.repeaters:
            r.cmd("clear stats")
        status = cli.json("--attempts", "1", "--timeout", "30", "status", key)["status"]
        self.assertEqual(status["batt_milli_volts"], 4200)
        # The request went hop by hop along the learned route: each repeater between the
        # client and the far end sent it on as a direct packet.
        for r in self.repeaters[:-1]:
            self.assertGreaterEqual(self.direct_tx(r), 1, f"{r.node_id} forwarded it")


class ErrorTest(MeshCliTestCase):
    def test_anonymous_query_without_a_known_route_fails_at_once(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        cli = self.client()
        for command in ["owner", "clock", "regions"]:
            with self.subTest(command=command):
                # A long time-out: nothing is sent, so nothing is waited for.
                p = cli.run("--timeout", "600", command, key, timeout=30)
                self.assertEqual(p.returncode, 3, p.stderr)
                self.assertIn("direct neighbour or reached through a known path", p.stderr)

    def test_unknown_rssi_is_null_in_json_and_a_question_mark_in_text(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        cli = self.client()
        self.assertIn(key, [a["key"] for a in cli.json("discover")["answers"]])
        heard = cli.json("heard")["heard"]
        self.assertEqual([(h["key"], h["rssi_dbm"]) for h in heard], [(key, None)])
        self.assertIsNotNone(heard[0]["snr_db"])
        text = cli.run("heard")
        self.assertRegex(text.stdout, r"(?m)^-\s+" + key[:8] + r"\s+\S+ dB\s+\?\s")

    def test_a_repeater_never_heard_is_named_in_the_error(self):
        p = self.client().run("login", "nosuch", "pw")
        self.assertEqual(p.returncode, 3)
        self.assertIn('"nosuch"', p.stderr)
        self.assertIn("scan", p.stderr)

    def test_no_ether_is_a_clear_error(self):
        cli = self.client()
        cli.ether_addr = "127.0.0.1:9"  # nothing listens on the discard port here
        p = cli.run("scan", "--seconds", "1")
        self.assertEqual(p.returncode, 1)
        self.assertIn("cannot join the ether at 127.0.0.1:9", p.stderr)

    def test_every_command_has_help(self):
        cli = self.client()
        for command in ["scan", "login", "logout", "status", "telemetry", "neighbours", "acl",
                        "owner", "clock", "regions", "cmd", "discover", "advert", "heard",
                        "sessions", "id", "shell"]:
            with self.subTest(command=command):
                p = cli.run(command, "--help")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("Usage:", p.stdout)

    def test_bad_option_is_a_usage_error(self):
        p = self.client().run("neighbours", "--order", "sideways")
        self.assertEqual(p.returncode, 2)


class NeighboursAndDiscoveryTest(MeshCliTestCase):
    def test_neighbours_table_and_discovery(self):
        alder = self.start_repeater(1, "alder")
        birch = self.start_repeater(2, "birch")
        alder_key, birch_key = self.public_key(alder), self.public_key(birch)
        birch.cmd("advert.zerohop")
        alder.wait_for("neighbors", lambda r: birch_key[:8] in r, timeout=20, every=1.0)

        cli = self.client()
        # The two answer after random waits and may meet on the air; ask again until both
        # were heard (the repeaters answer four requests in two minutes).
        keys = set()
        for _ in range(3):
            keys |= {a["key"] for a in cli.json("discover", "--seconds", "5")["answers"]}
            if len(keys) == 2:
                break
        self.assertEqual(sorted(keys), sorted([alder_key, birch_key]))
        # A discovery answer is enough to name the repeater by key prefix later. The start-up
        # adverts of both repeaters fall about now, so give the login room for a resend.
        cli.json("--timeout", "15", "login", alder_key[:6], ADMIN_PASSWORD)

        reply = cli.json("neighbours", alder_key[:6], "--prefix-len", "8")
        self.assertEqual((reply["total"], reply["count"]), (1, 1))
        entry = reply["neighbours"][0]
        self.assertEqual(entry["key_prefix"], birch_key[:16])
        self.assertGreaterEqual(entry["heard_secs_ago"], 0)

        past_end = cli.json("neighbours", alder_key[:6], "--offset", "5")
        self.assertEqual((past_end["total"], past_end["count"]), (1, 0))

        table = cli.run("neighbours", alder_key[:6])
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("1 of 1 neighbour", table.stdout)
        self.assertRegex(table.stdout, r"(?m)^" + birch_key[:8] + r"\s")


class NeighbourLoginTest(MeshCliTestCase):
    # A repeater's start-up advert leaves 16 s after boot; past it the channel is quiet.
    STARTUP_ADVERTS_S = 20

    def test_a_neighbour_is_asked_zero_hop_first(self):
        # Three repeaters that all hear each other: a flooded login is relayed by the other two
        # just as alder's reply leaves, so the first send to a known neighbour goes zero hop.
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        cli = self.client()
        # Found while alone, so that no other answer can meet its answer on the air.
        self.assertIn(key, [a["key"] for a in cli.json("discover")["answers"]])
        for node_id, name in ((2, "birch"), (3, "cedar")):
            self.start_repeater(node_id, name)
        self.advance(self.ether, self.STARTUP_ADVERTS_S)

        login = cli.run("-v", "--json", "login", key[:8], ADMIN_PASSWORD)
        self.assertEqual(login.returncode, 0, login.stderr)
        sends = [line for line in login.stderr.splitlines() if line.startswith("[tx] type 7 ")]
        self.assertTrue(sends, login.stderr)
        self.assertIn(" route 2 hops 0 ", sends[0])  # direct, empty path
        self.assertEqual(json.loads(login.stdout)["route"], "direct")
        # The repeater was told the empty route back: its answers come straight, not by flood.
        self.assertEqual(cli.json("cmd", "get name")["reply"], "> alder")

        # With a single send there is no second chance: it floods, as for any repeater (whether
        # its answer gets through the relays is left to chance here, so not checked).
        once = cli.run("-v", "--attempts", "1", "login", key[:8], ADMIN_PASSWORD)
        self.assertIn("[tx] type 7 route 1 ", once.stderr)


class ShellTest(MeshCliTestCase):
    def test_interactive_mode_runs_commands_from_standard_input(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        script = "\n".join([
            f"login {key} {ADMIN_PASSWORD} --json",
            # Three requests in well under a second: each needs a newer timestamp.
            "status --json",
            "status --json",
            "status --json",
            "cmd 'get name'",
            "status nosuch",
            "bogus",
            "quit",
            "status --json",  # after quit: never run
        ]) + "\n"
        p = self.client().run("shell", stdin=script, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertNotIn("Usage", p.stdout)
        docs = [json.loads(l) for l in lines if l.startswith("{")]
        self.assertTrue(docs[0]["is_admin"])
        self.assertEqual([d["status"]["batt_milli_volts"] for d in docs[1:]], [4200] * 3)
        self.assertIn("> alder", lines)
        self.assertIn('"nosuch"', p.stderr)
        self.assertIn("unknown command 'bogus'", p.stderr)

    def test_every_output_line_is_json_in_the_json_mode(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        script = "\n".join([
            "help",
            "status --help",
            f"login {key} {ADMIN_PASSWORD}",
            "status",
            "cmd 'get name'",
            "cmd 'region load'",  # acknowledged, no reply
            "heard",
            "status nosuch",
            "bogus",
            "login",  # a usage error
            # Every other command once, so that none prints a line of plain text.
            "telemetry",
            "neighbours --count 2",
            "acl",
            "owner",
            "owner --full",
            "clock",
            "regions",
            "cmd --verify 'set af 1'",
            "scan --seconds 1",
            "discover --seconds 2",
            "advert --name pocket",
            "sessions",
            "id",
            "quit",
        ]) + "\n"
        cli = self.client()
        p = cli.run("--json", "shell", stdin=script, timeout=90)
        self.assertEqual(p.returncode, 0, p.stderr)
        docs = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertIn("login", docs[0]["help"])
        self.assertIn("Usage", docs[1]["help"])
        self.assertTrue(docs[2]["is_admin"])
        self.assertEqual(docs[4]["reply"], "> alder")
        self.assertIsNone(docs[5]["reply"])
        self.assertEqual(len(docs), 20, p.stdout)
        # And every one-shot command: one document, one line.
        for args in [["heard"], ["sessions"], ["id"], ["status"], ["--help"], ["cmd", "--help"],
                     ["telemetry"], ["owner"], ["scan", "--seconds", "1"],
                     ["discover", "--seconds", "2"], ["shell", "--help"], ["logout", key]]:
            with self.subTest(args=args):
                p = cli.run("--json", *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(len(p.stdout.splitlines()), 1, p.stdout)
                json.loads(p.stdout)


if __name__ == "__main__":
    unittest.main()
