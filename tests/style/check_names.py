#!/usr/bin/env python3
"""Keeps one naming style in the library, the simulator, the tools and their tests.

Constants are snake_case; names the board protocol or the public header give
(registers, register bits, frame bytes, modes) keep their given form, which is
UPPER_CASE or, for the header's enumerators, the header's own spelling. Test
suites and tests are snake_case; a suite may also carry the name of the unit it
tests. The older `kName` form is refused everywhere, comments included, so that
no text refers to a name that no longer exists.

Usage: check_names.py ROOT [FILE ...]   (no FILE: every source under ROOT)
Prints one line per offence and exits 1 if there is any.
       check_names.py --self-test ROOT FIXTURE
Checks FIXTURE and exits 0 only if the lines reported are exactly those
marked "// offence".
"""
import os
import re
import sys

SOURCE_DIRS = ('library', 'common', 'sim', 'tools', 'python', 'tests', 'bench', 'fuzz')
SUFFIXES = ('.h', '.hpp', '.c', '.cpp')

snake = re.compile(r'^[a-z][a-z0-9_]*$')
upper = re.compile(r'^[A-Z][A-Z0-9_]*$')
# kHz and the like are units, not names.
k_name = re.compile(r'\bk(?!Hz\b)[A-Z][A-Za-z0-9]*\b')
# The name declared by a constexpr or namespace-scope const, after its type.
constant = re.compile(r'^\s*(?:static\s+|inline\s+)*(?:constexpr|const)\b(?!\s*auto\b)[^=;(){}]*?\b([A-Za-z_]\w*)\s*(?:=|\{|\[)')
test = re.compile(r'^\s*(TEST|TEST_F|TEST_P|TYPED_TEST)\(\s*(\w+)\s*,\s*(\w+)')
instantiate = re.compile(r'^\s*INSTANTIATE_TEST_SUITE_P\(\s*(\w+)\s*,')
hex_literal = re.compile(r'0x[0-9A-F]+')


def test_name_ok(name):
    # Words apart by underscores, each lower case, or a name of the code as
    # written (config_MCA) or a literal (0xDD); never CamelCase.
    words = hex_literal.sub('0x', name).split('_')
    return name[:1].islower() and all(w == w.lower() or w == w.upper() for w in words)


def interface_enumerators(root):
    header = os.path.join(root, 'library', 'include', 'VXN_DPP.h')
    names = set()
    with open(header, encoding='utf-8') as f:
        for body in re.findall(r'enum\s+\w*\s*\{([^}]*)\}', f.read()):
            body = re.sub(r'/\*.*?\*/', '', body, flags=re.S)
            names.update(m.group(1) for m in re.finditer(r'\b([A-Za-z_]\w*)\s*(?:=|,|$)', body))
    return names


def unit_names(root):
    names = set()
    for d in ('library/src', 'sim/src', 'tools'):
        for _, _, files in os.walk(os.path.join(root, d)):
            names.update(os.path.splitext(f)[0] for f in files)
    return names


def sources(root):
    for d in SOURCE_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, d)):
            for f in sorted(files):
                if f.endswith(SUFFIXES):
                    yield os.path.join(dirpath, f)


def check(path, given, units):
    offences = []
    with open(path, encoding='utf-8', errors='replace') as f:
        lines = f.read().split('\n')
    for n, line in enumerate(lines, 1):
        where = '%s:%d' % (path, n)
        for m in k_name.finditer(line):
            offences.append('%s: "%s": constants are snake_case, not kName' % (where, m.group(0)))
        m = constant.match(line)
        if m and not line.lstrip().startswith('//'):
            name = m.group(1)
            if not (snake.match(name) or upper.match(name) or name in given):
                offences.append('%s: constant "%s" is neither snake_case nor a given name' % (where, name))
        m = test.match(line)
        if m:
            suite, name = m.group(2), m.group(3)
            if not (snake.match(suite) or suite in units):
                offences.append('%s: test suite "%s" is not snake_case nor a unit\'s name' % (where, suite))
            if not test_name_ok(name):
                offences.append('%s: test "%s" is not snake_case' % (where, name))
        m = instantiate.match(line)
        if m and not snake.match(m.group(1)):
            offences.append('%s: instantiation "%s" is not snake_case' % (where, m.group(1)))
    return offences


def self_test(root, fixture):
    given, units = interface_enumerators(root), unit_names(root)
    reported = {int(o.split(':')[1]) for o in check(fixture, given, units)}
    with open(fixture, encoding='utf-8') as f:
        marked = {n for n, line in enumerate(f, 1) if '// offence' in line}
    for n in sorted(marked - reported):
        print('%s:%d: not reported' % (fixture, n))
    for n in sorted(reported - marked):
        print('%s:%d: reported, yet not an offence' % (fixture, n))
    return 0 if marked == reported else 1


def main(argv):
    if len(argv) == 4 and argv[1] == '--self-test':
        return self_test(argv[2], argv[3])
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    files = argv[2:] or list(sources(root))
    given, units = interface_enumerators(root), unit_names(root)
    offences = [o for path in files for o in check(path, given, units)]
    for o in offences:
        print(o)
    return 1 if offences else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
