#!/usr/bin/env python3
"""Converts a folder of BIG5-HKSCS:2008 text files to UTF-8 in parallel on
a Dask cluster: one task per file, the folder's tree mirrored below the
output folder.

    python3 dask_convert.py big5-texts/ utf8-texts/                # local cluster
    python3 dask_convert.py --workers 8 big5-texts/ utf8-texts/
    python3 dask_convert.py --scheduler tcp://host:8786 big5-texts/ utf8-texts/

Each file is read and decoded in pieces (memory stays bounded whatever its
size) and written to a temporary file in the output's own directory, which
replaces the output only once the whole file converted (os.replace): a
reader never sees half a file, and a file that fails leaves no output and
keeps the one a former run wrote.  A file with bytes that are not
BIG5-HKSCS:2008 fails under --errors strict (the default) and is named;
the others are converted all the same, and the exit status is 1.

The workers need icv_hkscs installed (the wheel or the Debian package);
icv_hkscs.dask.register_on_workers makes the codec known on each of them,
including workers that join while the conversion runs.

One task per file rather than dask.bag.read_text(..., encoding=...): a bag
splits files into lines (and large files into blocks), which suits
analysing the text; converting a file byte for byte, its line ends
included, and replacing it atomically wants the whole file in one task.
"""

import argparse
import codecs
import logging
import os
import sys
import tempfile

ENCODING = "big5hkscs2008"
CHUNK_SIZE = 1 << 20


def convert_file(src, dst, errors="strict", chunk_size=CHUNK_SIZE):
    """Converts one file (runs on a worker).  Returns (dst, bytes read,
    bytes written); raises, with the file named, when it cannot."""
    out_dir = os.path.dirname(dst) or "."
    os.makedirs(out_dir, exist_ok=True)
    decoder = codecs.getincrementaldecoder(ENCODING)(errors)
    fd, tmp = tempfile.mkstemp(dir=out_dir, prefix="." + os.path.basename(dst) + ".", suffix=".part")
    read = written = 0
    try:
        with open(src, "rb") as inp, os.fdopen(fd, "wb") as out:
            while True:
                chunk = inp.read(chunk_size)
                data = decoder.decode(chunk, final=not chunk).encode("utf-8")
                out.write(data)
                read += len(chunk)
                written += len(data)
                if not chunk:
                    break
            out.flush()
            os.fsync(out.fileno())
        # The source's permission bits (mkstemp made it 0600).
        os.chmod(tmp, os.stat(src).st_mode & 0o777)
        os.replace(tmp, dst)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    return dst, read, written


def jobs(src_root, dst_root):
    """(source, output) for every regular file below src_root, in order."""
    found = []
    for root, dirs, names in os.walk(src_root):
        dirs.sort()
        for name in sorted(names):
            src = os.path.join(root, name)
            if os.path.isfile(src) and not os.path.islink(src):
                found.append((src, os.path.join(dst_root, os.path.relpath(src, src_root))))
    return found


def main(argv=None):
    ap = argparse.ArgumentParser(description="Convert a folder of BIG5-HKSCS:2008 files to UTF-8 on Dask.")
    ap.add_argument("source", help="folder of BIG5-HKSCS:2008 files")
    ap.add_argument("output", help="folder for the UTF-8 files (the source tree mirrored)")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running scheduler (default: a local cluster)")
    where.add_argument("--workers", type=int, default=4, help="worker processes of the local cluster (4)")
    ap.add_argument("--errors", default="strict", choices=["strict", "replace"],
                    help="bytes that are not BIG5-HKSCS:2008: fail the file (strict) or write U+FFFD")
    ap.add_argument("--chunk-size", type=int, default=CHUNK_SIZE, help="bytes read at a time (1 MiB)")
    args = ap.parse_args(argv)
    if args.chunk_size < 1:
        ap.error("--chunk-size must be at least 1")
    src_root, dst_root = os.path.abspath(args.source), os.path.abspath(args.output)
    if not os.path.isdir(src_root):
        ap.error("%s is not a folder" % args.source)
    if os.path.commonpath([src_root, dst_root]) == src_root:
        ap.error("the output folder must not lie inside the source folder")

    from dask.distributed import Client, LocalCluster, as_completed
    from icv_hkscs.dask import register_on_workers

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None, silence_logs=logging.ERROR)
        client = Client(cluster)
    failed = 0
    try:
        register_on_workers(client)
        todo = jobs(src_root, dst_root)
        futures = [client.submit(convert_file, src, dst, args.errors, args.chunk_size, pure=False)
                   for src, dst in todo]
        source_of = {f.key: src for f, (src, _) in zip(futures, todo)}
        total_in = total_out = 0
        for future in as_completed(futures):
            src = source_of[future.key]
            try:
                _, n_in, n_out = future.result()
            except Exception as e:  # the worker's exception, re-raised here
                failed += 1
                print("dask_convert: %s: %s: %s" % (src, type(e).__name__, e), file=sys.stderr)
                continue
            total_in += n_in
            total_out += n_out
        print("dask_convert: %d of %d files converted (%d bytes of Big5 to %d bytes of UTF-8)"
              % (len(todo) - failed, len(todo), total_in, total_out))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
