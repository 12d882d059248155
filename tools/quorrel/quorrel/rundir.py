"""Run directories: one per run, holding everything the run wrote."""

import os
import shlex
import shutil
import time

MARK = "command.txt"  # every run directory has it: the command that reproduces the run


class RunDirError(Exception):
    pass


def prepare(run_dir, stem, root="run"):
    """Creates the run directory (a new one under root/ when none is given); a directory that
    is not empty is only reused when an earlier run made it."""
    latest = None
    if run_dir is None:
        stamp = time.strftime("%Y%m%d-%H%M%S")
        base = os.path.join(root, f"{stem}-{stamp}")
        run_dir, k = base, 1
        while os.path.exists(run_dir):
            k += 1
            run_dir = f"{base}-{k}"
        latest = os.path.join(root, "latest")
    if os.path.isdir(run_dir) and os.listdir(run_dir):
        if not os.path.exists(os.path.join(run_dir, MARK)):
            raise RunDirError(f"{run_dir} exists and was not made by quorrel; give another "
                              "--run-dir")
        shutil.rmtree(run_dir)
    os.makedirs(run_dir, exist_ok=True)
    if latest:
        try:
            if os.path.islink(latest):
                os.unlink(latest)
            os.symlink(os.path.basename(run_dir), latest)
        except OSError:
            pass
    return run_dir


def write_command(run_dir, argv):
    with open(os.path.join(run_dir, MARK), "w") as f:
        f.write(shlex.join(argv) + "\n")


def remove(run_dir):
    shutil.rmtree(run_dir, ignore_errors=True)

