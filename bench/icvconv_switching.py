#!/usr/bin/env python3
"""icvconv against the C library's iconv(1) on Big5-HKSCS text that switches
often between ASCII and ideographs: words of 1 to 8 ASCII letters and runs
of 1 to 4 ideographs, with spaces and newlines, generated with a fixed seed
(about 200 MB by default).  Both read the same file and write to /dev/null;
the row is the median wall time of each.  A benchmark, not a test.

Usage, from the source root after a build:
  python3 bench/icvconv_switching.py [--build build] [--mb 200] [--repetitions 5] [--to UCS-2BE]
                                     [--options "--stats"] [--tool PATH]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time


def ideographs():
    # Big5 level-1 ideographs: leads A4..C5, trails 40..7E and A1..FE;
    # every one has a form in the C library's BIG5-HKSCS and in UCS-2.
    trails = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))
    return [bytes([lead, trail]) for lead in range(0xA4, 0xC6) for trail in trails]


def make_text(size, seed=20270102):
    rng = random.Random(seed)
    chars = ideographs()
    letters = [bytes([c]) for c in b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"]
    # A block of about 1 MB, then variations of it (rotations) up to size,
    # so generating stays quick and the text does not repeat every 64 KiB.
    parts = []
    n = 0
    while n < 1 << 20:
        word = b"".join(rng.choice(letters) for _ in range(rng.randint(1, 8)))
        han = b"".join(rng.choice(chars) for _ in range(rng.randint(1, 4)))
        sep = b"\n" if rng.random() < 0.05 else b" "
        piece = word + sep + han
        parts.append(piece)
        n += len(piece)
    block = b"".join(parts)
    out = bytearray()
    cuts = [i for i in range(0, len(block) - 64, 4099)]
    while len(out) < size:
        # Rotate at a point between pieces (a space), so no character is cut.
        at = block.find(b" ", rng.choice(cuts))
        out += block[at + 1:] + b" " + block[:at + 1]
    return bytes(out[:out.rfind(b" ", 0, size) + 1])


def seconds(cmd, path):
    with open(path, "rb") as f, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        r = subprocess.run(cmd, stdin=f, stdout=null, stderr=subprocess.PIPE)
        took = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--to", default="UCS-2BE")
    ap.add_argument("--options", default="", help="extra icvconv options, space separated")
    ap.add_argument("--tool", default=None, help="the icvconv to run (default: the build's)")
    a = ap.parse_args()
    tool = a.tool or os.path.join(a.build, "tools", "icvconv", "icvconv")
    env_dir = os.path.join(a.build, "lib", "iconv")
    os.environ["ICV_MODULE_PATH"] = env_dir
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "switching.big5")
        data = make_text(a.mb * 1000 * 1000)
        with open(path, "wb") as f:
            f.write(data)
        ours = [tool, "-f", "BIG5-HKSCS:2008", "-t", a.to] + a.options.split()
        libc = ["iconv", "-f", "BIG5-HKSCS", "-t", a.to]
        # Same output first, so the row compares like with like.
        with open(path, "rb") as f:
            mine = subprocess.run(ours, stdin=f, capture_output=True).stdout
        with open(path, "rb") as f:
            theirs = subprocess.run(libc, stdin=f, capture_output=True).stdout
        same = "same output" if mine == theirs else "OUTPUTS DIFFER"
        t_ours, t_libc = [], []
        for _ in range(a.repetitions):
            t_ours.append(seconds(ours, path))
            t_libc.append(seconds(libc, path))
        mo, ml = statistics.median(t_ours), statistics.median(t_libc)
        print(f"{len(data) / 1e6:.0f} MB, {a.repetitions} repetitions, median wall time; {same}")
        print(f"icvconv -t {a.to} {a.options}".rstrip() + f": {mo:.3f} s")
        print(f"iconv -f BIG5-HKSCS -t {a.to}: {ml:.3f} s")
        print(f"icvconv / iconv: {mo / ml:.2f}")


if __name__ == "__main__":
    main()
