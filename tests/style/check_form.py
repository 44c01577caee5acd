#!/usr/bin/env python3
"""Checks that every C and C++ source keeps the form .clang-format gives it.

Usage: check_form.py CLANG_FORMAT ROOT
Prints clang-format's findings and exits 1 if any file would change.
"""
import subprocess
import sys

sys.dont_write_bytecode = True  # leave the source tree as it is
from check_names import sources  # noqa: E402 (the same sources as the naming check)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    clang_format, root = argv[1], argv[2]
    files = list(sources(root))
    if not files:
        print('no sources under %s' % root)
        return 1
    # --style=file finds the root's .clang-format from each file's directory.
    run = subprocess.run([clang_format, '--dry-run', '--Werror', '--style=file'] + files,
                         capture_output=True, text=True)
    sys.stdout.write(run.stderr)
    if run.returncode != 0:
        print('run clang-format -i on the files above')
    return 1 if run.returncode != 0 else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
