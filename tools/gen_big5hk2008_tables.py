#!/usr/bin/env python3
"""Generate src/encodings/BIG5-HKSCS2008_tables.cpp, the BIG5-HKSCS:2008 to
UCS-4 table big5hk2008_unicode_tab.

Sources, combined in this order:
  1. Python's "big5hkscs" codec, for every two-byte code with lead byte
     0x87..0xFE that it decodes (the HKSCS-2004 repertoire plus Big5);
  2. the C library's iconv converter "BIG5-HKSCS", for the 68 codes that the
     2008 edition adds (0x877A..0x877E, 0x87A1..0x87DF);
  3. fixed rows: seven Big5 codes without a Unicode character map to U+FFFD,
     and the four composed characters (one Big5 code, two code points in
     Unicode) hold private-use values; the reader turns those codes into
     pincs before any lookup.

Every published invariant of the table (row counts, sums, absent codes,
known rows, duplicates) is checked before anything is written; a failed
check aborts with a message and writes nothing.

Usage, from the source root:
  python3 tools/gen_big5hk2008_tables.py           write the table
  python3 tools/gen_big5hk2008_tables.py --check   fail if the committed
                                                   table differs
Standard library only.
"""

import argparse
import ctypes
import ctypes.util
import os
import sys

OUTPUT_REL = os.path.join("src", "encodings", "BIG5-HKSCS2008_tables.cpp")
COMMAND = "python3 tools/gen_big5hk2008_tables.py"
ROWS = 18470

# Exit status when a data source is missing on this machine (so that a test
# can tell "cannot regenerate here" from "the table is wrong").
EXIT_NO_SOURCE = 77

TRAILS = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))
LEADS = range(0x87, 0xFF)


def valid_codes():
    return [lead << 8 | t for lead in LEADS for t in TRAILS]


ADDED_2008 = [c for c in valid_codes()
              if 0x877A <= c <= 0x877E or 0x87A1 <= c <= 0x87DF]

# Big5 codes without a Unicode character.
REPLACEMENT_CODES = [0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE]

# Composed characters: Big5 code -> private-use value of its table row.
COMPOSED = {0x8862: 0xF325, 0x8864: 0xF327, 0x88A3: 0xF344, 0x88A5: 0xF346}


class SourceMissing(Exception):
    pass


class CheckFailed(Exception):
    pass


# ---------------------------------------------------------------------------
# Sources

def from_python_codec():
    """Codes that Python's big5hkscs codec decodes; composed codes come
    back as two code points and are returned separately."""
    single, composed = {}, {}
    for code in valid_codes():
        try:
            text = bytes([code >> 8, code & 0xFF]).decode("big5hkscs")
        except UnicodeDecodeError:
            continue
        if len(text) == 1:
            single[code] = ord(text)
        else:
            composed[code] = [ord(ch) for ch in text]
    return single, composed


def from_libc_iconv(codes):
    """Values of the given codes through the C library's BIG5-HKSCS."""
    libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
    libc.iconv_open.restype = ctypes.c_void_p
    libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.iconv.restype = ctypes.c_size_t
    libc.iconv.argtypes = [ctypes.c_void_p,
                           ctypes.POINTER(ctypes.c_char_p),
                           ctypes.POINTER(ctypes.c_size_t),
                           ctypes.POINTER(ctypes.c_char_p),
                           ctypes.POINTER(ctypes.c_size_t)]
    libc.iconv_close.argtypes = [ctypes.c_void_p]
    cd = libc.iconv_open(b"UCS-4BE", b"BIG5-HKSCS")
    if cd is None or cd == ctypes.c_void_p(-1).value:
        raise SourceMissing("the C library has no iconv converter BIG5-HKSCS")
    result = {}
    try:
        for code in codes:
            src = ctypes.create_string_buffer(bytes([code >> 8, code & 0xFF]), 2)
            dst = ctypes.create_string_buffer(32)
            inp = ctypes.c_char_p(ctypes.addressof(src))
            inleft = ctypes.c_size_t(2)
            outp = ctypes.c_char_p(ctypes.addressof(dst))
            outleft = ctypes.c_size_t(len(dst))
            rc = libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft),
                            ctypes.byref(outp), ctypes.byref(outleft))
            # Flush: the converter may hold a character back.
            flush = libc.iconv(cd, None, None,
                               ctypes.byref(outp), ctypes.byref(outleft))
            if rc == ctypes.c_size_t(-1).value or flush == ctypes.c_size_t(-1).value \
                    or inleft.value != 0:
                raise CheckFailed("iconv BIG5-HKSCS does not convert 0x%04X" % code)
            out = dst.raw[:len(dst) - outleft.value]
            if len(out) != 4:
                raise CheckFailed("iconv BIG5-HKSCS gives %d bytes for 0x%04X"
                                  % (len(out), code))
            result[code] = int.from_bytes(out, "big")
    finally:
        libc.iconv_close(cd)
    return result


