import sys

from quorrel.cli import main

sys.exit(main())
