"""quorrel: start, drive, trace and watch a simulated Tilvar mesh.

The package is the controller's engine; the program `quorrel` (build/bin/quorrel) is a thin
command line over it. Each subcommand lives in its own module and registers itself in
`quorrel.cli.SUBCOMMANDS`.
"""
