#!/usr/bin/env python3
"""Checks that every source takes Asio through vxn/asio.h.

A unit that included <asio.hpp> (or any asio/ header) itself could be built
with another Asio configuration than the others, and the units would then
disagree about Asio's inline functions (see common/include/vxn/asio.h).

Usage: check_asio.py ROOT
Prints one line per offence and exits 1 if there is any.
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # leave the source tree as it is
from check_names import sources  # noqa: E402 (the same sources as the naming check)

asio_include = re.compile(r'^\s*#\s*include\s*[<"]asio(\.hpp|/)')
# The one header allowed to include Asio itself.
configuration = os.path.join('common', 'include', 'vxn', 'asio.h')


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    offences = []
    for path in sources(root):
        if os.path.relpath(path, root) == configuration:
            continue
        with open(path, encoding='utf-8', errors='replace') as f:
            for n, line in enumerate(f, 1):
                if asio_include.match(line):
                    offences.append('%s:%d: include "vxn/asio.h" instead' % (path, n))
    for o in offences:
        print(o)
    return 1 if offences else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