def build_table():
    single, composed = from_python_codec()
    expected_composed = {0x8862: [0x00CA, 0x0304], 0x8864: [0x00CA, 0x030C],
                         0x88A3: [0x00EA, 0x0304], 0x88A5: [0x00EA, 0x030C]}
    if composed != expected_composed:
        raise CheckFailed("codec's two-code-point codes differ: %r" % composed)
    overlap = [c for c in ADDED_2008 if c in single]
    if overlap:
        raise CheckFailed("codec already decodes 2008 codes %s"
                          % ", ".join("0x%04X" % c for c in overlap))
    table = dict(single)
    table.update(from_libc_iconv(ADDED_2008))
    for code in REPLACEMENT_CODES:
        table[code] = 0xFFFD
    table.update(COMPOSED)
    return table


# ---------------------------------------------------------------------------
# Checks

# (first, last, rows, absent, values above U+FFFF, sum of values)
RANGES = [
    (0x8740, 0x87FE, 125, 32, 40, 8311093),
    (0x8840, 0x88FE, 73, 84, 7, 1430163),
    (0x8940, 0xA0FE, 3648, 120, 1375, 270759344),
    (0xA140, 0xA3FE, 408, 63, 0, 11750238),
    (0xA440, 0xC67E, 5401, 0, 0, 158922851),
    (0xC6A1, 0xC8FE, 359, 49, 3, 4443052),
    (0xC940, 0xF9D5, 7652, 0, 0, 236053691),
    (0xF9D6, 0xF9FE, 41, 0, 0, 587268),
    (0xFA40, 0xFEFE, 763, 22, 288, 54601185),
    (0x8740, 0xFEFE, 18470, 370, 1713, 746858885),
]

# Codes without a row; "a..b" is an inclusive run of valid codes.
ABSENT = """
8766 87E0..87FE
88AB..88FE
8942 8944..8945 894A..894B 89A7..89AA 89AF 89B3..89B4 89C0 89C4 8A42 8A63
8A75 8AAB 8AB1 8ABA 8AC8 8ACD 8ADD..8ADE 8AF5 8B54 8BDD 8BFE 8CA6
8CC6..8CC8 8CCD 8CE5 8D41 8E69 8E6F 8E7E 8EAB 8EB4 8ECD 8ED0 8F57 8F69 8F6E
8FCB..8FCC 8FFE 906D 907A 90DC 90F1 91BF 9244 92AF..92B2 92C8 92D1 9447
94CA 95D9 9644 96ED 96FC 9B61 9B76 9B78 9B7B 9BC6 9BDE 9BEC 9BF6 9C42 9C53
9C62 9C68 9C6B 9C77 9CBC..9CBD 9CD0 9D57 9D5A 9DC4 9EA9 9EAC 9EC4 9EEF 9EF4
9EFD 9F4E 9F60 9F66 9FAD 9FB1 9FC0 9FC8 9FCB 9FD8 9FDA 9FE6 9FEA 9FEF A054
A057 A05A A062..A063 A072 A077 A0A5 A0AD A0AF A0D3 A0D5 A0DF A0E1 A0E4
A3C0..A3FE
C6CF C6D3 C6D5 C6D7 C6DE..C6DF C8A5..C8CC C8F2..C8F4
FA5F FA66 FABD FAC5 FAD5 FB48 FBB8 FBF3 FBF9 FC4F FC6C FCB9 FCE2 FCF1
FDB7..FDB8 FDBB FDF1 FE52 FE6F FEAA FEDD
"""

KNOWN_ROWS = {
    0x8740: 0x43F0, 0x8745: 0x27267, 0x87DC: 0x2ADFF, 0x8840: 0x31C0,
    0x8866: 0x00CA, 0x88A7: 0x00EA, 0x88AA: 0x23DB, 0xA140: 0x3000,
    0xA3BF: 0x02CB, 0xA440: 0x4E00, 0xC67E: 0x7C72, 0xC6A1: 0x2460,
    0xC6CD: 0x2F33, 0xC7F3: 0x0410, 0xC8A4: 0x27607, 0xC8CD: 0xFFE2,
    0xC940: 0x4E42, 0xF9D5: 0x9F98, 0xF9D6: 0x7881, 0xF9FE: 0xFFED,
    0xFA40: 0x20547, 0xFEFE: 0x79D4,
    # Codes where published Big5 tables disagree.
    0xA145: 0x2022, 0xA14E: 0xFF64, 0xA1C2: 0x203E, 0xA1C4: 0xFF3F,
    0xA1E3: 0x223C, 0xA1F2: 0x2641, 0xA1F3: 0x2609, 0xA241: 0xFF0F,
    0xA242: 0xFF3C, 0xA244: 0x00A5, 0xA246: 0x00A2, 0xA247: 0x00A3,
    0xC94A: 0xFA0C, 0xDDFC: 0xFA0D,
    # Seen through the encoding.
    0xF9F9: 0x2550, 0xA2A4: 0x2550, 0xA451: 0x5341,
}

