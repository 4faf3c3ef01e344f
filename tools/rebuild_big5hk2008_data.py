#!/usr/bin/env python3
"""Rebuild data/BIG5-HKSCS2008.txt, the pinned BIG5-HKSCS:2008 mapping, from
the peers on this machine: Python's "big5hkscs" codec and the C library's
iconv converter "BIG5-HKSCS".

Rules applied, in this order:
  1. every two-byte code with lead byte 0x87..0xFE that the codec decodes
     takes the codec's value (the HKSCS-2004 repertoire plus Big5);
  2. the 68 codes that the 2008 edition adds (0x877A..0x877E,
     0x87A1..0x87DF) take the C library's value;
  3. seven Big5 codes without a Unicode character map to U+FFFD;
  4. the four composed characters (one Big5 code, a base letter plus a
     combining mark in Unicode) hold private-use values; the row keeps the
     codec's two code points beside the value;
  5. for each value held by more than one code (U+FFFD aside, which has no
     Big5 form), the code that the C library's converter writes for it.

The result is checked against data/BIG5-HKSCS2008.invariants before it is
written; a failed check writes nothing.  The table generator
(tools/gen_big5hk2008_tables.py) reads only the file written here.

Usage, from anywhere:
  python3 tools/rebuild_big5hk2008_data.py            rewrite the data file
  python3 tools/rebuild_big5hk2008_data.py --check    fail if it differs
Exit status 77 when a peer is missing on this machine, or when --check finds
other rows from peers of other versions than the data names (a machine that
cannot reproduce the data, rather than a fault of this script).  Standard library only.
"""

import argparse
import ctypes
import ctypes.util
import os
import platform
import sys

# Leave no byte-code cache in the source tree.
sys.dont_write_bytecode = True
import big5hk2008_data as data  # noqa: E402

COMMAND = "python3 tools/rebuild_big5hk2008_data.py"
EXIT_NO_SOURCE = 77

ADDED_2008 = [c for c in data.valid_codes()
              if 0x877A <= c <= 0x877E or 0x87A1 <= c <= 0x87DF]

REPLACEMENT_CODES = [0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE]

# Composed characters: Big5 code -> private-use value of its row.
COMPOSED = {0x8862: 0xF325, 0x8864: 0xF327, 0x88A3: 0xF344, 0x88A5: 0xF346}


class SourceMissing(Exception):
    pass


def from_python_codec():
    """Codes that Python's big5hkscs codec decodes; composed codes come
    back as two code points and are returned separately."""
    single, composed = {}, {}
    for code in data.valid_codes():
        try:
            text = bytes([code >> 8, code & 0xFF]).decode("big5hkscs")
        except UnicodeDecodeError:
            continue
        if len(text) == 1:
            single[code] = ord(text)
        else:
            composed[code] = [ord(ch) for ch in text]
    return single, composed


class LibcIconv:
    def __init__(self):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
        lc = self.libc
        lc.iconv_open.restype = ctypes.c_void_p
        lc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lc.iconv.restype = ctypes.c_size_t
        lc.iconv.argtypes = [ctypes.c_void_p,
                             ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                             ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
        lc.iconv_close.argtypes = [ctypes.c_void_p]

    def version(self):
        try:
            fn = self.libc.gnu_get_libc_version
        except AttributeError:
            return " ".join(platform.libc_ver()) or "unknown C library"
        fn.restype = ctypes.c_char_p
        return "GNU C Library " + fn().decode()

    def convert(self, to, frm, src):
        """Bytes of src converted, with a flush, or None when the converter
        refuses any of it."""
        cd = self.libc.iconv_open(to, frm)
        if cd is None or cd == ctypes.c_void_p(-1).value:
            raise SourceMissing("the C library has no iconv converter %s to %s"
                                % (frm.decode(), to.decode()))
        try:
            inbuf = ctypes.create_string_buffer(src, len(src))
            dst = ctypes.create_string_buffer(32)
            inp = ctypes.c_char_p(ctypes.addressof(inbuf))
            inleft = ctypes.c_size_t(len(src))
            outp = ctypes.c_char_p(ctypes.addressof(dst))
            outleft = ctypes.c_size_t(len(dst))
            fail = ctypes.c_size_t(-1).value
            rc = self.libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft),
                                 ctypes.byref(outp), ctypes.byref(outleft))
            # Flush: the converter may hold a character back.
            flush = self.libc.iconv(cd, None, None, ctypes.byref(outp), ctypes.byref(outleft))
            if rc == fail or flush == fail or inleft.value != 0:
                return None
            return dst.raw[:len(dst) - outleft.value]
        finally:
            self.libc.iconv_close(cd)


def decode_2008_additions(libc):
    result = {}
    for code in ADDED_2008:
        out = libc.convert(b"UCS-4BE", b"BIG5-HKSCS", bytes([code >> 8, code & 0xFF]))
        if out is None or len(out) != 4:
            raise data.CheckFailed("iconv BIG5-HKSCS does not decode 0x%04X to one value" % code)
        result[code] = int.from_bytes(out, "big")
    return result


