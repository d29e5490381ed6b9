"""``python -m vantri``: the same as the ``vantri`` command."""

import sys

from vantri.cli.main import main

if __name__ == "__main__":
    sys.exit(main())
