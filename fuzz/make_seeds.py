#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (corpus/<target>/*).

The seeds are small hand-picked inputs, one per kind of case each target
knows: policies, cut characters, escapes, composed characters.  To
regenerate, from this directory:  python3 make_seeds.py
"""
import os
import re

# Flag word bits as the targets read them (tests/kit/icv_pairs.h flags_from): bit i
# of the seed's word selects the i-th lowest bit of CV_ALL_FLAGS.
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "include", "icv", "icv_module.h")


def header_flag_bits():
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    values = dict(re.findall(r"#define (CV_[A-Z_]+)\s+(0x[0-9A-Fa-f]+)", text))
    names = re.search(r"#define CV_ALL_FLAGS \(([^)]*)\)", text).group(1)
    bits = sorted(int(values[n], 16) for n in re.findall(r"CV_[A-Z_]+", names))
    return {name: 1 << bits.index(int(v, 16)) for name, v in values.items() if int(v, 16) in bits}


_BITS = header_flag_bits()
SKIP_NUL = _BITS["CV_SKIP_NUL"]
SUBST = _BITS["CV_SUBST_INVALID"]
DROP_IL = _BITS["CV_DROP_ILLEGAL"]
HEX_IL = _BITS["CV_HEX_ILLEGAL"]
UNHEX_IL = _BITS["CV_UNHEX_ILLEGAL"]
DROP_NI = _BITS["CV_DROP_NON_IDENTICAL"]
HEX_NI = _BITS["CV_HEX_NON_IDENTICAL"]
UNHEX_NI = _BITS["CV_UNHEX_NON_IDENTICAL"]
TRANSLIT = _BITS["CV_TRANSLIT"]

MIXED = b"Hi \xa4\x40\xa1\x40\x88\x62\x88\xa5\x87\x45\x80\xff\xa1\x0a\xa3\xe1\xa1\xc3\xa4"


# Single ASCII characters between ideographs, with characters beyond U+FFFF
# (87 45, 88 40) among them, long enough for several block windows.
SINGLES = (b"1\xa4\x40,\xb0\xea \x87\x45\xa4\x42.\xf9\xfe" * 12) + b"\x88\x40x\xa4"

# Chunk and room codes for whole block windows (fuzz_streaming.cpp).
LONG_CHUNK_33 = 0xF0
LARGE_ROOM_64 = 0xE0


def stream_seed(flags, chunk, room, text):
    return bytes([flags & 0xFF, flags >> 8, chunk - 1, room - 1]) + text


def stream_seed_codes(flags, chunk_code, room_code, text):
    return bytes([flags & 0xFF, flags >> 8, chunk_code, room_code]) + text


def ucs2(*units):
    return b"".join(u.to_bytes(2, "big") for u in units)


SEEDS = {
    "fuzz_streaming": {
        "stop": stream_seed(0, 3, 5, MIXED),
        "hex_tiny_room": stream_seed(HEX_IL | HEX_NI, 1, 1, MIXED),
        "hex_room_23": stream_seed(HEX_IL | HEX_NI, 2, 23, b"\x87\x45\x80\x88\x64"),
        "unhex": stream_seed(UNHEX_IL | UNHEX_NI | HEX_IL, 2, 3, b"IL--41NI--4" + b"2IL-xIL--8"),
        "subst_translit": stream_seed(SUBST | TRANSLIT, 4, 2, MIXED),
        "drop": stream_seed(DROP_IL | DROP_NI, 5, 7, MIXED),
        "singles_windows": stream_seed_codes(0, LONG_CHUNK_33 + 2, LARGE_ROOM_64 + 1, SINGLES),
        "singles_windows_hex": stream_seed_codes(HEX_NI | SUBST, LONG_CHUNK_33 + 5, LARGE_ROOM_64 + 9,
                                                 SINGLES + MIXED),
        "windows_drop": stream_seed_codes(DROP_IL | DROP_NI, LONG_CHUNK_33 + 3, LARGE_ROOM_64 + 2,
                                          MIXED + SINGLES),
    },
    "fuzz_iconvstr": {
        "nul_skipped": bytes([SKIP_NUL | SUBST, 0, 40]) + b"ab\x00cd\xa4\x40\x80",
        "nul_ends": bytes([0, 0, 40]) + b"ab\x00cd",
        "tight_room": bytes([SUBST, 0, 2]) + MIXED,
        "cut_tail": bytes([0, 0xFF, 100]) + b"\xa4\x40\xa4",
    },
    "fuzz_dense": {
        "ascii_and_pairs": b"A\x81\x40\xfe\xfe\x00\x7f\x80\xa1\x40",
        "edges": b"\x4e\x45\x4e\x46\x01\x00\x00\x7f\x00\x80\xff\xff",
        "cut": b"\xa4",
    },
    "fuzz_compose": {
        "pairs": bytes([0, 0, 0, 7]) + ucs2(0xCA, 0x304, 0xEA, 0x30C, 0x41, 0xCA, 0x30C, 0xEA, 0x304),
        "broken": bytes([0, 0, 0, 1]) + ucs2(0xCA, 0x41, 0xEA, 0xFEFF, 0x304, 0xCA),
        "cut_between": bytes([0, 0, 1, 3]) + ucs2(0xEA, 0x30C, 0xCA),
        "illegal_after_base": bytes([SUBST, 0, 2, 5]) + ucs2(0xCA, 0xD800, 0xEA) + b"\x03",
    },
}

here = os.path.dirname(os.path.abspath(__file__))
for target, seeds in SEEDS.items():
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
