#!/usr/bin/env python3
"""Decoding speed of the Python codec big5hkscs2008 against Python's own
big5hkscs codec, on the same real-text bytes, in one process.

Usage, from the source root after a build:
  python3 bench/codec_decode.py [--build build] [--repetitions 7] [--number 50] [corpus ...]
The default corpora are bench/corpus/*.big5hkscs.  Rates are decimal MB/s of
input, from the best of the repetitions (timeit's convention); the first,
warming call (library and module loading) is not timed.  Both codecs decode
with errors="replace", so that the codes Python's 2004 table lacks do not
stop it.
"""

import argparse
import glob
import os
import sys
import timeit

REFERENCE = "big5hkscs"
CODEC = "big5hkscs2008"
ERRORS = "replace"


def rate(data, codec, repetitions, number):
    data.decode(codec, ERRORS)  # warm up: loads the library and the module
    best = min(timeit.repeat(lambda: data.decode(codec, ERRORS), repeat=repetitions, number=number))
    return len(data) * number / best / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--number", type=int, default=50, help="decodes per repetition")
    parser.add_argument("corpus", nargs="*")
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(args.build, "python"))
    import icv_hkscs  # noqa: F401  (registers the codec)
    from icv_hkscs import _codec

    corpora = args.corpus or sorted(glob.glob(os.path.join("bench", "corpus", "*.big5hkscs")))
    if not corpora:
        sys.exit("codec_decode.py: no corpus given and none in bench/corpus/")
    target = _codec.decode_pair()
    print("%s through BIG5-HKSCS2008 -> %s%s; best of %d x %d decodes"
          % (CODEC, target[0], " (fallback)" if target[2] else "", args.repetitions, args.number))
    head = "%-24s%9s%20s%16s%8s" % ("corpus", "bytes", CODEC + " MB/s", REFERENCE + " MB/s", "ratio")
    print(head)
    print("-" * len(head))
    for path in corpora:
        with open(path, "rb") as f:
            data = f.read()
        ours = rate(data, CODEC, args.repetitions, args.number)
        theirs = rate(data, REFERENCE, args.repetitions, args.number)
        print("%-24s%9d%20.1f%16.1f%8.2f" % (os.path.basename(path), len(data), ours, theirs, ours / theirs))


if __name__ == "__main__":
    main()
