#!/usr/bin/env python3
"""Writes the self-contained wheel of icv_hkscs from a staged install
(packaging/make-wheel.sh stages one).

The wheel holds
  icv_hkscs/*.py (and any other file of the staged package, py.typed among
      them) without _location.py, which names the staging prefix;
  icv_hkscs/_lib/libicvhost.so.1, the loader library under its SONAME
      (a wheel holds no symbolic links);
  icv_hkscs/_lib/iconv/*.so, the conversion modules, where that loader
      looks beside itself;
  the .dist-info directory (METADATA, WHEEL, top_level.txt, RECORD).

Only the standard library is used: a wheel is a zip file with a fixed
layout, and writing it directly needs no build backend, no network and no
package index.  The tag is py3-none-<platform>: the package is pure Python
over ctypes (any Python 3, no ABI), but the libraries it carries are built
for this platform.  It is not a manylinux tag: the libraries are linked
against this machine's C and C++ runtimes and have not been checked against
a manylinux policy.
"""

import argparse
import base64
import csv
import hashlib
import io
import os
import re
import stat
import sys
import sysconfig
import time
import zipfile

try:
    import tomllib
except ImportError:  # Python < 3.11
    tomllib = None

PACKAGE = "icv_hkscs"
BUNDLED_DIR = "_lib"          # icv_hkscs/_host.py: BUNDLED_DIR
MODULE_SUBDIR = "iconv"       # the loader's module directory beside itself
LIBRARY_SONAME = "libicvhost.so.1"
LEFT_OUT = {"_location.py"}


def fail(msg):
    sys.exit("build_wheel: " + msg)


def cmake_cache_value(cache, key):
    with open(cache, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^%s:[A-Z]+=(.*)$" % re.escape(key), line.rstrip("\n"))
            if m:
                return m.group(1)
    fail("%s has no %s" % (cache, key))


def project_metadata(pyproject):
    """name, version, summary, requires-python from python/pyproject.toml
    (a dynamic version from the package's __version__)."""
    with open(pyproject, "rb") as f:
        raw = f.read()
    if tomllib is not None:
        project = tomllib.loads(raw.decode("utf-8")).get("project", {})
    else:
        # The few plain "key = \"value\"" lines of the [project] table.
        project, inside = {}, False
        for line in raw.decode("utf-8").splitlines():
            line = line.strip()
            if line.startswith("["):
                inside = line == "[project]"
            elif inside:
                m = re.match(r'^([\w-]+)\s*=\s*"([^"]*)"$', line)
                if m:
                    project[m.group(1)] = m.group(2)
    if "version" not in project:
        # A dynamic version: the package's own __version__, which
        # pyproject.toml names (setuptools reads it the same way).
        init = os.path.join(os.path.dirname(os.path.abspath(pyproject)), "icv_hkscs", "__init__.py")
        if os.path.exists(init):
            with open(init, encoding="utf-8") as f:
                m = re.search(r'^__version__\s*=\s*"([^"]+)"', f.read(), re.M)
            if m:
                project["version"] = m.group(1)
    for key in ("name", "version"):
        if key not in project:
            fail("%s: [project] has no %s" % (pyproject, key))
    return project


def platform_tag():
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def gather(prefix, libdir, moduledir, package_dir):
    """(path in the wheel, file on disk, executable) for every file."""
    files = []
    pkg = os.path.join(prefix, package_dir)
    if not os.path.isfile(os.path.join(pkg, "__init__.py")):
        fail("no staged package at %s" % pkg)
    for root, dirs, names in os.walk(pkg):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name in LEFT_OUT or name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, pkg).replace(os.sep, "/")
            files.append(("%s/%s" % (PACKAGE, rel), path, False))

    library = os.path.join(prefix, libdir, LIBRARY_SONAME)
    if not os.path.exists(library):
        fail("no staged loader library at %s" % library)
    files.append(("%s/%s/%s" % (PACKAGE, BUNDLED_DIR, LIBRARY_SONAME), os.path.realpath(library), True))

    modules = os.path.join(prefix, moduledir)
    found = sorted(n for n in os.listdir(modules) if n.endswith(".so") and "%" in n)
    if not found:
        fail("no staged modules in %s" % modules)
    for name in found:
        files.append(("%s/%s/%s/%s" % (PACKAGE, BUNDLED_DIR, MODULE_SUBDIR, name),
                      os.path.join(modules, name), True))
    return files


def zip_entry(name, executable, date_time):
    info = zipfile.ZipInfo(name, date_time)
    mode = 0o755 if executable else 0o644
    info.external_attr = (stat.S_IFREG | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--prefix", required=True, help="the staged install prefix")
    ap.add_argument("--libdir", required=True, help="library directory, relative to the prefix")
    ap.add_argument("--moduledir", required=True, help="module directory, relative to the prefix")
    ap.add_argument("--package-dir", required=True, help="the package's directory, relative to the prefix")
    ap.add_argument("--cmake-cache", required=True, help="CMakeCache.txt of the build (its project version)")
    ap.add_argument("--pyproject", required=True, help="python/pyproject.toml (name and description)")
    ap.add_argument("--out", required=True, help="directory to write the wheel to")
    args = ap.parse_args()

    meta = project_metadata(args.pyproject)
    version = cmake_cache_value(args.cmake_cache, "CMAKE_PROJECT_VERSION")
    if meta["version"] != version:
        fail("%s says version %s, the CMake project %s" % (args.pyproject, meta["version"], version))
    dist = re.sub(r"[-_.]+", "_", meta["name"])
    tag = "py3-none-" + platform_tag()
    info_dir = "%s-%s.dist-info" % (dist, version)
    wheel_name = "%s-%s-%s.whl" % (dist, version, tag)

    # Same tree, same wheel: the entries are sorted and carry one time stamp
    # (SOURCE_DATE_EPOCH when set; zip cannot hold times before 1980).
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    date_time = time.gmtime(epoch)[:6]

    metadata = ["Metadata-Version: 2.1", "Name: " + meta["name"], "Version: " + version]
    if meta.get("description"):
        metadata.append("Summary: " + meta["description"])
    if meta.get("requires-python"):
        metadata.append("Requires-Python: " + meta["requires-python"])
    generated = [
        (info_dir + "/METADATA", ("\n".join(metadata) + "\n").encode("utf-8")),
        (info_dir + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: icv-hkscs build_wheel.py\n"
                               "Root-Is-Purelib: false\nTag: %s\n" % tag).encode("utf-8")),
        (info_dir + "/top_level.txt", (PACKAGE + "\n").encode("utf-8")),
    ]

    os.makedirs(args.out, exist_ok=True)
    target = os.path.join(args.out, wheel_name)
    tmp = target + ".part"
    records = []
    with zipfile.ZipFile(tmp, "w") as whl:
        for name, path, executable in gather(args.prefix, args.libdir, args.moduledir, args.package_dir):
            with open(path, "rb") as f:
                data = f.read()
            whl.writestr(zip_entry(name, executable, date_time), data)
            records.append((name, record_hash(data), str(len(data))))
        for name, data in generated:
            whl.writestr(zip_entry(name, False, date_time), data)
            records.append((name, record_hash(data), str(len(data))))
        record = io.StringIO()
        writer = csv.writer(record, lineterminator="\n")
        writer.writerows(records)
        writer.writerow((info_dir + "/RECORD", "", ""))
        whl.writestr(zip_entry(info_dir + "/RECORD", False, date_time), record.getvalue().encode("utf-8"))
    os.replace(tmp, target)
    print(target)


if __name__ == "__main__":
    main()
