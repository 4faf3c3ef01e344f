#!/usr/bin/env python3
"""Cost of errors in the Python codec big5hkscs2008 beside Python's own
big5hkscs codec, under errors="replace": encoding text made of characters
without a Big5 form, and decoding random bytes.  Each row is given at one
size and at twice that size, so that the time per error can be compared
(twice the errors should take about twice the time).

Usage, from the source root after a build:
  python3 bench/codec_errors.py [--build build] [--package DIR] [--repetitions 5]
--package names a directory holding an icv_hkscs package to measure instead
of the build's staged copy (<build>/python).  Times are seconds of the best
repetition (timeit's convention); the first, warming call is not timed.
"""

import argparse
import codecs
import os
import random
import sys
import timeit

REFERENCE = "big5hkscs"
CODEC = "big5hkscs2008"
ERRORS = "replace"
# Characters without a Big5 form (emoji, Hangul, a letter with a macron
# only precomposed elsewhere), alternated.
UNENCODABLE = "\U0001F600\uac00\u2603"


def best(fn, repetitions):
    fn()  # warm up: loads the library and the modules
    return min(timeit.repeat(fn, repeat=repetitions, number=1))


def count_errors(run):
    seen = [0]

    def counting(exc):
        seen[0] += 1
        return codecs.replace_errors(exc)
    codecs.register_error("bench-count", counting)
    run("bench-count")
    return seen[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--package", help="directory holding the icv_hkscs package")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--chars", type=int, default=100000, help="unencodable characters (first row)")
    parser.add_argument("--bytes", type=int, default=1 << 20, help="random bytes (first row)")
    args = parser.parse_args()

    sys.path.insert(0, args.package or os.path.join(args.build, "python"))
    import icv_hkscs  # noqa: F401  (registers the codec)

    rows = []
    for k in (1, 2):
        n = args.chars * k
        text = (UNENCODABLE * (n // len(UNENCODABLE) + 1))[:n]
        rows.append(("encode %d unencodable chars" % n, text, "encode"))
    rng = random.Random(22)
    for k in (1, 2):
        data = bytes(rng.getrandbits(8) for _ in range(args.bytes * k))
        rows.append(("decode %d random bytes" % len(data), data, "decode"))

    print("errors=%r; best of %d; seconds" % (ERRORS, args.repetitions))
    head = "%-36s%10s%16s%16s%10s" % ("row", "errors", CODEC + " s", REFERENCE + " s", "ratio")
    print(head)
    print("-" * len(head))
    for label, obj, what in rows:
        def run(codec, errors=ERRORS, obj=obj, what=what):
            return getattr(obj, what)(codec, errors)
        errors = count_errors(lambda e: run(CODEC, e))
        ours = best(lambda: run(CODEC), args.repetitions)
        theirs = best(lambda: run(REFERENCE), args.repetitions)
        print("%-36s%10d%16.3f%16.4f%10.0f" % (label, errors, ours, theirs, ours / theirs))


if __name__ == "__main__":
    main()