ROW_POSITIONS = {0x8740: 0, 0x8840: 125, 0x8940: 198, 0xA140: 3846,
                 0xA440: 4254, 0xC6A1: 9655, 0xC940: 10014, 0xF9D6: 17666,
                 0xFA40: 17707, 0xFEFE: 18469}

# Values held by more than one code.
DUPLICATES = {
    0x256D: [0xA27E, 0xF9FA], 0x256E: [0xA2A1, 0xF9FB],
    0x2570: [0xA2A2, 0xF9FC], 0x256F: [0xA2A3, 0xF9FD],
    0x2550: [0xA2A4, 0xF9F9], 0x255E: [0xA2A5, 0xF9E9],
    0x256A: [0xA2A6, 0xF9EA], 0x2561: [0xA2A7, 0xF9EB],
    0xFFFD: REPLACEMENT_CODES,
}

COMPAT_SUPPLEMENT_CODES = [0x8BC3, 0x8EFD, 0x8FA8, 0x8FF0, 0x957A, 0x9874,
                           0x9AC8, 0x9C52, 0xA047, 0xFC48, 0xFC77]
COMPAT_BMP_ROWS = {0x8BF8: 0xF907, 0xC94A: 0xFA0C, 0xDDFC: 0xFA0D}


def absent_codes():
    order = valid_codes()
    index = {c: i for i, c in enumerate(order)}
    codes = []
    for item in ABSENT.split():
        first, _, last = item.partition("..")
        lo = int(first, 16)
        hi = int(last, 16) if last else lo
        codes.extend(order[index[lo]:index[hi] + 1])
    return codes


def is_private_use(v):
    return 0xE000 <= v <= 0xF8FF or 0xF0000 <= v <= 0x10FFFF


def check_table(table):
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    codes = set(valid_codes())
    keys = sorted(table)
    expect(len(keys) == ROWS, "%d rows, not %d" % (len(keys), ROWS))
    stray = [k for k in keys if k not in codes]
    expect(not stray, "keys outside the valid codes: %s" % stray[:10])

    for lo, hi, rows, absent, above, total in RANGES:
        in_range = [table[k] for k in keys if lo <= k <= hi]
        n_codes = sum(1 for c in codes if lo <= c <= hi)
        name = "range 0x%04X..0x%04X" % (lo, hi)
        expect(len(in_range) == rows, "%s: %d rows, not %d" % (name, len(in_range), rows))
        expect(n_codes - len(in_range) == absent,
               "%s: %d absent, not %d" % (name, n_codes - len(in_range), absent))
        n_above = sum(1 for v in in_range if v > 0xFFFF)
        expect(n_above == above, "%s: %d above U+FFFF, not %d" % (name, n_above, above))
        expect(sum(in_range) == total, "%s: sum %d, not %d" % (name, sum(in_range), total))

    missing = sorted(codes - set(keys))
    expected_missing = sorted(absent_codes())
    expect(missing == expected_missing,
           "absent codes differ: extra %s, rows for %s" % (
               ["%04X" % c for c in sorted(set(missing) - set(expected_missing))][:20],
               ["%04X" % c for c in sorted(set(expected_missing) - set(missing))][:20]))

    for k, v in sorted(KNOWN_ROWS.items()):
        expect(table.get(k) == v, "0x%04X: %s, not U+%04X" % (
            k, "U+%04X" % table[k] if k in table else "absent", v))
    for k, pos in sorted(ROW_POSITIONS.items()):
        expect(k in table and keys.index(k) == pos, "0x%04X is not row %d" % (k, pos))

    by_value = {}
    for k in keys:
        by_value.setdefault(table[k], []).append(k)
    expect(len(by_value) == 18456, "%d distinct values, not 18456" % len(by_value))
    repeated = {v: ks for v, ks in by_value.items() if len(ks) > 1}
    expect(repeated == DUPLICATES, "repeated values differ: %s" % {
        "U+%04X" % v: ["%04X" % k for k in ks] for v, ks in repeated.items()
        if DUPLICATES.get(v) != ks})

    values = [table[k] for k in keys]
    expect(max(values) == 0x2F9D4, "largest value U+%04X, not U+2F9D4" % max(values))
    low = [k for k in keys if table[k] < 0xA2]
    expect(not low, "values below U+00A2 at %s" % ["%04X" % k for k in low])
    bad = [k for k in keys if 0xD800 <= table[k] <= 0xDFFF or table[k] >= 0xFFFF0000]
    expect(not bad, "surrogate or pinc values at %s" % ["%04X" % k for k in bad])
    pua = {k: table[k] for k in keys if is_private_use(table[k])}
    expect(pua == COMPOSED, "private-use rows: %s" % {
        "%04X" % k: "U+%04X" % v for k, v in pua.items()})

    ext_b = [k for k in keys if 0x20000 <= table[k] <= 0x2A6DF]
    ext_c = [k for k in keys if 0x2A700 <= table[k] <= 0x2B73F]
    supp = [k for k in keys if 0x2F800 <= table[k] <= 0x2FA1F]
    above = [k for k in keys if table[k] > 0xFFFF]
    expect(len(above) == 1713, "%d values above U+FFFF, not 1713" % len(above))
    expect(len(ext_b) == 1701, "%d Extension B values, not 1701" % len(ext_b))
    expect(ext_c == [0x87DC], "Extension C values at %s" % ["%04X" % k for k in ext_c])
    expect(supp == COMPAT_SUPPLEMENT_CODES,
           "compatibility supplement values at %s" % ["%04X" % k for k in supp])
    compat = {k: table[k] for k in keys if 0xF900 <= table[k] <= 0xFAFF}
    expect(compat == COMPAT_BMP_ROWS, "BMP compatibility ideographs: %s" % {
        "%04X" % k: "U+%04X" % v for k, v in compat.items()})

    if failures:
        raise CheckFailed("\n  ".join(["table checks failed:"] + failures))


