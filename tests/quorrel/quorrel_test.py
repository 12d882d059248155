"""Shared helpers of the quorrel tests: the program, and the port range ctest gave the test."""

import os

QUORREL = os.path.join(os.environ.get("TILVAR_BUILD", "build"), "bin", "quorrel")


def ports_for(test):
    """The range given by ctest (QUORREL_TEST_PORTS=FIRST-LAST), so that tests running at the
    same time never share a port."""
    text = os.environ.get("QUORREL_TEST_PORTS", "23000-23199")
    first, last = (int(x) for x in text.split("-"))
    return first, last
