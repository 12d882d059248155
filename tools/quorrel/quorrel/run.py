"""`quorrel run SCENARIO.toml`: run a scenario's steps and checks; exit 0 when all hold,
1 naming the step that failed, 2 on a bad file (nothing started)."""

import hashlib
import json
import os
import shutil
import sys
import time
from xml.sax.saxutils import quoteattr

from quorrel import rundir
from quorrel.ports import PortError
from quorrel.scenario import Runner, load_scenario
from quorrel.sim import Simulation, SimError, progress_printer
from quorrel.up import add_common, check_ports, usage_error
from quorrel.world import FileError


def add_parser(subparsers):
    p = subparsers.add_parser(
        "run", help="run a scenario: a world, timed steps and checks",
        description="Run SCENARIO.toml (docs/quorrel.md): start its world, carry out its steps "
                    "at their times and check their expectations. Exit 0 when every check "
                    "holds, 1 naming the step that failed, 2 on a bad file.")
    p.add_argument("scenario", metavar="SCENARIO.toml", help="the scenario file")
    add_common(p)
    p.set_defaults(seed=None, clock=None)
    p.add_argument("--repeat", type=int, default=1, metavar="K",
                   help="run K times with seeds N..N+K-1 and print the pass rate")
    p.add_argument("--same-seed", action="store_true",
                   help="with --repeat: every run with seed N, the later runs from the first "
                        "run's node and client identities (a determinism check: in virtual time "
                        "they should give identical outcome logs)")
    p.add_argument("--junit", metavar="FILE", help="write the results as JUnit XML")
    p.add_argument("--keep", choices=["always", "failed", "never"], default="always",
                   help="keep the run directory always (default), only after a failure, or "
                        "never")
    p.add_argument("--quiet", action="store_true", help="only the verdict lines")
    p.add_argument("--json", action="store_true",
                   help="print the results as one JSON object instead of verdict lines")
    p.set_defaults(func=main)


def main(args):
    if args.repeat < 1:
        return usage_error("run", "--repeat must be at least 1")
    if args.same_seed and args.repeat < 2:
        return usage_error("run", "--same-seed needs --repeat 2 or more")
    try:
        ports = check_ports(args)
        stem = os.path.splitext(os.path.basename(args.scenario))[0]
        base = rundir.prepare(args.run_dir, stem)
        scenario = load_scenario(args.scenario, base)
    except (PortError, FileError, rundir.RunDirError) as e:
        return usage_error("run", str(e))
    first_seed = args.seed if args.seed is not None else scenario.seed
    clock = args.clock or scenario.clock
    runs = []
    for k in range(args.repeat):
        seed = first_seed if args.same_seed else first_seed + k
        label = f"run-{k + 1}" if args.same_seed else f"seed-{seed}"
        run_dir = base if args.repeat == 1 else os.path.join(base, label)
        os.makedirs(run_dir, exist_ok=True)
        argv = ["quorrel", "run", args.scenario, "--seed", str(seed), "--clock", clock,
                "--run-dir", run_dir] + (["--ports", args.ports] if args.ports else [])
        if args.same_seed and k > 0:
            copy_identities(runs[0]["run_dir"], run_dir, scenario.world)
        rundir.write_command(run_dir, argv)
        runs.append(run_one(scenario, run_dir, ports, clock, seed, args))
    passed = sum(r["passed"] for r in runs)
    if args.repeat > 1 and not args.json:
        outcomes = {json.dumps(r["steps"] and [(s["step"], s["ok"]) for s in r["steps"]])
                    for r in runs}
        logs = {r.get("digests", {}).get("outcomes.jsonl") for r in runs}
        print(f"quorrel run: {scenario.name}: passed {passed}/{len(runs)} "
              f"({100.0 * passed / len(runs):.0f}%), {plural(len(outcomes), 'distinct outcome')}"
              + (f", {plural(len(logs), 'distinct outcome log')}" if args.same_seed else ""))
    if args.junit:
        write_junit(args.junit, scenario, runs)
    if args.repeat > 1:
        # Each run wrote its own; this one sums them up.
        with open(os.path.join(base, "results.json"), "w") as f:
            json.dump({"scenario": scenario.name, "runs": runs, "passed": passed}, f, indent=1)
    if args.json:
        print(json.dumps({"scenario": scenario.name, "passed": passed, "runs": runs}))
    keep = args.keep == "always" or (args.keep == "failed" and passed < len(runs))
    if not keep:
        rundir.remove(base)
    elif passed < len(runs):
        sys.stderr.write(f"quorrel run: run directory kept: {base}\n")
    return 0 if passed == len(runs) else 1


