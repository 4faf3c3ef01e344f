"""The loader library as the package finds and uses it on a hostile
machine: ICV_HOST_LIBRARY naming a FIFO or a library cut short, and a
program that closes its descriptors between conversions.  Each runs in a
child interpreter, so that a hang or a crash fails the test instead of the
suite."""

import os
import random
import subprocess
import sys
import tempfile
import unittest

import icv_hkscs
from icv_hkscs import _host

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(icv_hkscs.__file__)))
# Tries the codec once and prints what it raised.
PROBE = ("import icv_hkscs\n"
         "try:\n    b'A'.decode('big5hkscs2008')\n    print('decoded')\n"
         "except Exception as e:\n    print(type(e).__name__, e)\n")


def run_python(code, env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("ICV_HOST_LIBRARY", "PYTHONPATH")}
    env.update({"PYTHONPATH": PACKAGE_PARENT}, **env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=tempfile.gettempdir(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


class NamedLibraryTest(unittest.TestCase):
    def assert_refused(self, path, reason):
        r = run_python(PROBE, {"ICV_HOST_LIBRARY": path})
        self.assertEqual(r.returncode, 0, "the interpreter died: %d %s" % (r.returncode, r.stderr))
        self.assertTrue(r.stdout.startswith("LibraryNotFound"), r.stdout + r.stderr)
        self.assertIn(path, r.stdout)
        self.assertIn(reason, r.stdout)

    def test_fifo_is_refused_without_blocking(self):
        # Opening a FIFO for reading waits for a writer, for good.
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "libicvhost.so.1")
            os.mkfifo(fifo)
            self.assert_refused(fifo, "not a regular file")

    def test_directory_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            self.assert_refused(d, "not a regular file")

    def test_truncated_library_is_an_error_at_every_length(self):
        # The dynamic loader maps what the headers say and faults (SIGBUS)
        # on segments past the end of a file cut short.
        with open(_host.library_path(), "rb") as f:
            whole = f.read()
        self.assertGreater(len(whole), 300000)
        lengths = {0: "empty", 16: "identification bytes only", 64: "the ELF header alone",
                   1000: "no segment", 4096: "the first page", 100000: "inside the code",
                   300000: "further inside", len(whole) - 1: "all but the last byte"}
        rng = random.Random()
        for _ in range(3):
            lengths[rng.randrange(1, len(whole))] = "a random length"
        with tempfile.TemporaryDirectory() as d:
            for n, why in sorted(lengths.items()):
                with self.subTest(length=n, why=why):
                    lib = os.path.join(d, "libicvhost-%d.so.1" % n)
                    with open(lib, "wb") as f:
                        f.write(whole[:n])
                    self.assert_refused(lib, "truncated")

    def test_library_for_another_machine_is_refused(self):
        with open(_host.library_path(), "rb") as f:
            whole = bytearray(f.read())
        s390, x86_64 = 22, 62  # e_machine, at byte 18
        other = s390 if int.from_bytes(whole[18:20], sys.byteorder) != s390 else x86_64
        whole[18:20] = other.to_bytes(2, sys.byteorder)
        with tempfile.TemporaryDirectory() as d:
            lib = os.path.join(d, "libicvhost.so.1")
            with open(lib, "wb") as f:
                f.write(whole)
            self.assert_refused(lib, "another machine")


class ClosedDescriptorsTest(unittest.TestCase):
    def test_each_conversion_gets_its_module_after_closerange(self):
        # Each conversion opens a module that the one before did not use,
        # after the program closed every descriptor above standard error.
        code = ("import os, icv_hkscs\n"
                "from icv_hkscs import _host\n"
                "def ucs2(data):\n"
                "    cv = _host.Converter('UCS-2BE', 'BIG5-HKSCS:2008')\n"
                "    out = bytearray(16)\n"
                "    st, used, written, _ = cv.convert(_host.address(data), len(data), _host.address(out), 16)\n"
                "    cv.close()\n"
                "    return bytes(out[:written]).hex()\n"
                "steps = [lambda: b'A\\xa4\\x40'.decode('big5hkscs2008').encode('utf-8').hex(),\n"
                "         lambda: 'A\\u4e00'.encode('big5hkscs2008').hex(),\n"
                "         lambda: ucs2(b'A\\xa4\\x40'),\n"
                "         lambda: b'\\x88\\x62'.decode('big5hkscs2008').encode('utf-8').hex(),\n"
                "         lambda: '\\u00ca\\u0304'.encode('big5hkscs2008').hex()]\n"
                "for step in steps:\n"
                "    os.closerange(3, 256)\n"
                "    try:\n        print(step())\n"
                "    except Exception as e:\n        print(type(e).__name__, e)\n")
        r = run_python(code, {})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n"), ["41e4b880", "41a440", "00414e00", "c38acc84", "8862", ""],
                         r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
