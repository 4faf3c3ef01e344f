#!/usr/bin/env python3
"""Run bench/icv_bench_shapes and print its tables (markdown): every pair
both ways on the real, shuffled and generated corpora, and the grid of
shapes (share of ASCII by mean ASCII run), as times the C library's iconv
on the same pair.  With --png, also draws the grid as a heat map (needs
python3-matplotlib: tests/packages.sh bench installs it).

Usage, from the source root after a build:
  python3 bench/shapes.py [--build build] [--old DIR] [--rounds 5] [--mb 2]
                          [--png bench/shapes.png] [--json FILE] [--from-json FILE]
--old names a directory of module files of an earlier build, measured in
the same rounds; cells then read "new (old)".
"""

import argparse
import json
import os
import subprocess
import sys

PAIR_SHORT = {
    "BIG5-HKSCS2008%UCS-2BE": "to UCS-2BE",
    "BIG5-HKSCS2008%UTF-8": "to UTF-8",
    "BIG5-HKSCS2008%UTF-16BE": "to UTF-16BE",
    "BIG5-HKSCS2008%UTF-16LE": "to UTF-16LE",
    "UTF-8%BIG5-HKSCS2008": "from UTF-8",
    "UCS-2BE%BIG5-HKSCS2008": "from UCS-2BE",
    "UTF-16BE%BIG5-HKSCS2008": "from UTF-16BE",
    "UTF-16LE%BIG5-HKSCS2008": "from UTF-16LE",
}
NAMED = ["real_txt", "shuf_txt", "real_html", "shuf_html", "mixed", "hkscs5", "mixed_64"]


def run(args):
    exe = os.path.join(args.build, "bench", "icv_bench_shapes")
    if not os.path.exists(exe):
        sys.exit("shapes.py: %s not found; build first" % exe)
    env = dict(os.environ, ICV_BENCH_MB=str(args.mb), ICV_BENCH_ROUNDS=str(args.rounds),
               ICV_BENCH_REPS=str(args.reps))
    if args.old:
        env["ICV_BENCH_OLD_DIR"] = os.path.abspath(args.old)
    if args.seed is not None:
        env["ICV_BENCH_SEED"] = str(args.seed)
    if args.only:
        env["ICV_BENCH_ONLY"] = args.only
    done = subprocess.run([exe], env=env, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("shapes.py: %s failed (exit %d)" % (exe, done.returncode))
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def feasible(corpus):
    """A grid cell whose ASCII share runs of its mean length can reach."""
    _, share, run = corpus.split("_")
    return int(share) * (int(run) + 1) <= 100 * int(run)


def cell(r, with_old):
    if r is None:
        return "-"
    s = "%.2f" % r["ratio"]
    if not r["same"]:
        s += "!"
    if with_old and "old_ratio" in r:
        s += " (%.2f)" % r["old_ratio"]
    return s


def tables(rows, with_old):
    by = {(r["corpus"], r["pair"]): r for r in rows}
    pairs = [p for p in PAIR_SHORT if any(r["pair"] == p for r in rows)]
    out = []
    out.append("| corpus | " + " | ".join(PAIR_SHORT[p] for p in pairs) + " |")
    out.append("|---" * (len(pairs) + 1) + "|")
    for c in NAMED:
        if any((c, p) in by for p in pairs):
            out.append("| %s | " % c + " | ".join(cell(by.get((c, p)), with_old) for p in pairs) + " |")
    shares, runs_ = grid_axes(rows)
    for p in pairs:
        if not any(("grid_%d_%d" % (s, n), p) in by for s in shares for n in runs_):
            continue
        out.append("")
        out.append("Grid, %s (rows: share of ASCII characters; columns: mean ASCII run):" % PAIR_SHORT[p])
        out.append("")
        out.append("| ASCII | " + " | ".join("run %d" % n for n in runs_) + " |")
        out.append("|---" * (len(runs_) + 1) + "|")
        for s in shares:
            out.append("| %d%% | " % s + " | ".join(cell(by.get(("grid_%d_%d" % (s, n), p)), with_old)
                                                 for n in runs_) + " |")
    return "\n".join(out)


def grid_axes(rows):
    shares, runs_ = set(), set()
    for r in rows:
        if r["corpus"].startswith("grid_"):
            _, s, n = r["corpus"].split("_")
            shares.add(int(s))
            runs_.add(int(n))
    return sorted(shares), sorted(runs_)


def heat_map(rows, path):
    try:
        import matplotlib
    except ImportError:
        sys.exit("shapes.py: no matplotlib for this python3 (Debian: python3-matplotlib, "
                 "installed by tests/packages.sh bench; run with /usr/bin/python3)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    by = {(r["corpus"], r["pair"]): r for r in rows}
    shares, runs_ = grid_axes(rows)
    pairs = [p for p in PAIR_SHORT if any(r["pair"] == p and r["corpus"].startswith("grid_") for r in rows)]
    cols = 4
    lines = (len(pairs) + cols - 1) // cols
    fig, axes = plt.subplots(lines, cols, figsize=(4.2 * cols, 3.6 * lines), squeeze=False, layout="constrained")
    vmax = max(r["ratio"] for r in rows if r["corpus"].startswith("grid_"))
    for k, p in enumerate(pairs):
        ax = axes[k // cols][k % cols]
        grid = [[by[("grid_%d_%d" % (s, n), p)]["ratio"] if ("grid_%d_%d" % (s, n), p) in by else float("nan")
                 for n in runs_] for s in shares]
        im = ax.imshow(grid, cmap="viridis", vmin=0, vmax=vmax, origin="lower", aspect="auto")
        for i in range(len(shares)):
            for j in range(len(runs_)):
                v = grid[i][j]
                if v != v:
                    continue  # no such text: its share is out of reach
                ax.text(j, i, "%.1f" % v, ha="center", va="center", fontsize=7,
                        color="white" if v < 0.6 * vmax else "black")
        ax.set_title("BIG5-HKSCS2008 " + PAIR_SHORT[p] if p.startswith("BIG5") else PAIR_SHORT[p] + " to BIG5-HKSCS2008",
                     fontsize=9)
        ax.set_xticks(range(len(runs_)), [str(n) for n in runs_], fontsize=7)
        ax.set_yticks(range(len(shares)), ["%d%%" % s for s in shares], fontsize=7)
        ax.set_xlabel("mean ASCII run (characters)", fontsize=8)
        ax.set_ylabel("ASCII share", fontsize=8)
        ax.set_facecolor("lightgrey")
    for k in range(len(pairs), lines * cols):
        axes[k // cols][k % cols].axis("off")
    fig.suptitle("Times the C library's iconv on the same pair (median of rounds)", fontsize=11)
    fig.colorbar(im, ax=axes, shrink=0.8)
    fig.savefig(path, dpi=90)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--old")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--mb", type=int, default=2)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--only")
    ap.add_argument("--png")
    ap.add_argument("--json", help="write the harness's rows here")
    ap.add_argument("--from-json", help="read rows from here instead of running")
    args = ap.parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            rows = [json.loads(line) for line in f if line.strip()]
    else:
        rows = run(args)
    rows = [r for r in rows if not r["corpus"].startswith("grid_") or feasible(r["corpus"])]
    if args.json:
        with open(args.json, "w") as f:
            for r in rows:
                f.write(json.dumps(r) + "\n")
    print(tables(rows, any("old_ratio" in r for r in rows)))
    if args.png:
        heat_map(rows, args.png)


if __name__ == "__main__":
    main()