def plural(n, what):
    return f"{n} {what}{'s' if n != 1 else ''}"


# What a node or a client keeps of itself between runs: only its keys, none of its state.
IDENTITY_FILES = ("nodes/{id}/identity", "clients/{client}/identity")


def copy_identities(src, dst, world):
    """The node and client keys of run `src`, for run `dst` to start from (nothing else: its
    settings are applied as on any first start)."""
    paths = [IDENTITY_FILES[0].format(id=i) for i in world.nodes] + \
        [IDENTITY_FILES[1].format(client=c) for c in world.clients]
    for rel in paths:
        a, b = os.path.join(src, rel), os.path.join(dst, rel)
        if os.path.isdir(a):
            shutil.copytree(a, b, dirs_exist_ok=True)
        elif os.path.isfile(a):
            os.makedirs(os.path.dirname(b), exist_ok=True)
            shutil.copy2(a, b)


def digests(run_dir):
    """SHA-256 of what the ether recorded, to compare runs."""
    out = {}
    for name in ("outcomes.jsonl", "ether.pcap"):
        try:
            with open(os.path.join(run_dir, name), "rb") as f:
                out[name] = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            pass
    return out


def run_one(scenario, run_dir, ports, clock, seed, args):
    def log(text):
        if not args.quiet:
            sys.stderr.write(f"quorrel run: {text}\n")
            sys.stderr.flush()

    result = {"scenario": scenario.name, "file": scenario.path, "seed": seed, "clock": clock,
              "run_dir": run_dir, "passed": False, "steps": []}
    t0 = time.monotonic()
    runner = None
    try:
        with Simulation(scenario.world, run_dir, ports=ports, clock=clock, seed=seed,
                        stagger=args.stagger, together=args.together, hold=True,
                        progress=progress_printer() if not args.quiet else None) as sim:
            runner = Runner(scenario, sim, log)
            sim.on_node_exit = runner.node_exited
            sim.start()
            result["passed"] = runner.run()
            result["steps"] = runner.results
            result["node_exits"] = runner.deaths
    except (SimError, PortError) as e:
        result["error"] = str(e)
        if runner:
            result["steps"] = runner.results
    result["took_s"] = round(time.monotonic() - t0, 3)
    result["digests"] = digests(run_dir)
    with open(os.path.join(run_dir, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
    failed = next((s for s in result["steps"] if not s["ok"]), None)
    if args.json:
        pass
    elif result["passed"]:
        print(f"quorrel run: {scenario.name} (seed {seed}): passed, "
              f"{len(result['steps'])} steps")
    elif failed:
        label = f"step {failed['step']} (line {failed['line']}" + \
            (f", {failed['name']}" if failed["name"] else "") + ")"
        print(f"quorrel run: {scenario.name} (seed {seed}): FAILED at {label}: "
              f"{failed['error']}")
    else:
        print(f"quorrel run: {scenario.name} (seed {seed}): FAILED: "
              f"{result.get('error', 'did not run')}")
    sys.stdout.flush()
    return result


def write_junit(path, scenario, runs):
    cases = []
    failures = 0
    for r in runs:
        for s in r["steps"]:
            name = f"seed {r['seed']}: step {s['step']}" + (f" {s['name']}" if s["name"] else "")
            body = ""
            if not s["ok"]:
                failures += 1
                body = f"<failure message={quoteattr(s['error'])}/>"
            cases.append(f"  <testcase classname={quoteattr(scenario.name)} name={quoteattr(name)}"
                         f" time=\"{s['took_s']}\">{body}</testcase>")
        if not r["steps"] and not r["passed"]:
            failures += 1
            cases.append(f"  <testcase classname={quoteattr(scenario.name)} "
                         f"name={quoteattr('seed %d: start' % r['seed'])}>"
                         f"<failure message={quoteattr(r.get('error', ''))}/></testcase>")
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n')
        f.write(f"<testsuite name={quoteattr(scenario.name)} tests=\"{len(cases)}\" "
                f"failures=\"{failures}\">\n")
        f.write("\n".join(cases) + "\n</testsuite>\n")
