#!/usr/bin/env python3
"""Run the throughput harness and print one table: MB/s per converter (the
median of several repetitions) and each one's ratio to the C library.

Usage, from the source root after a build:
  python3 bench/run.py [--build build] [--repetitions 7] [--mb 4] [--corpus bench/corpus]
The real-text corpora (real_txt, real_html) are the files of bench/corpus/.
Rates are decimal MB/s of input, from CPU time.  Each repetition is a whole
run of the harness, so the converters of a corpus are measured close
together in time; a ratio is the median of the per-repetition ratios, which
holds steady on a machine whose speed drifts.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

CONVERTERS = ["module", "plain", "old", "libc", "icu"]
NOTES = {
    "singles": "single ASCII characters between ideographs",
    "hkscs5": "5% beyond U+FFFF; C library: UCS-2BE//TRANSLIT on the same bytes",
    "hkscs": "module: with characters beyond U+FFFF; peers: the BMP-only variant",
    "mixed_64": "64 input bytes per call",
    "occ_40": "open + convert + close, 40 bytes",
    "iconvstr_40": "_icv_iconvstr, 40 bytes",
    "utf8_hkscs5": "C library: BIG5-HKSCS to UTF-8; both write the characters beyond U+FFFF",
    "utf8_hkscs": "C library: BIG5-HKSCS to UTF-8 on the same bytes",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--mb", type=int, default=4, help="corpus size in MB")
    parser.add_argument("--min-time", default="0.2")
    parser.add_argument("--corpus", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"),
                        help="directory of the real-text files")
    args = parser.parse_args()

    exe = os.path.join(args.build, "bench", "icv_bench")
    if not os.path.exists(exe):
        sys.exit("run.py: %s not found; build first" % exe)
    env = dict(os.environ, ICV_BENCH_MB=str(args.mb), ICV_BENCH_CORPUS=args.corpus)
    runs = []  # one {(corpus, converter): MB/s} per repetition
    order = []
    notes = []  # the harness's remarks, once each
    for _ in range(args.repetitions):
        done = subprocess.run(
            [exe, "--benchmark_format=json", "--benchmark_min_time=%s" % args.min_time],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit("run.py: %s failed (exit %d):\n%s" % (exe, done.returncode, done.stderr))
        out = done.stdout
        for line in done.stderr.splitlines():
            if line and line not in notes:
                notes.append(line)
        rates = {}
        for b in json.loads(out)["benchmarks"]:
            corpus, converter = b["run_name"].split("/")
            if corpus not in order:
                order.append(corpus)
            rates[(corpus, converter)] = b["bytes_per_second"] / 1e6
        runs.append(rates)

    def median_rate(corpus, converter):
        values = [r[(corpus, converter)] for r in runs if (corpus, converter) in r]
        return statistics.median(values) if values else None

    def median_ratio(corpus, converter):
        values = [r[(corpus, converter)] / r[(corpus, "libc")] for r in runs
                  if (corpus, converter) in r and r.get((corpus, "libc"))]
        return statistics.median(values) if values else None

    head = "%-12s" % "corpus" + "".join("%12s" % ("%s MB/s" % c) for c in CONVERTERS) \
        + "".join("%10s" % ("%s/C" % c) for c in ("module", "plain", "old", "icu")) + "  note"
    for line in notes:
        print(line, file=sys.stderr)
    print("%d repetitions, median; %d MB corpora; %d cores" % (args.repetitions, args.mb, os.cpu_count()))
    print(head)
    print("-" * len(head))
    for corpus in order:
        cells = []
        for c in CONVERTERS:
            r = median_rate(corpus, c)
            cells.append("%12s" % ("-" if r is None else "%.1f" % r))
        ratios = []
        for c in ("module", "plain", "old", "icu"):
            r = median_ratio(corpus, c)
            ratios.append("%10s" % ("-" if r is None else "%.2fx" % r))
        print("%-12s" % corpus + "".join(cells) + "".join(ratios) + "  " + NOTES.get(corpus, ""))

if __name__ == "__main__":
    main()
