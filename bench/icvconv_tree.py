#!/usr/bin/env python3
"""icvconv on whole trees: the wall time of `icvconv -r SRC -o DST -j N` on a
generated tree of many Big5 files (HKSCS characters included) for several N,
and the scaling against -j 1; and `--check` against a conversion to
/dev/null on one large file.  A benchmark, not a test.

Usage, from the source root after a build:
  python3 bench/icvconv_tree.py [--build build] [--files 2000] [--kb 32] [--jobs 1,2,4,8] [--repetitions 3]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time


def codes(source_root):
    out = []
    with open(os.path.join(source_root, "data", "BIG5-HKSCS2008.txt")) as f:
        for line in f:
            if line.startswith("0x"):
                out.append(int(line[2:6], 16))
    return out


def big5_text(rng, table, size):
    b = bytearray()
    while len(b) < size:
        if rng.random() < 0.1:
            b += b"\n"
        else:
            c = rng.choice(table)
            b += bytes([c >> 8, c & 0xFF])
    return bytes(b)


def wall(cmd):
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)}: exit status {r.returncode}")
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--kb", type=int, default=32)
    ap.add_argument("--jobs", default="1,2,4,8")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--check-mb", type=int, default=64)
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tool = os.path.join(args.build, "tools", "icvconv", "icvconv")
    rng = random.Random(1)
    table = codes(root)
    work = tempfile.mkdtemp(prefix="icvconv-tree-bench-")
    try:
        src = os.path.join(work, "src")
        for i in range(args.files):
            d = os.path.join(src, f"d{i % 20}", f"s{i % 7}")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, f"f{i}.txt"), "wb") as f:
                f.write(big5_text(rng, table, args.kb * 1024))
        total_mb = args.files * args.kb / 1024
        print(f"tree: {args.files} files of {args.kb} KB ({total_mb:.0f} MB), {os.cpu_count()} cores, "
              f"median of {args.repetitions}")
        print(f"{'-j':>4} {'seconds':>9} {'files/s':>9} {'MB/s':>8} {'vs -j 1':>8}")
        base = None
        for n in [int(x) for x in args.jobs.split(",")]:
            times = []
            for _ in range(args.repetitions):
                dst = os.path.join(work, "dst")
                shutil.rmtree(dst, ignore_errors=True)
                times.append(wall([tool, "-s", "-r", src, "-o", dst, "-j", str(n)]))
            t = statistics.median(times)
            base = base or t
            print(f"{n:>4} {t:>9.3f} {args.files / t:>9.0f} {total_mb / t:>8.1f} {base / t:>7.2f}x")
        big = os.path.join(work, "big.txt")
        with open(big, "wb") as f:
            f.write(big5_text(rng, table, args.check_mb * 1024 * 1024))
        conv = statistics.median(wall([tool, big, "-o", "/dev/null"]) for _ in range(args.repetitions))
        check = statistics.median(wall([tool, "--check", big]) for _ in range(args.repetitions))
        print(f"one file of {args.check_mb} MB: conversion to /dev/null {conv:.3f} s, --check {check:.3f} s "
              f"({conv / check:.2f}x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
