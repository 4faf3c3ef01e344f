#!/usr/bin/env python3
"""Damaged input through icvconv against the module's own flag: 1 MB of
81 82 (every byte an illegal sequence) with --illegal=hex and with -c, the
tool's wall time next to one call of the module opened with the matching
flag (through ctypes, in this process).  A benchmark, not a test.

Usage, from the source root after a build:
  python3 bench/icvconv_damaged.py [--build build] [--mb 1] [--repetitions 5] [--to UCS-2BE]
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

CV_DROP_ILLEGAL = 0x0100
CV_HEX_ILLEGAL = 0x0200
CV_DROP_NON_IDENTICAL = 0x0800
MAX_GROWTH = 24  # output bytes per input byte at most (an escape per byte)

CASES = [
    # (label, tool options, module flags)
    ("--illegal=hex", ["--illegal=hex"], CV_HEX_ILLEGAL),
    ("--illegal=hex --unmappable=subst", ["--illegal=hex", "--unmappable=subst"], CV_HEX_ILLEGAL),
    ("--illegal=hex --stats", ["--illegal=hex", "--stats"], CV_HEX_ILLEGAL),
    ("-c", ["-c"], CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL),
]


def module_seconds(lib, data, flags):
    lib._icv_open_attr.restype = ctypes.c_void_p
    lib._icv_open_attr.argtypes = [ctypes.c_int, ctypes.c_void_p]
    lib._icv_iconv.restype = ctypes.c_size_t
    lib._icv_iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
    lib._icv_close.argtypes = [ctypes.c_void_p]
    src = ctypes.create_string_buffer(data, len(data))
    out = ctypes.create_string_buffer(len(data) * MAX_GROWTH)
    start = time.perf_counter()
    cd = lib._icv_open_attr(flags, None)
    ip = ctypes.c_void_p(ctypes.addressof(src))
    il = ctypes.c_size_t(len(data))
    op = ctypes.c_void_p(ctypes.addressof(out))
    ol = ctypes.c_size_t(len(out))
    lib._icv_iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
    lib._icv_close(cd)
    return time.perf_counter() - start


def tool_seconds(exe, to, opts, path):
    start = time.perf_counter()
    subprocess.run([exe, "-t", to] + opts + [path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--mb", type=int, default=1)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--to", default="UCS-2BE", help="target encoding (the module BIG5-HKSCS2008%%TO.so)")
    args = parser.parse_args()
    exe = os.path.join(args.build, "tools", "icvconv", "icvconv")
    module = os.path.join(args.build, "lib", "iconv", "BIG5-HKSCS2008%%%s.so" % args.to)
    if not os.path.exists(exe) or not os.path.exists(module):
        sys.exit("icvconv_damaged.py: build first")
    data = b"\x81\x82" * (args.mb * 1024 * 1024 // 2)
    lib = ctypes.CDLL(os.path.abspath(module))
    with tempfile.NamedTemporaryFile(suffix=".big5") as f:
        f.write(data)
        f.flush()
        print("%-36s %10s %10s %7s" % ("%d MB of 81 82 to %s" % (args.mb, args.to), "tool s", "module s", "ratio"))
        for label, opts, flags in CASES:
            tool = statistics.median(tool_seconds(exe, args.to, opts, f.name) for _ in range(args.repetitions))
            mod = statistics.median(module_seconds(lib, data, flags) for _ in range(args.repetitions))
            print("%-36s %10.3f %10.3f %7.1f" % (label, tool, mod, tool / mod))


if __name__ == "__main__":
    main()
