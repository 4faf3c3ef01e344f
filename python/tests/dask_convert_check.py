"""The codec on a Dask cluster (ctest: python_dask_convert): a LocalCluster
of worker processes, as users run one.

  1. Workers that never imported icv_hkscs give LookupError for the codec's
     name: the clear error, never text decoded by some other codec.
  2. register_on_workers makes the codec known on the three workers running
     and on a fourth that joins afterwards, each decoding the sample exactly
     as icvconv converts it.
  3. python/examples/dask_convert.py on that cluster converts a folder of
     random Big5 files (empty, one byte, large, CRLF line ends, characters
     beyond U+FFFF, a subfolder), read in odd-sized pieces so that
     characters straddle the reads: every output byte for byte icvconv's.
  4. A damaged file among good ones, on the example's own local cluster:
     it fails and is named, the output a former run left for it stays as it
     was, no temporary file is left, the good files are converted; icvconv
     refuses the same file.

Not a unittest module (not picked up by the codec's suite, which runs in a
single process): run as a program, it exits 77 with a message when Dask's
distributed package is missing, so that ctest shows it as skipped.
Everything it starts listens on 127.0.0.1 only, and every wait is bounded.

Usage: dask_convert_check.py --icvconv PATH --example PATH --sample PATH [--seed N]
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile

SKIP = 77
NAME = "big5hkscs2008"
WORKERS = 4
WAIT = 120          # seconds, for any one step on the cluster


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def probe(data):
    """On a worker: what decoding data with the codec gives there, and
    whether the package was ever imported in that process."""
    import sys as _sys
    try:
        result = ("text", data.decode("big5hkscs2008"))
    except LookupError as e:
        result = ("LookupError", str(e))
    return result + ("icv_hkscs" in _sys.modules,)


def icvconv(tool, path):
    r = subprocess.run([tool, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
    return r.returncode, r.stdout, r.stderr


def big5_alphabet():
    """Two-byte codes that decode, by lead byte range, and the ASCII we mix
    in (line ends, both kinds, among them)."""
    import icv_hkscs
    codes = []
    trails = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))
    rng = random.Random(2008)
    for lead in range(0x81, 0xFF):
        for trail in rng.sample(trails, 24):
            code = bytes([lead, trail])
            try:
                icv_hkscs.decode(code)
            except UnicodeDecodeError:
                continue
            codes.append(code)
    return codes


def random_text(rng, codes, size):
    out = bytearray()
    ascii_bits = [b"a", b"Z", b"0", b" ", b"\n", b"\r\n", b"\t", b",", b"."]
    while len(out) < size:
        if rng.random() < 0.3:
            out += rng.choice(ascii_bits)
        else:
            out += rng.choice(codes)
    return bytes(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def tree_files(root):
    found = []
    for r, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(r, n), root) for n in names]
    return sorted(found)


def run_example(example, src, dst, *options):
    return subprocess.run([sys.executable, example, src, dst] + list(options),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=WAIT)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--icvconv", required=True)
    ap.add_argument("--example", required=True)
    ap.add_argument("--sample", required=True)
    ap.add_argument("--seed", type=int, help="seed of the random files (default: a new one, printed)")
    args = ap.parse_args()
    try:
        import distributed  # noqa: F401
        from distributed import Client, LocalCluster
    except ImportError as e:
        print("skipped: Dask's distributed package is not installed for %s (%s); Debian: "
              "python3-distributed, which tests/packages.sh test installs" % (sys.executable, e))
        return SKIP
    # A hung cluster must not hang the run (ctest's own limit is above this).
    signal.alarm(4 * WAIT)

    with open(args.sample, "rb") as f:
        sample = f.read()
    rc, sample_utf8, err = icvconv(args.icvconv, args.sample)
    check(rc == 0, "icvconv fails on the sample: %r" % err)
    expected_text = sample_utf8.decode("utf-8")

    with tempfile.TemporaryDirectory() as tmp:
        import logging
        cluster = LocalCluster(n_workers=WORKERS - 1, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None, silence_logs=logging.ERROR,
                               local_directory=os.path.join(tmp, "workers"))
        client = Client(cluster, timeout=WAIT)
        try:
            client.wait_for_workers(WORKERS - 1, timeout=WAIT)

            # 1. No plugin: the workers know no such codec, and say so.
            answers = client.run(probe, sample)
            check(len(answers) == WORKERS - 1, "workers: %r" % list(answers))
            for worker, (kind, value, imported) in answers.items():
                check(not imported, "%s imported icv_hkscs without the plugin" % worker)
                check(kind == "LookupError" and NAME in value,
                      "%s without the plugin: %s %r, not LookupError" % (worker, kind, value[:80]))
            future = client.submit(bytes.decode, sample, NAME, pure=False)
            try:
                got = future.result(timeout=WAIT)
            except LookupError as e:
                check("unknown encoding" in str(e) and NAME in str(e), "the error: %s" % e)
            else:
                raise AssertionError("a worker without the plugin decoded the sample to %r" % got[:40])
            print("dask: workers without the plugin raise LookupError: unknown encoding: %s" % NAME)

            # 2. The plugin, on the workers running and on one that joins.
            from icv_hkscs.dask import register_on_workers
            answers = register_on_workers(client)
            check(len(answers) == WORKERS - 1 and all(a.get("status") == "OK" for a in answers.values()),
                  "registration answers: %r" % answers)
            before = set(answers)
            cluster.scale(WORKERS)
            client.wait_for_workers(WORKERS, timeout=WAIT)
            answers = client.run(probe, sample)
            check(len(answers) == WORKERS and len(set(answers) - before) == 1,
                  "no new worker joined: %r" % list(answers))
            for worker, (kind, value, imported) in answers.items():
                check(kind == "text" and value == expected_text,
                      "%s with the plugin%s: %s %r" % (worker, " (joined later)" if worker not in before
                                                        else "", kind, value[:80]))
            print("dask: the plugin registers the codec on %d workers, one of them joined later" % WORKERS)

            # 3. The example converts a folder byte for byte as icvconv does.
            seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")
            print("dask: random files from --seed %d" % seed)
            rng = random.Random(seed)
            codes = big5_alphabet()
            src = os.path.join(tmp, "big5")
            files = {"empty.txt": b"", "one.txt": b"A", "sample.txt": sample,
                     "crlf.txt": sample.replace(b"\n", b"\r\n"),
                     "large.txt": random_text(rng, codes, 3 * 1024 * 1024 + rng.randrange(4096))}
            for i in range(9):
                files["sub/part%d.txt" % i] = random_text(rng, codes, rng.randrange(1, 200000))
            for name, data in files.items():
                write(os.path.join(src, name), data)
            # An odd read size, so that characters straddle the reads; the
            # small files once more one byte at a time.
            chunk = rng.randrange(1000, 70000) | 1
            small = {n: d for n, d in files.items() if len(d) <= len(sample) * 2}
            for name, data in small.items():
                write(os.path.join(src + "-small", name), data)
            for folder, want_files, size in ((src, files, chunk), (src + "-small", small, 1)):
                out = folder + ".utf8"
                done = run_example(args.example, folder, out, "--scheduler", cluster.scheduler_address,
                                   "--chunk-size", str(size))
                check(done.returncode == 0, "dask_convert.py (reads of %d): %s%s" % (size, done.stdout, done.stderr))
                check(tree_files(out) == sorted(want_files), "outputs: %r" % tree_files(out))
                for name in sorted(want_files):
                    rc, want, err = icvconv(args.icvconv, os.path.join(folder, name))
                    check(rc == 0, "icvconv fails on %s: %r" % (name, err))
                    with open(os.path.join(out, name), "rb") as f:
                        got = f.read()
                    check(got == want, "%s differs from icvconv's output (%d against %d bytes, reads of %d)"
                          % (name, len(got), len(want), size))
                print("dask: %d files converted in reads of %d bytes, each byte for byte icvconv's"
                      % (len(want_files), size))

            # 4. A damaged file fails alone and leaves the former output;
            # on the example's own local cluster, where its registration
            # alone makes the codec known.
            src2, dst2 = os.path.join(tmp, "big5-damaged"), os.path.join(tmp, "utf8-damaged")
            good = random_text(rng, codes, 50000)
            cut = rng.randrange(len(good) // 2)
            damaged = good[:cut] + b"\x81\x40" + good[cut:]   # a code no character has
            write(os.path.join(src2, "good.txt"), good)
            write(os.path.join(src2, "damaged.txt"), damaged)
            write(os.path.join(dst2, "damaged.txt"), b"from a former run\n")
            rc, _, _ = icvconv(args.icvconv, os.path.join(src2, "damaged.txt"))
            check(rc != 0, "icvconv accepts the damaged file")
            done = run_example(args.example, src2, dst2, "--workers", "2")
            check(done.returncode == 1, "dask_convert.py on a damaged file: %d %s%s"
                  % (done.returncode, done.stdout, done.stderr))
            check("damaged.txt: UnicodeDecodeError" in done.stderr, "not named: %s" % done.stderr)
            check(tree_files(dst2) == ["damaged.txt", "good.txt"], "left: %r" % tree_files(dst2))
            with open(os.path.join(dst2, "damaged.txt"), "rb") as f:
                check(f.read() == b"from a former run\n", "the former output was touched")
            with open(os.path.join(dst2, "good.txt"), "rb") as f:
                check(f.read() == icvconv(args.icvconv, os.path.join(src2, "good.txt"))[1],
                      "good.txt differs from icvconv's output")
            print("dask: a damaged file fails alone, named, its former output untouched, no temporary left")
        finally:
            client.close()
            cluster.close()
    print("dask: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
