#!/usr/bin/env python3
"""Compare the module's code table with Unicode's Unihan database.

Unihan gives, for every ideograph that Hong Kong submitted, its Big5-HKSCS
code: kIRG_HSource values "H-XXXX", "HB0-XXXX", "HB1-XXXX", "HB2-XXXX"
(Unihan_IRGSources) and kHKSCS values "XXXX" (Unihan_OtherMappings).  Every
such code must map to that ideograph in big5hk2008_unicode_tab, read from the
built module, except the codes listed in KNOWN below.

Usage: unihan_check.py <module.so> [<unihan dir>]
Exit 0 on agreement, 1 on a difference, 77 (skip) when Unihan is missing.
"""
import bz2
import ctypes
import os
import re
import sys

# Codes where the table keeps a value other than Unihan's, with the reason.
KNOWN = {
    0x8FA8: "one of the codes that map to a compatibility ideograph of the "
            "supplement (test_tables lists them); Unihan names the unified "
            "ideograph as well, the table keeps the compatibility one",
    0x91B5: "Unihan names a second ideograph; the table's value is the one "
            "that the per-range value sums (test_tables RangeCountsAndSums) confirm",
    0x9D73: "Unihan names a second ideograph; the table's value is the one "
            "that the per-range value sums (test_tables RangeCountsAndSums) confirm",
}

ROWS = 18470
SKIP = 77
SOURCE_FIELD = re.compile(r"^U\+([0-9A-F]+)\tkIRG_HSource\t(H|HB0|HB1|HB2)-([0-9A-F]{4})$")
HKSCS_FIELD = re.compile(r"^U\+([0-9A-F]+)\tkHKSCS\t([0-9A-F]{4})$")


class CodePair(ctypes.Structure):
    _fields_ = [("key", ctypes.c_uint32), ("value", ctypes.c_uint32)]


def module_table(path):
    lib = ctypes.CDLL(path)
    rows = (CodePair * ROWS).in_dll(lib, "big5hk2008_unicode_tab")
    return {r.key: r.value for r in rows}


def unihan_codes(directory):
    """code -> set of code points Unihan names for it."""
    codes = {}
    for name, pattern in (("Unihan_IRGSources.txt.bz2", SOURCE_FIELD),
                          ("Unihan_OtherMappings.txt.bz2", HKSCS_FIELD)):
        with bz2.open(os.path.join(directory, name), "rt", encoding="utf-8") as f:
            for line in f:
                m = pattern.match(line.rstrip("\n"))
                if m:
                    codes.setdefault(int(m.group(m.lastindex), 16), set()).add(int(m.group(1), 16))
    return codes


def main():
    module = sys.argv[1]
    directory = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/unicode"
    needed = [os.path.join(directory, n) for n in ("Unihan_IRGSources.txt.bz2", "Unihan_OtherMappings.txt.bz2")]
    missing = [p for p in needed if not os.path.exists(p)]
    if missing:
        print("SKIP: Unihan database not found (%s); install the unicode-data package" % ", ".join(missing))
        return SKIP

    table = module_table(module)
    codes = unihan_codes(directory)
    agree, differ = 0, {}
    for code, points in sorted(codes.items()):
        if table.get(code) in points and len(points) == 1:
            agree += 1
        else:
            differ[code] = (table.get(code), points)

    failed = False
    for code, (ours, theirs) in sorted(differ.items()):
        shown = "%04X: table %s, Unihan %s" % (
            code, "none" if ours is None else "U+%04X" % ours, ", ".join("U+%04X" % p for p in sorted(theirs)))
        if code in KNOWN:
            print("known   " + shown + " (" + KNOWN[code] + ")")
        else:
            print("NEW     " + shown)
            failed = True
    for code in sorted(set(KNOWN) - set(differ)):
        print("GONE    %04X is listed as a known difference but now agrees; update KNOWN" % code)
        failed = True
    print("%d of %d Unihan codes agree with the table, %d differ (%d known)"
          % (agree, len(codes), len(differ), len(set(differ) & set(KNOWN))))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
