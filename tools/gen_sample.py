#!/usr/bin/env python3
"""Generate samples/hongkong.big5hkscs, a short BIG5-HKSCS:2008 text for the
demo and for people trying the converter, and its damaged copy
samples/hongkong-damaged.big5hkscs.

The bytes come from the module's mapping table
(src/encodings/BIG5-HKSCS2008_decode_rows.inc): every character of the sample is
looked up there, so the sample holds only codes the module maps.  Lines
cover ASCII, standard Big5 (codes that Python's plain "big5" codec knows
too), HKSCS characters (codes it does not know), the four composed
characters, characters beyond U+FFFF, and codes added in 2008, each marked
with "*" where this machine's Python "big5hkscs" codec (an older edition
of the table) rejects it.  The damaged copy is the sample with illegal
bytes inserted: bytes that are never a lead byte, a code without a
character, and a lead byte cut by the end of a line.

The first line of each file says how it was made and how to remake it.

Usage, from the source root:
  python3 tools/gen_sample.py           write the samples
  python3 tools/gen_sample.py --check   fail if a committed sample differs
Standard library only.
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "src", "encodings", "BIG5-HKSCS2008_decode_rows.inc")
SAMPLE = os.path.join(ROOT, "samples", "hongkong.big5hkscs")
DAMAGED = os.path.join(ROOT, "samples", "hongkong-damaged.big5hkscs")

COMPOSED = (0x8862, 0x8864, 0x88A3, 0x88A5)
BIG5_TEXT = "香港特別行政區，維多利亞港的夜景。"
# Cantonese, written with HKSCS characters among standard ones.
HKSCS_TEXT = "佢哋喺度食緊嘢，唔該晒！冇問題啦。"
BEYOND_BMP_COUNT = 6
# Codes of the 2008 edition (0x877A..0x877E, 0x87A1..0x87DF): a few that
# Unicode had before, and the five that Unicode took in for it (U+9FC7..).
ADDED_2008_RANGES = ((0x877A, 0x877E), (0x87A1, 0x87DF))
ADDED_2008 = (0x877A, 0x87A4, 0x87C2, 0x87D2, 0x87D6, 0x87DA, 0x87DF)
REJECT_MARK = b"*"
# The damage: (line, the text after which the bytes go, the bytes).  Never
# lead bytes (0x80, 0xFF), a well-formed code without a character (0x8766),
# and a lead byte followed by the line feed (0xA4).
DAMAGE = (
    ("Big5", "Big5:      香港", b"\x80"),
    ("HKSCS", "HKSCS:     佢哋喺度", b"\xff"),
    ("Beyond", "Beyond BMP (no UCS-2 form): ", b"\x87\x66"),
    ("ASCII", "ASCII:     Hello from Hong Kong, 2008. 0123456789", b"\xa4"),
)



def read_table():
    rows = {}
    with open(TABLE, encoding="utf-8") as f:
        for code, value in re.findall(r"\{0x([0-9A-F]{4}), 0x([0-9A-F]+)\}", f.read()):
            rows[int(code, 16)] = int(value, 16)
    if len(rows) != 18470:
        sys.exit("gen_sample: expected 18470 table rows, found %d" % len(rows))
    return rows


def is_standard_big5(code, value):
    try:
        return code.to_bytes(2, "big").decode("big5") == chr(value)
    except UnicodeDecodeError:
        return False


def encoder(rows):
    by_char = {}
    for code in sorted(rows):
        by_char.setdefault(rows[code], code)

    def encode(text):
        out = bytearray()
        for ch in text:
            if ord(ch) < 0x80:
                out.append(ord(ch))
                continue
            code = by_char.get(ord(ch))
            if code is None:
                sys.exit("gen_sample: %r (U+%04X) is not in the table" % (ch, ord(ch)))
            out += code.to_bytes(2, "big")
        return bytes(out)

    return encode, by_char


def python_rejects(code):
    """True where this Python's own big5hkscs codec has no character for
    the code (it knows an older edition of the table)."""
    try:
        code.to_bytes(2, "big").decode("big5hkscs")
    except UnicodeDecodeError:
        return True
    return False


def is_illegal(junk, following, rows):
    """True where the bytes, followed by the byte `following`, are no
    character of the table: a two-byte code without a row, a byte that
    never leads, or a lead byte whose next byte cannot trail."""
    if len(junk) == 2:
        return 0x81 <= junk[0] <= 0xFE and int.from_bytes(junk, "big") not in rows
    trail = 0x40 <= following <= 0x7E or 0xA1 <= following <= 0xFE
    return len(junk) == 1 and junk[0] >= 0x80 and (not 0x81 <= junk[0] <= 0xFE or not trail)


def build():
    """The sample and its damaged copy, as bytes."""
    rows = read_table()
    encode, by_char = encoder(rows)
    for ch in BIG5_TEXT:
        if ord(ch) >= 0x80 and not is_standard_big5(by_char[ord(ch)], ord(ch)):
            sys.exit("gen_sample: %r is not standard Big5" % ch)
    hkscs = [ch for ch in HKSCS_TEXT if ord(ch) >= 0x80 and not is_standard_big5(by_char[ord(ch)], ord(ch))]
    if len(hkscs) < 3:
        sys.exit("gen_sample: the HKSCS line holds too few HKSCS characters")
    beyond = [code for code in sorted(rows) if rows[code] > 0xFFFF][:BEYOND_BMP_COUNT]
    added = []
    for code in ADDED_2008:
        if code not in rows or not any(lo <= code <= hi for lo, hi in ADDED_2008_RANGES):
            sys.exit("gen_sample: 0x%04X is not a code added in 2008" % code)
        added.append(code.to_bytes(2, "big") + (REJECT_MARK if python_rejects(code) else b""))

    lines = [
        b"Generated by tools/gen_sample.py from the module's mapping table; "
        b"regenerate with: python3 tools/gen_sample.py",
        b"Big5:      " + encode(BIG5_TEXT),
        b"HKSCS:     " + encode(HKSCS_TEXT),
        b"Composed:  " + b" ".join(c.to_bytes(2, "big") for c in COMPOSED),
        b"Beyond BMP (no UCS-2 form): " + b"".join(c.to_bytes(2, "big") for c in beyond),
        b"Added in 2008 (" + REJECT_MARK + b" Python's big5hkscs rejects it): " + b" ".join(added),
        b"ASCII:     Hello from Hong Kong, 2008. 0123456789",
    ]
    sample = b"\n".join(lines) + b"\n"

    damaged = [b"Generated by tools/gen_sample.py: samples/hongkong.big5hkscs with illegal bytes "
               b"inserted; regenerate with: python3 tools/gen_sample.py"] + lines[1:]
    for _, after, junk in DAMAGE:
        prefix = encode(after)
        hits = [i for i, line in enumerate(damaged) if line.startswith(prefix)]
        if len(hits) != 1:
            sys.exit("gen_sample: no single line starts with %r" % after)
        line = damaged[hits[0]]
        following = (line[len(prefix):] + b"\n")[0]
        if not is_illegal(junk, following, rows):
            sys.exit("gen_sample: the damage %r is not illegal there" % junk)
        damaged[hits[0]] = line[:len(prefix)] + junk + line[len(prefix):]
    return sample, b"\n".join(damaged) + b"\n"



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail if the committed sample differs")
    args = parser.parse_args()
    sample, damaged = build()
    for path, data in ((SAMPLE, sample), (DAMAGED, damaged)):
        if args.check:
            try:
                with open(path, "rb") as f:
                    current = f.read()
            except FileNotFoundError:
                current = None
            if current != data:
                sys.exit("gen_sample: %s is out of date (python3 tools/gen_sample.py rewrites it)" % path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)



if __name__ == "__main__":
    main()