# ---------------------------------------------------------------------------
# Output

PER_LINE = 4


def render(table):
    lines = [
        "// Generated by tools/gen_big5hk2008_tables.py, do not edit.",
        "//",
        "// BIG5-HKSCS:2008 two-byte code -> UCS-4, sorted by code.  Built from",
        "// Python's big5hkscs codec, the C library's iconv BIG5-HKSCS (for the",
        "// 68 codes added in 2008) and fixed rows for the seven U+FFFD codes",
        "// and the four composed characters.  To regenerate, from the source",
        "// root:",
        "//   " + COMMAND,
        "",
        "#include <icv/icv_module.h>",
        "",
        '#include "encodings/BIG5-HKSCS2008_index.h"',
        "",
        'extern "C" {',
        "ICV_EXPORT extern const code_pair big5hk2008_unicode_tab[BIG5HK2008_UNICODE_ROWS];",
        "constexpr code_pair big5hk2008_unicode_tab[BIG5HK2008_UNICODE_ROWS] = {",
    ]
    rows = ["{0x%04X, 0x%04X}," % (k, table[k]) for k in sorted(table)]
    for i in range(0, len(rows), PER_LINE):
        lines.append("    " + " ".join(rows[i:i + PER_LINE]))
    lines += [
        "};",
        "}",
        "",
        "// The direct indexes, derived from the rows above while compiling.",
        "constexpr big5hk2008_index big5hk2008_direct_index = "
        "make_big5hk2008_index(big5hk2008_unicode_tab);",
        "constexpr big5hk2008_bmp_index big5hk2008_bmp_direct_index = "
        "make_big5hk2008_bmp_index(big5hk2008_direct_index);",
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="regenerate in memory and fail if the committed file differs")
    parser.add_argument("--output", help="file to write (default: %s under the source root)"
                        % OUTPUT_REL)
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = args.output or os.path.join(root, OUTPUT_REL)

    try:
        table = build_table()
        check_table(table)
    except SourceMissing as e:
        print("gen_big5hk2008_tables: %s" % e, file=sys.stderr)
        return EXIT_NO_SOURCE
    except CheckFailed as e:
        print("gen_big5hk2008_tables: %s" % e, file=sys.stderr)
        return 1
    text = render(table)

    if args.check:
        try:
            with open(path, encoding="utf-8", newline="") as f:
                current = f.read()
        except OSError as e:
            print("gen_big5hk2008_tables: cannot read %s: %s" % (path, e), file=sys.stderr)
            return 1
        if current != text:
            print("gen_big5hk2008_tables: %s is out of date; run: %s" % (path, COMMAND),
                  file=sys.stderr)
            return 1
        print("gen_big5hk2008_tables: %s is up to date" % path)
        return 0

    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    print("gen_big5hk2008_tables: wrote %d rows to %s" % (len(table), path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
