#!/usr/bin/env python3
"""Peak resident memory of the icvconv tool converting a 10 MB and a 1 GB
input (built by repeating the real plain-text corpus of bench/corpus/),
output to /dev/null.  The two peaks must be
the same: the tool streams.

Usage:
  python3 bench/peak_memory.py TOOL [--module-dir DIR] [--keep DIR]
TOOL is the icvconv executable; DIR is put in ICV_MODULE_PATH (default:
build/lib/iconv under the source root).
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "bench", "corpus", "zh_tw_txt.big5hkscs")
SIZES = [("10 MB", 10 << 20), ("1 GB", 1 << 30)]


def make_input(path, size):
    with open(CORPUS, "rb") as f:
        unit = f.read()
    block = unit * max(1, (1 << 20) // len(unit))
    written = 0
    with open(path, "wb") as f:
        while written + len(block) <= size:
            f.write(block)
            written += len(block)
    return written


def peak_kib(tool, path, env):
    # Each measurement in its own child so RUSAGE_CHILDREN is its alone.
    code = ("import resource,subprocess,sys\n"
            "with open(sys.argv[2],'rb') as i, open('/dev/null','wb') as o:\n"
            "    r=subprocess.run([sys.argv[1]],stdin=i,stdout=o)\n"
            "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", code, tool, path], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout.split()
    return int(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tool")
    parser.add_argument("--module-dir", default=os.path.join(ROOT, "build", "lib", "iconv"))
    parser.add_argument("--keep", help="directory for the inputs (default: a temporary one)")
    args = parser.parse_args()
    env = dict(os.environ, ICV_MODULE_PATH=args.module_dir)
    with tempfile.TemporaryDirectory(dir=args.keep) as tmp:
        print("%-8s %14s %12s %6s" % ("input", "bytes", "peak KiB", "exit"))
        for label, size in SIZES:
            path = os.path.join(tmp, "input.big5")
            n = make_input(path, size)
            status, kib = peak_kib(args.tool, path, env)
            print("%-8s %14d %12d %6d" % (label, n, kib, status))
            os.remove(path)


if __name__ == "__main__":
    main()
