#!/usr/bin/env python3
"""Which mapping tables each built module holds, against what its pair reads,
and the modules' sizes once stripped.

Each module is described on the command line by its pair-list facts:

  --module FILE SOURCE TARGET SOURCE_BMP_ONLY TARGET_UNIT HAS_BULK

(SOURCE_BMP_ONLY and HAS_BULK are 0 or 1, TARGET_UNIT is the target's code
unit in bytes).  The tables a module holds are read from its symbol table
(nm on the unstripped file; a stripped copy has no symbols): every defined
data object of TABLES below, and every other data object of 64 KiB or more,
which is a table this test does not know yet.  The expected set comes from
the pair alone (the rules in TABLES): decode tables only in modules that read
Big5, way-back tables only in modules that write it, each bulk table only
where the pair's bulk converter reads it, and the exported rows exactly
where the export list names them (the module's dynamic symbols).

With --sizes, each module is stripped instead (strip -o, into a scratch
directory) and its size checked: every module at most MODULE_MAX bytes, a
module writing Big5 at most WAY_BACK_MAX, all of them together at most
ALL_MAX.

Prints each module's tables (or sizes) and ends with "N passed, N failed".
Standard library only.
"""

import argparse
import os
import subprocess
import sys
import tempfile

BIG5 = "BIG5-HKSCS2008"

WAY_BACK_MAX = 600 * 1000
MODULE_MAX = 1000 * 1000
ALL_MAX = 6 * 1000 * 1000

LARGE = 64 * 1024  # a data object this large is a table


def reads_big5(p):
    return p.source == BIG5


def writes_big5(p):
    return p.target == BIG5


def decode_bulk(p):
    return reads_big5(p) and p.has_bulk


# Every table of the modules, with when a module holds it and why.
TABLES = [
    ("big5hk2008_unicode_tab", lambda p: p.exports("big5hk2008_unicode_tab"),
     "the decode rows: only where the export list names them (nothing converting reads them)"),
    ("big5hk2008_direct_index", reads_big5,
     "the step's decode index: only where Big5 is read (the way back's descriptor only writes)"),
    ("big5hk2008_bmp_direct_index", lambda p: decode_bulk(p) and p.target_unit == 2,
     "decode bulk: the 16-bit units of the plain loops, for targets of 16-bit units"),
    ("big5hk2008_block_units", lambda p: decode_bulk(p) and p.target_unit == 2,
     "decode bulk: the block decoder's units, for targets of 16-bit units"),
    ("big5hk2008_utf8_units", lambda p: decode_bulk(p) and p.target == "UTF-8",
     "decode bulk: the UTF-8 bytes, for UTF-8 only"),
    ("big5hk2008_utf16_pairs", decode_bulk,
     "decode bulk: the values beyond U+FFFF, for every target"),
    ("unicode_big5hk2008_way_back_tab", writes_big5,
     "the way back's rows: every module writing Big5"),
    ("big5hk2008_way_back_bmp_index", writes_big5,
     "the way back's BMP index: every module writing Big5"),
    ("big5hk2008_way_back_plane2_index", lambda p: writes_big5(p) and p.has_bulk and not p.source_bmp_only,
     "way-back bulk: plane 2, for sources with characters beyond U+FFFF"),
    # Filled from the BMP index at the first open (static storage), so named
    # by the function that holds it.
    ("_ZZ25big5hk2008_way_back_wordsvE5table", lambda p: writes_big5(p) and p.has_bulk,
     "way-back bulk: the block loops' two output bytes per BMP value, every pair writing Big5"),
]
KNOWN = {name for name, _, _ in TABLES}


class Pair:
    def __init__(self, file, source, target, source_bmp_only, target_unit, has_bulk):
        self.file = file
        self.name = os.path.basename(file)
        self.source = source
        self.target = target
        self.source_bmp_only = source_bmp_only == "1"
        self.target_unit = int(target_unit)
        self.has_bulk = has_bulk == "1"
        self.exported = set()

    def exports(self, symbol):
        return symbol in self.exported


def symbols(nm, path, dynamic):
    """Defined data objects of a file: {name: size}."""
    args = [nm, "--defined-only", "-S"] + (["-D"] if dynamic else []) + [path]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "rRdDbBvV":
            found[fields[3].split("@")[0]] = int(fields[1], 16)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--strip", default="strip")
    parser.add_argument("--sizes", action="store_true", help="check the stripped sizes instead")
    parser.add_argument("--module", nargs=6, action="append", required=True,
                        metavar=("FILE", "SOURCE", "TARGET", "SOURCE_BMP_ONLY", "TARGET_UNIT", "HAS_BULK"))
    args = parser.parse_args()
    pairs = [Pair(*m) for m in args.module]

    passed = failed = 0

    def check(ok, message):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL: " + message)

    for p in [] if args.sizes else pairs:
        held = symbols(args.nm, p.file, dynamic=False)
        p.exported = set(symbols(args.nm, p.file, dynamic=True))
        tables = sorted(n for n, size in held.items() if n in KNOWN or size >= LARGE)
        print("%s: %s" % (p.name, " ".join("%s (%d KiB)" % (n, held[n] // 1024) for n in tables) or "no tables"))
        for name, expected, why in TABLES:
            has = name in held
            want = bool(expected(p))
            check(has == want, "%s %s %s, but %s (%s)" % (
                p.name, "holds" if has else "lacks", name,
                "it " + ("reads" if want else "does not read") + " it" if name != "big5hk2008_unicode_tab"
                else "its export list " + ("names" if want else "does not name") + " it", why))
        for name in tables:
            check(name in KNOWN, "%s holds %s (%d bytes), a table this test does not know: add it to TABLES "
                  "in tests/module_tables.py with the pairs that read it" % (p.name, name, held[name]))

    if args.sizes:
        total = 0
        with tempfile.TemporaryDirectory() as scratch:
            for p in pairs:
                copy = os.path.join(scratch, p.name)
                subprocess.run([args.strip, "-o", copy, p.file], check=True)
                size = os.path.getsize(copy)
                total += size
                print("%s: %d bytes stripped" % (p.name, size))
                limits = [(MODULE_MAX, "every module")]
                if writes_big5(p):
                    limits.append((WAY_BACK_MAX, "a module writing Big5 (no decode bulk tables)"))
                for limit, what in limits:
                    check(size <= limit, "%s is %d bytes stripped, %d over the %d of %s" % (
                        p.name, size, size - limit, limit, what))
        print("all %d modules: %d bytes stripped" % (len(pairs), total))
        check(total <= ALL_MAX, "the %d modules are %d bytes stripped together, %d over the %d of all of them" % (
            len(pairs), total, total - ALL_MAX, ALL_MAX))

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
