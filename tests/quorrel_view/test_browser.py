"""The page in a real Chromium: live on a 10-node world, then the same run replayed."""

import os
import shutil
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from quorrel.scenario import read_outcomes
from quorrel.view import BackgroundView
from quorrel.view.model import UNHEARD, frame_key
from chromium import browser
from viewtest import NodesController, WorldTestCase, grid

# Waits are on page conditions; the bound only turns a hang into a failure.
WAIT_S = 60
OUTCOMES = {"ok", "collision", "capture_lost", "half_duplex", "aborted"}


def centre(driver, element):
    r = driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                              "return [r.left + r.width / 2, r.top + r.height / 2];", element)
    return r[0], r[1]


class BrowserTest(WorldTestCase):
    def setUp(self):
        super().setUp()
        self.profile = tempfile.mkdtemp(prefix="tilvar-view-chromium-")
        self.driver = None
        self.view = None

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        if self.view:
            self.view.stop()
        shutil.rmtree(self.profile, ignore_errors=True)
        super().tearDown()

    def wait(self, condition, message):
        return WebDriverWait(self.driver, WAIT_S, poll_frequency=0.05).until(condition, message)

    def open(self, url):
        self.driver.get(url)
        self.wait(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"),
                  "the page never got the run")

    def check_positions(self, world):
        els = self.driver.find_elements(By.CSS_SELECTOR, "#nodes [data-node-id]")
        self.assertEqual(sorted(int(e.get_attribute("data-node-id")) for e in els),
                         sorted(world))
        screen = {int(e.get_attribute("data-node-id")):
                  centre(self.driver, e.find_element(By.TAG_NAME, "circle")) for e in els}
        # One scale for both axes, north up: screen = origin + k * (x, -y).
        a, b = world[1], world[7]
        k = (screen[7][0] - screen[1][0]) / (b[0] - a[0])
        self.assertGreater(k, 0)
        for nid, (x, y) in world.items():
            with self.subTest(node=nid):
                self.assertAlmostEqual(screen[nid][0], screen[1][0] + k * (x - a[0]), delta=1.5)
                self.assertAlmostEqual(screen[nid][1], screen[1][1] - k * (y - a[1]), delta=1.5)

    def test_live_then_replay(self):
        nodes = grid(10, 5)
        names = {n["id"]: f"view-{n['id']}" for n in nodes}
        world = {n["id"]: (n["x_m"], n["y_m"]) for n in nodes}
        started = self.start_world(nodes, names)
        control = NodesController(started, names, self.ether)
        self.view = BackgroundView(self.run_dir, live=True, controller=control, port=0)
        url = self.view.start()
        self.driver = browser(self.profile)
        self.open(url)
        self.check_positions(world)
        # Links as the ether computes them: along rows and columns and across the diagonals
        # (566 m) of the 400 m grid, never two steps (800 m).
        links = {e.get_attribute("data-link")
                 for e in self.driver.find_elements(By.CSS_SELECTOR, "[data-link]")}
        self.assertEqual(links, {f"{a}-{b}" for a in world for b in world if a < b and
                                 0 < abs(complex(*world[a]) - complex(*world[b])) < 600})

        # Live, simulated time runs at the host's pace, so the page shows frames as they fly.
        self.ether.request("speed", speed=1)
        self.ether.resume()
        # An advert from node 1: its frame appears, and at its end the receivers show outcomes.
        control.command(1, "advert")
        frame = self.wait(lambda d: (d.find_elements(
            By.CSS_SELECTOR, '#frames [data-frame-id][data-node="1"][data-type]') or [None])[0],
            "no frame of node 1 was drawn")
        frame_id = frame.get_attribute("data-frame-id")
        marks = self.wait(lambda d: d.find_elements(
            By.CSS_SELECTOR, f'[data-frame-id="{frame_id}"][data-ended] .rx-outcome') or None,
            "the frame never showed its outcomes")
        shown = {int(m.get_attribute("data-rx-node")): m.get_attribute("data-outcome")
                 for m in marks}
        logged = {}
        for r in read_outcomes(self.outcomes):
            if r["event"] == "tx":
                current = frame_key(r)
            elif current == frame_id and r["outcome"] not in UNHEARD:
                logged[r["rx_node"]] = r["outcome"]
        self.assertEqual(shown, logged)
        self.assertTrue(set(shown.values()) <= OUTCOMES)
        self.assertIn(2, shown)  # the next node of the row hears it

        # A click on a node names it; its console box runs a command on it.
        self.driver.find_element(By.CSS_SELECTOR, '[data-node-id="3"] circle').click()
        self.wait(lambda d: d.find_element(By.ID, "node-name").text == "view-3",
                  "the node panel never showed the name")
        box = self.driver.find_element(By.ID, "console-line")
        box.send_keys("get name")
        self.driver.find_element(By.CSS_SELECTOR, "#console-form button").click()
        self.wait(lambda d: "view-3" in d.find_element(By.ID, "console-out").text,
                  "the console box never showed the reply")
        self.assertIn("> get name", self.driver.find_element(By.ID, "console-out").text)
        # A click on the frame in the list of recent ones draws its journey.
        self.driver.find_element(By.CSS_SELECTOR, f'[data-recent-frame="{frame_id}"]').click()
        self.wait(lambda d: d.find_elements(
            By.CSS_SELECTOR, f'#journey-table [data-journey-frame="{frame_id}"]'),
            "the journey was not listed")
        legs = {e.get_attribute("data-journey-leg")
                for e in self.driver.find_elements(By.CSS_SELECTOR, "#journey [data-journey-leg]")}
        self.assertLessEqual({f"1-{n}" for n, o in shown.items() if o == "ok"}, legs)
        self.driver.save_screenshot(os.path.join(self.run_dir, "live.png"))

        # The finished run replayed: the slider puts the picture at the chosen moment. The
        # replay needs a frame after the first (a relay, or the nodes' own adverts at 16 s).
        self.ether.pause()
        self.ether.request("speed", speed="max")
        self.wait_log(lambda rs: sum(r["event"] == "tx" for r in rs) >= 2)
        self.driver.quit()
        self.driver = None
        self.view.stop()
        self.stop_world()
        records = read_outcomes(self.outcomes)
        txs = [r for r in records if r["event"] == "tx"]
        t_first = min(r["start_us"] for r in txs)
        # A frame with room before it: the advert's relays came after it.
        tx = next(r for r in txs if r["start_us"] > t_first + 10_000)
        replayed = frame_key(tx)
        self.view = BackgroundView(self.run_dir, live=False, port=0)
        self.driver = browser(self.profile)
        self.open(self.view.start())
        self.check_positions(world)
        selector = f'#frames [data-frame-id="{replayed}"]'
        for label, t_us, on_air in (
                ("mid-air", (tx["start_us"] + tx["end_us"]) // 2, True),
                ("just before", tx["start_us"] - 1000, False),
                ("mid-air again", tx["start_us"] + 1000, True)):
            with self.subTest(moment=label):
                ms = (t_us - t_first) // 1000
                self.driver.execute_script(
                    "const s = document.getElementById('slider'); s.value = arguments[0];"
                    "s.dispatchEvent(new Event('input'));", str(ms))
                self.wait(lambda d: d.find_element(By.ID, "map").get_attribute("data-time-us")
                          == str(t_first + ms * 1000), "the clock did not move")
                if on_air:
                    self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, selector),
                              "the frame is not drawn at its time")
                    sender = f'[data-node-id="{tx["node"]}"]'
                    self.wait(lambda d: d.find_element(By.CSS_SELECTOR, sender)
                              .get_attribute("data-state") == "transmitting",
                              "the sender is not shown transmitting")
                else:
                    self.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, selector),
                              "the frame is drawn before its time")
        # Played fast from there, it runs to the end of the run and stops.
        self.driver.execute_script(
            "const s = document.getElementById('speed'); s.value = '50';"
            "s.dispatchEvent(new Event('change'));")
        self.driver.find_element(By.ID, "play").click()
        t_last = max(r["end_us"] for r in txs)
        self.wait(lambda d: d.find_element(By.ID, "play").text == "Play" and int(
            d.find_element(By.ID, "map").get_attribute("data-time-us")) == t_last,
            "the replay did not play to the end")
        self.driver.save_screenshot(os.path.join(self.run_dir, "replay.png"))
        artefacts = os.environ.get("TILVAR_ARTEFACTS")
        if artefacts:
            os.makedirs(artefacts, exist_ok=True)
            for name in ("live.png", "replay.png"):
                shutil.copy(os.path.join(self.run_dir, name), artefacts)


if __name__ == "__main__":
    unittest.main()
