"""The codec inside pandas: read_csv with encoding= and encoding_errors=,
DataFrame.to_csv with encoding= and errors=, on a Big5 file with HKSCS
characters, characters beyond U+FFFF, composed characters and damaged
bytes.  pandas is Debian's python3-pandas (tests/packages.sh); ctest runs
this file with Debian's interpreter, and without pandas it is skipped.
"""

import io
import os
import tempfile
import unittest

import icv_hkscs  # noqa: F401  (registers the codec)
from icv_hkscs import _codec, _host

try:
    import pandas
except ImportError:
    pandas = None

NAME = "big5hkscs2008"

# The Big5 bytes of each cell; the file is these cells as CSV.
CELLS = [
    [b"name", b"place", b"note"],
    # Common ideographs; an HKSCS character; one beyond U+FFFF.
    [b"\xa4\xa4\xa4\xe5", b"\x88\x40", b"\x87\x45"],
    # A composed character (a letter and its mark); a 2008 addition.
    [b"\x88\x62", b"\x87\xa1", b"x"],
]


def have_pair(tocode, fromcode):
    try:
        _host.Converter(tocode, fromcode).close()
        return True
    except OSError:
        return False


@unittest.skipIf(pandas is None, "pandas is not installed (Debian: apt-get install python3-pandas)")
@unittest.skipUnless(have_pair(_codec.DECODE_TARGET[0], _codec.BIG5) and have_pair(_codec.BIG5, "UTF-8"),
                     "the modules for %s are not installed" % NAME)
class PandasTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def clean_file(self):
        data = b"".join(b",".join(row) + b"\n" for row in CELLS)
        rows = [line.split(",") for line in data.decode(NAME).splitlines()]
        # Python's own codec agrees on the 2004 repertoire.
        self.assertEqual(rows[1][:2], ["\u4e2d\u6587", b"\x88\x40".decode("big5hkscs")])
        self.assertEqual(len(rows[2][1]), 1)
        self.assertRaises(UnicodeDecodeError, b"\x87\xa1".decode, "big5hkscs")
        return data, rows

    def test_read_csv_clean(self):
        data, rows = self.clean_file()
        for engine in ("c", "python"):
            with self.subTest(engine=engine):
                frame = pandas.read_csv(self.write("clean.csv", data), encoding=NAME, engine=engine)
                self.assertEqual(list(frame.columns), rows[0])
                self.assertEqual(frame.values.tolist(), rows[1:])
                self.assertEqual(frame.iloc[0, 2], "\U00027267")      # beyond U+FFFF
                self.assertEqual(frame.iloc[1, 0], "\u00ca\u0304")   # composed
        # The tool's spelling of the name works as well.
        frame = pandas.read_csv(self.write("clean.csv", data), encoding="BIG5-HKSCS:2008")
        self.assertEqual(frame.values.tolist(), rows[1:])

    def test_read_csv_damaged(self):
        data, rows = self.clean_file()
        # A stray byte inside a cell, a lead byte before a comma (the comma
        # stays a separator), and a file that ends in a cut character.
        damaged = data.replace(b"\xa4\xa4\xa4\xe5", b"\xa4\xa4\x80\xa4\xe5") \
                      .replace(b"\x88\x62,", b"\x88\x62\xa4,") + b"\xa4\xe5,y,\xa4"
        want_replace = [rows[1][:], rows[2][:], ["\u6587", "y", "\ufffd"]]
        want_replace[0][0] = "\u4e2d\ufffd\u6587"
        want_replace[1][0] = "\u00ca\u0304\ufffd"
        want_escape = [r[:] for r in want_replace]
        want_escape[0][0] = "\u4e2d\udc80\u6587"
        want_escape[1][0] = "\u00ca\u0304\udca4"
        want_escape[2][2] = "\udca4"
        path = self.write("damaged.csv", damaged)
        with self.assertRaises(UnicodeDecodeError):
            pandas.read_csv(path, encoding=NAME)
        for errors, want in (("replace", want_replace), ("surrogateescape", want_escape)):
            for engine in ("c", "python"):
                with self.subTest(errors=errors, engine=engine):
                    frame = pandas.read_csv(path, encoding=NAME, encoding_errors=errors, engine=engine)
                    self.assertEqual(frame.values.tolist(), want)

    def test_to_csv_round_trip(self):
        data, rows = self.clean_file()
        damaged = data.replace(b"x\n", b"x\x80\xfe\n")
        frame = pandas.read_csv(self.write("in.csv", damaged), encoding=NAME, encoding_errors="surrogateescape")
        out = self.path("out.csv")
        frame.to_csv(out, encoding=NAME, errors="surrogateescape", index=False, lineterminator="\n")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), damaged)
        with self.assertRaises(UnicodeEncodeError):
            frame.to_csv(out, encoding=NAME, index=False)

    def test_to_csv_unencodable(self):
        frame = pandas.DataFrame({"a": ["\u4e2d\uac00", "\U0001F600\u00ca"], "b": ["\u00ea\u030c", "ok"]})
        out = self.path("out.csv")
        frame.to_csv(out, encoding=NAME, errors="replace", index=False, lineterminator="\n")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"a,b\n\xa4\xa4?,\x88\xa5\n?\x88\x66,ok\n")
        frame.to_csv(out, encoding=NAME, errors="backslashreplace", index=False, lineterminator="\n")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"a,b\n\xa4\xa4\\uac00,\x88\xa5\n\\U0001f600\x88\x66,ok\n")
        buf = io.BytesIO()
        frame.to_csv(buf, encoding=NAME, errors="xmlcharrefreplace", index=False, lineterminator="\n")
        self.assertEqual(buf.getvalue(), b"a,b\n\xa4\xa4&#44032;,\x88\xa5\n&#128512;\x88\x66,ok\n")


if __name__ == "__main__":
    unittest.main()
