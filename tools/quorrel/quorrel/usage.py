"""What every bench and helper script of the project shares on its command line."""

import argparse
import os
import sys


class UsageParser(argparse.ArgumentParser):
    """A usage error is one line and status 2, like every other program of the project."""

    def error(self, message):
        print(f"{self.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)


def load_line():
    """The host beside a figure: its processors and load average."""
    one, five, fifteen = os.getloadavg()
    return f"nproc {os.cpu_count()}, load average {one:.2f} {five:.2f} {fifteen:.2f}"
