#!/usr/bin/env python3
"""Installs the build under a DESTDIR, to the prefixes /usr/local and /usr,
and checks that the Python package lands where Debian's /usr/bin/python3
looks for that prefix (a directory of its sys.path: /usr/local/lib/
python3.X/dist-packages, /usr/lib/python3/dist-packages), and nowhere else;
that its note names the installed library (without the DESTDIR); and that
the interpreter imports the installed files and decodes a code added in
2008 with them.

Usage: python_layout.py CMAKE BUILD_DIR WORK_DIR
Exit status 77 (a skip) where /usr/bin/python3 is not Debian's.
"""

import os
import shutil
import subprocess
import sys

SKIP = 77
PYTHON = "/usr/bin/python3"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    cmake = sys.argv[1]
    build, work = (os.path.abspath(a) for a in sys.argv[2:4])
    if not os.access(PYTHON, os.X_OK):
        print("python_layout: SKIPPED: no %s" % PYTHON)
        return SKIP
    probe = subprocess.run([PYTHON, "-c", "import sys, sysconfig; print('deb_system' in sysconfig.get_scheme_names());"
                            "print('%d.%d' % sys.version_info[:2]); print('\\n'.join(sys.path))"],
                           stdout=subprocess.PIPE, text=True, check=True, env={"PATH": "/usr/bin:/bin"})
    debian, version, *path = probe.stdout.split("\n")
    if debian != "True":
        print("python_layout: SKIPPED: %s has no Debian layout (deb_system scheme)" % PYTHON)
        return SKIP
    failures = []
    for prefix, expected in (("/usr/local", "/usr/local/lib/python%s/dist-packages" % version),
                             ("/usr", "/usr/lib/python3/dist-packages")):
        if expected not in path:
            failures.append("%s does not read %s (its sys.path: %s)" % (PYTHON, expected, path))
            continue
        destdir = os.path.join(work, "root" + prefix.replace("/", "_"))
        shutil.rmtree(destdir, ignore_errors=True)
        env = dict(os.environ, DESTDIR=destdir)
        subprocess.run([cmake, "--install", build, "--prefix", prefix], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        inits = []
        for top, _, files in os.walk(destdir):
            if "__init__.py" in files and os.path.basename(top) == "icv_hkscs":
                inits.append(os.path.relpath(top, destdir))
        want = os.path.relpath(os.path.join(expected, "icv_hkscs"), "/")
        if inits != [want]:
            failures.append("--prefix %s: icv_hkscs/__init__.py installed in %s, expected only in /%s" %
                            (prefix, ["/" + i for i in inits], want))
            continue
        package_dir = os.path.join(destdir, want)
        with open(os.path.join(package_dir, "_location.py"), encoding="utf-8") as f:
            note = f.read()
        if ('LIBRARY = "%s/' % prefix) not in note or destdir in note:
            failures.append("--prefix %s: _location.py does not name the installed library:\n%s" % (prefix, note))
        # The installed files, as that interpreter imports them (the library
        # of the build stands in for the one not really installed).
        run = subprocess.run([PYTHON, "-c", "import icv_hkscs, sys; sys.stdout.write(icv_hkscs.__file__ + ' ' + "
                              "b'\\x87\\xc2'.decode('big5hkscs2008').encode('unicode_escape').decode())"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env={"PATH": "/usr/bin:/bin", "PYTHONPATH": os.path.dirname(package_dir),
                                  "ICV_HOST_LIBRARY": os.path.join(build, "lib", "libicvhost.so.1")})
        if run.returncode != 0 or run.stdout != "%s/__init__.py \\u9fc7" % package_dir:
            failures.append("--prefix %s: %s cannot use the installed package:\n%s" % (prefix, PYTHON, run.stdout))
        shutil.rmtree(destdir, ignore_errors=True)
    if failures:
        sys.exit("python_layout: " + "\npython_layout: ".join(failures))
    print("python_layout: the package lands where %s looks, for /usr/local and /usr" % PYTHON)
    return 0


if __name__ == "__main__":
    sys.exit(main())
