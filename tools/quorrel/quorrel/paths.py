"""Where the simulation's programs are: build/bin of this build (TILVAR_BUILD)."""

import os


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("TILVAR_BUILD", os.path.join(here, "..", "..", "..", "build"))


def program(name):
    return os.path.join(build_dir(), "bin", name)
