#!/usr/bin/env python3
"""Size of the ether's outcome log and the ether's CPU time per transmission, by log level.

Runs bench_ether_load (a thousand protocol-level stations on a jittered grid, Poisson traffic)
once per configuration, with the ether behind a small wrapper that adds the outcome-log options
and takes the ether's own CPU time (user + system, start-up included) when it exits. Prints, per
configuration: transmissions, log bytes and lines, bytes per transmission, CPU per transmission,
and the ether's end-of-run counts (the reception totals must not depend on the level).

  bench/ether/outcome_log.py [--build DIR] [--before PATH] [--stations N] [--seconds S]
                             [--interval-s I] [--levels all,heard,tx]

--before runs an older ether binary (one without levels) as the first configuration.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

WRAPPER = r'''#!/usr/bin/env python3
import os, signal, subprocess, sys, threading
p = subprocess.Popen([{ether!r}] + sys.argv[1:] + {extra!r}, stdout=subprocess.PIPE)
for s in (signal.SIGTERM, signal.SIGINT):
    signal.signal(s, lambda n, f: p.send_signal(n))
report = open({report!r}, "wb")
def tee():
    for line in p.stdout:
        sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
        report.write(line)
t = threading.Thread(target=tee)
t.start()
_, status, ru = os.wait4(p.pid, 0)
t.join()
report.write(("cpu_s %.3f\n" % (ru.ru_utime + ru.ru_stime)).encode())
report.close()
'''


def run(label, ether, extra, args, work):
    log = os.path.join(work, f"{label}.jsonl")
    report = os.path.join(work, f"{label}.report")
    wrapper = os.path.join(work, f"{label}-ether")
    with open(wrapper, "w") as f:
        f.write(WRAPPER.format(ether=ether, extra=["--outcome-log", log] + extra, report=report))
    os.chmod(wrapper, 0o755)
    bench = os.path.join(args.build, "bin", "bench_ether_load")
    out = subprocess.run([bench, "--ether", wrapper, "--stations", str(args.stations),
                          "--seconds", str(args.seconds), "--interval-s", str(args.interval_s),
                          "--ports", args.ports],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{label}: bench_ether_load failed: {out.stderr.strip()}")
    with open(report) as f:
        text = f.read()
    cpu_s = float(re.search(r"^cpu_s ([\d.]+)", text, re.M).group(1))
    frames = int(re.search(r"(\d+) frames,", text).group(1))
    received = sum(int(m) for m in re.findall(r"^ether: node \d+: sent \d+, received (\d+)",
                                             text, re.M))
    lost = sum(int(m) for m in re.findall(r"^ether: node \d+: .*?, lost (\d+)", text, re.M))
    counts = re.search(r"^ether: outcome log .*$", text, re.M)
    size = os.path.getsize(log)
    with open(log, "rb") as f:
        lines = sum(1 for _ in f)
    os.unlink(log)
    return {"label": label, "frames": frames, "log_bytes": size, "log_lines": lines,
            "cpu_s": cpu_s, "received": received, "lost": lost,
            "counts": counts.group(0) if counts else "(no outcome-log counts: older ether)"}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    def usage_error(message):
        # One line and status 2, like every other program of the project.
        print(f"{p.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)

    p.error = usage_error
    p.add_argument("--build", default=os.environ.get("TILVAR_BUILD",
                                                     os.path.join(here, "..", "..", "build")))
    p.add_argument("--before", help="an older ether binary to compare with")
    p.add_argument("--stations", type=int, default=1000)
    p.add_argument("--seconds", type=float, default=240)
    p.add_argument("--interval-s", type=float, default=10,
                   help="mean time between one station's frames")
    p.add_argument("--levels", default="all,heard,tx")
    p.add_argument("--ports", default="3000-9999", metavar="FIRST-LAST",
                   help="ports of the runs: the ether and one per station (default 3000-9999)")
    args = p.parse_args()
    load = os.getloadavg()
    print(f"nproc {os.cpu_count()}, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"{args.stations} stations, {args.seconds:.0f} s, a frame per station every "
          f"{args.interval_s:g} s on average")
    ether = os.path.join(args.build, "bin", "ether")
    configs = []
    if args.before:
        configs.append(("before", args.before, []))
    for level in args.levels.split(","):
        configs.append((level, ether, ["--outcome-log-level", level]))
    results = []
    with tempfile.TemporaryDirectory(prefix="outcome-log-bench-") as work:
        for label, binary, extra in configs:
            r = run(label, binary, extra, args, work)
            results.append(r)
            print(f"{label:>7}: {r['frames']} transmissions, log {r['log_bytes'] / 1e6:.1f} MB "
                  f"({r['log_lines']} lines, {r['log_bytes'] / max(r['frames'], 1):.0f} B per "
                  f"transmission), ether CPU {r['cpu_s']:.1f} s = "
                  f"{1e6 * r['cpu_s'] / max(r['frames'], 1):.0f} us per transmission; "
                  f"receptions received {r['received']}, lost {r['lost']}")
            print(f"         {r['counts']}")
            sys.stdout.flush()
    base = results[0]
    def per_tx(r):
        return r["cpu_s"] / max(r["frames"], 1)

    for r in results[1:]:
        print(f"{r['label']} vs {base['label']}: log "
              f"{base['log_bytes'] / max(r['log_bytes'], 1):.1f}x smaller, CPU per transmission "
              f"x{per_tx(r) / max(per_tx(base), 1e-12):.2f}")
    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    json.dump(results, sys.stderr)
    sys.stderr.write("\n")


if __name__ == "__main__":
    main()
