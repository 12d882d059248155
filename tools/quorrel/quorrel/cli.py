"""The `quorrel` command line: one subcommand per module.

A subcommand module exposes `add_parser(subparsers)`, which adds its parser and sets
`func=main` on it; `main(args)` returns the exit status. Usage errors exit 2 with one line.
"""

import argparse
import importlib
import sys

# Module names under quorrel/ that provide a subcommand, in the order `--help` lists them.
SUBCOMMANDS = ["up", "shell", "run", "trace", "view", "report", "demo"]


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write(f"{self.prog}: {message}\n")
        sys.exit(2)


def build_parser():
    parser = _Parser(prog="quorrel", description="Start, drive, trace and watch a simulated mesh.")
    subparsers = parser.add_subparsers(dest="subcommand", metavar="COMMAND", parser_class=_Parser)
    for name in SUBCOMMANDS:
        importlib.import_module(f"quorrel.{name}").add_parser(subparsers)
    parser.commands = subparsers.choices
    return parser


def main(argv=None):
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    if extra:
        # Named by the command they were given to ("quorrel demo: ..."), as its other errors are.
        parser.commands.get(args.subcommand, parser).error(
            f"unrecognized arguments: {' '.join(extra)}")
    if not getattr(args, "func", None):
        parser.error(f"a COMMAND is required ({', '.join(SUBCOMMANDS)}; see --help)")
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