def encoding_choices(libc, table, no_form):
    """For each value of more than one code, the code the C library writes."""
    by_value = {}
    for code in sorted(table):
        by_value.setdefault(table[code], []).append(code)
    choices = {}
    for value, codes in sorted(by_value.items()):
        if len(codes) < 2 or value in no_form:
            continue
        out = libc.convert(b"BIG5-HKSCS", b"UCS-4BE", value.to_bytes(4, "big"))
        code = int.from_bytes(out, "big") if out is not None and len(out) == 2 else None
        if code not in codes:
            raise data.CheckFailed("iconv BIG5-HKSCS writes %s for U+%04X, none of its codes %s"
                                   % (out.hex() if out else "nothing", value,
                                      ["%04X" % c for c in codes]))
        choices[value] = code
    return choices


def build_mapping(inv):
    libc = LibcIconv()
    single, composed = from_python_codec()
    if sorted(composed) != sorted(COMPOSED):
        raise data.CheckFailed("codec's two-code-point codes differ: %r" % composed)
    overlap = [c for c in ADDED_2008 if c in single]
    if overlap:
        raise data.CheckFailed("codec already decodes 2008 codes %s"
                               % ", ".join("0x%04X" % c for c in overlap))
    table = dict(single)
    table.update(decode_2008_additions(libc))
    for code in REPLACEMENT_CODES:
        table[code] = 0xFFFD
    table.update(COMPOSED)
    choices = encoding_choices(libc, table, set(inv.flat("no_form")))
    header = [
        "BIG5-HKSCS:2008 mapping, pinned: generated, do not edit.",
        "Rebuilt from the peers by: " + COMMAND,
        "Read by tools/gen_big5hk2008_tables.py, which generates the C++ tables.",
        "",
        "Sources:",
        "  Python %s, codec big5hkscs" % platform.python_version(),
        "  %s, iconv BIG5-HKSCS" % libc.version(),
        "Rules applied, in this order:",
        "  1. two-byte codes with lead byte 0x87..0xFE: the codec's value;",
        "  2. the 68 codes added in 2008 (0x877A..0x877E, 0x87A1..0x87DF): the",
        "     C library's value;",
        "  3. 0xA15A 0xA1C3 0xA1C5 0xA1FE 0xA240 0xA2CC 0xA2CE (no Unicode",
        "     character): U+FFFD;",
        "  4. the four composed characters: a private-use value, then the two",
        "     code points the codec gives;",
        "  5. a value of more than one code (U+FFFD aside, which has no Big5",
        "     form): the code the C library's converter writes for it.",
        "",
        "Rows: 0x<code> U+<value> [U+<base> U+<mark>]; at the end,",
        "U+<value> 0x<code> for the code written for a repeated value.",
    ]
    return data.Mapping(table, composed, choices, header)


def sources(header):
    """The header's lines that name the peers and their versions."""
    start = header.index("Sources:") if "Sources:" in header else len(header)
    return [line for line in header[start + 1:start + 3]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="rebuild in memory and fail if the committed file differs")
    parser.add_argument("--data", default=os.path.join(data.ROOT, data.DATA_REL),
                        help="data file to write or compare (default: %(default)s)")
    args = parser.parse_args()
    path = args.data
    try:
        inv = data.read_invariants(os.path.join(data.ROOT, data.INVARIANTS_REL))
        mapping = build_mapping(inv)
        data.check_mapping(mapping, inv)
    except SourceMissing as e:
        print("rebuild_big5hk2008_data: %s" % e, file=sys.stderr)
        return EXIT_NO_SOURCE
    except data.CheckFailed as e:
        print("rebuild_big5hk2008_data: %s" % e, file=sys.stderr)
        return 1
    text = data.render_mapping(mapping)
    if args.check:
        try:
            committed = data.read_mapping(path)
        except (OSError, data.CheckFailed) as e:
            print("rebuild_big5hk2008_data: %s" % e, file=sys.stderr)
            return 1
        # The rows only: the header names the peers' versions, which may
        # differ from machine to machine while giving the same data.
        if (committed.table, committed.sequences, committed.choices) != \
                (mapping.table, mapping.sequences, mapping.choices):
            same_peers = sources(committed.header) == sources(mapping.header)
            print("rebuild_big5hk2008_data: the peers here give other rows than %s%s"
                  % (path, "" if same_peers else
                     " (they are other versions than the data was built from)"),
                  file=sys.stderr)
            return 1 if same_peers else EXIT_NO_SOURCE
        print("rebuild_big5hk2008_data: %s matches the peers" % path)
        return 0
    with open(path + ".tmp", "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(path + ".tmp", path)
    print("rebuild_big5hk2008_data: wrote %d rows to %s" % (len(mapping.table), path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
