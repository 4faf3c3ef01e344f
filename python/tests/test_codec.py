"""The big5hkscs2008 codec as a Python user drives it: bytes.decode /
str.encode, the incremental and stream classes, every error handler.

References: the conversion modules themselves, loaded here directly with
ctypes and driven through their exports; Python's own "big5hkscs" codec
(2004 edition) for the common repertoire and for error ranges; the C
library's iconv for the codes the 2008 edition adds.

Tests that need a module that is not installed skip and name the file.
"""

import codecs
import ctypes
import ctypes.util
import errno
import io
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import typing
import unittest

import icv_hkscs
from icv_hkscs import _codec, _host

NAME = "big5hkscs2008"
TRAILS = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))
ALL_CODES = [bytes([lead, t]) for lead in range(0x81, 0xFF) for t in TRAILS]
# The codes the 2008 edition adds to HKSCS-2004.
ADDED_2008 = [c for c in ALL_CODES
              if 0x877A <= int.from_bytes(c, "big") <= 0x877E or
              0x87A1 <= int.from_bytes(c, "big") <= 0x87DF]
TABLE_ROWS = 18470
COMPOSED = {b"\x88\x62": "\u00ca\u0304", b"\x88\x64": "\u00ca\u030c",
            b"\x88\xa3": "\u00ea\u0304", b"\x88\xa5": "\u00ea\u030c"}
# Codes without a Unicode character of their own: U+FFFD here, a
# compatibility character in Python's codec.
REPLACEMENT_CODES = {bytes.fromhex(h) for h in
                     ("a15a", "a1c3", "a1c5", "a1fe", "a240", "a2cc", "a2ce")}
# Behaviour flags of the modules (icv_module.h), for references built from
# the modules' own policies.
SUBST_INVALID, DROP_ILLEGAL, HEX_ILLEGAL = 0x0002, 0x0100, 0x0200
HANDLERS = ["strict", "ignore", "replace", "backslashreplace", "surrogateescape",
            "icv-test-mark", "icv-test-skip"]


def _mark(exc):
    return "<%d:%d>" % (exc.start, exc.end), exc.end


def _skip(exc):
    # Resumes one past the end of the range: the handler decides.
    return "#", min(exc.end + 1, len(exc.object))


codecs.register_error("icv-test-mark", _mark)
# Marks the bytes themselves, the same whichever buffer they arrive in.
codecs.register_error("icv-test-hex", lambda exc: ("<%s>" % exc.object[exc.start:exc.end].hex(), exc.end))
codecs.register_error("icv-test-skip", _skip)


class DirectModule:
    """A module file driven through its own exports (not through the codec
    or the loader), as the reference."""

    def __init__(self, path):
        self.path = path
        self.lib = ctypes.CDLL(path, use_errno=True)
        self.lib._icv_open.restype = ctypes.c_void_p
        self.lib._icv_open_attr.restype = ctypes.c_void_p
        self.lib._icv_open_attr.argtypes = [ctypes.c_int, ctypes.c_void_p]
        self.lib._icv_close.argtypes = [ctypes.c_void_p]
        self.lib._icv_iconv.restype = ctypes.c_size_t
        self.lib._icv_iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4

    def convert(self, data, flags=0):
        """One call, then a flush, under the behaviour flags.  (output,
        status, consumed, count)."""
        cd = self.lib._icv_open_attr(flags, None)
        src = ctypes.create_string_buffer(data, len(data))
        room = 8 * len(data) + 64
        dst = ctypes.create_string_buffer(room)
        inp, inleft = ctypes.c_char_p(ctypes.addressof(src)), ctypes.c_size_t(len(data))
        outp, outleft = ctypes.c_char_p(ctypes.addressof(dst)), ctypes.c_size_t(room)
        r = self.lib._icv_iconv(cd, ctypes.byref(inp), ctypes.byref(inleft),
                                ctypes.byref(outp), ctypes.byref(outleft))
        status = ctypes.get_errno() if r == _host.SIZE_FAILED else 0
        if status == 0:
            self.lib._icv_iconv(cd, None, None, ctypes.byref(outp), ctypes.byref(outleft))
        self.lib._icv_close(cd)
        return dst.raw[:room - outleft.value], status, len(data) - inleft.value, \
            (0 if status else r)


def direct(tocode, fromcode):
    """The module of a pair, loaded directly; None when it is not installed."""
    try:
        conv = _host.Converter(tocode, fromcode)
    except OSError as e:
        if e.errno == errno.ENOENT:
            return None
        raise
    path = conv.module_path()
    conv.close()
    return DirectModule(path)


def module_name(tocode, fromcode):
    return "%s%%%s.so" % (fromcode, tocode)


DECODER = direct(_codec.DECODE_TARGET[0], _codec.BIG5)
FALLBACK = direct(_codec.DECODE_FALLBACK[0], _codec.BIG5)
ENCODER = direct(_codec.BIG5, _codec.ENCODE_SOURCE[0])
NEED_DECODER = unittest.skipIf(DECODER is None, "module %s not installed" %
                               module_name(_codec.DECODE_TARGET[0], _codec.BIG5))
NEED_ENCODER = unittest.skipIf(ENCODER is None, "module %s not installed" %
                               module_name(_codec.BIG5, _codec.ENCODE_SOURCE[0]))


def reference_decode(data):
    """The decoding module's own answer for data: text, or None when it does
    not decode it whole (an error, or no form in the UCS-2 fallback)."""
    module = DECODER or FALLBACK
    pycodec = _codec.DECODE_TARGET[1] if DECODER else _codec.DECODE_FALLBACK[1]
    out, status, consumed, count = module.convert(data)
    if status or count:
        return None
    return out.decode(pycodec)


def table():
    """{code: text} of every two-byte code the module decodes."""
    if not hasattr(table, "cache"):
        table.cache = {}
        for c in ALL_CODES:
            t = reference_decode(c)
            if t is not None:
                table.cache[c] = t
    return table.cache


def python_decode(data):
    try:
        return data.decode("big5hkscs")
    except UnicodeDecodeError:
        return None


def outcome(data, errors, decoder=None, reason=True):
    """What decoding gives under a handler: the text, or for strict the
    exception's (start, end, reason)."""
    try:
        return (decoder or (lambda d, e: d.decode(NAME, e)))(data, errors)
    except UnicodeDecodeError as e:
        return ("error", e.start, e.end) + ((e.reason,) if reason else ())


def like_python(data, errors):
    """Both codecs' outcomes, compared on ranges: Python's calls a lone
    0x80 or 0xFF at the very end incomplete, this one illegal (it can never
    begin a character)."""
    return (outcome(data, errors, reason=False),
            outcome(data, errors, lambda d, e: d.decode("big5hkscs", e), reason=False))


def differing_codes():
    """Codes that the two codecs decode differently (or one not at all)."""
    return {c for c in ALL_CODES if table().get(c) != python_decode(c)}


class RegistrationTest(unittest.TestCase):
    def test_names(self):
        # The tool's spellings of the 2008 edition (icvconv -l), and the
        # codec's own; codecs.lookup folds case, hyphens and spaces.
        for name in ("big5hkscs2008", "big5-hkscs-2008", "big5hkscs_2008", "BIG5HKSCS2008",
                     "Big5-HKSCS-2008", "BIG5-HKSCS2008", "BIG5-HKSCS:2008", "BIG5HKSCS:2008",
                     "big5-hkscs2008", "big5-hkscs:2008", "Big5 HKSCS 2008", "big5 hkscs2008"):
            with self.subTest(name=name):
                self.assertEqual(codecs.lookup(name).name, NAME)
                self.assertEqual(b"A\xa4\x40".decode(name), "A\u4e00")
                self.assertEqual(b"\x87\xa1".decode(name), b"\x87\xa1".decode(NAME))
        for name in ("big5hkscs2009", "big5-hkscs-2008x", "big5hkscs2008 x", "big5hkscs-20-08",
                     "big5hkscs:2008x"):
            with self.subTest(name=name):
                with self.assertRaises(LookupError):
                    codecs.lookup(name)
        # Without the year the names stay Python's own codec (the 2004
        # edition), which every other library in the process may rely on.
        for name in ("BIG5-HKSCS", "BIG5HKSCS", "big5-hkscs", "big5_hkscs"):
            with self.subTest(name=name):
                self.assertEqual(codecs.lookup(name).name, "big5hkscs")
                with self.assertRaises(UnicodeDecodeError):
                    b"\x87\xa1".decode(name)

    def test_version_and_types(self):
        # __version__ is the project's version in the top CMakeLists.txt.
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            project = re.search(r"project\(\S+\s+VERSION\s+([0-9.]+)", f.read())
        self.assertIsNotNone(project)
        self.assertEqual(icv_hkscs.__version__, project.group(1))
        package = os.path.dirname(icv_hkscs.__file__)
        self.assertTrue(os.path.isfile(os.path.join(package, "py.typed")), package)
        for fn, params in ((icv_hkscs.decode, {"data", "errors", "return"}),
                           (icv_hkscs.encode, {"text", "errors", "return"}),
                           (icv_hkscs.Codec.decode, {"input", "errors", "return"}),
                           (icv_hkscs.IncrementalEncoder.encode, {"input", "final", "return"})):
            with self.subTest(fn=fn.__qualname__):
                self.assertEqual(set(typing.get_type_hints(fn)), params)
        self.assertIs(typing.get_type_hints(icv_hkscs.encode)["return"], bytes)

    def test_helpers_match_codecs(self):
        data = b"A\xa4\x40\x80\n"
        self.assertEqual(icv_hkscs.decode(data, "replace"), data.decode(NAME, "replace"))
        self.assertEqual(icv_hkscs.decode(bytearray(data), "replace"), "A\u4e00\ufffd\n")
        self.assertEqual(codecs.decode(memoryview(data), NAME, "ignore"), "A\u4e00\n")
        self.assertEqual(codecs.lookup(NAME).decode(data, "ignore"), ("A\u4e00\n", len(data)))


class DecodeTableTest(unittest.TestCase):
    def test_every_code_against_the_module(self):
        # One call per code, and all mapped codes in one call.
        pycodec = _codec.DECODE_TARGET[1] if DECODER else _codec.DECODE_FALLBACK[1]
        module = DECODER or FALLBACK
        mapped, without_form, ends = [], 0, set()
        for c in ALL_CODES:
            out, status, _, count = module.convert(c)
            with self.subTest(code=c.hex()):
                got = outcome(c, "strict")
                if status:
                    self.assertEqual(status, errno.EILSEQ)
                    # The module's extent of the sequence, by its own
                    # substitution policy: one "?" for both bytes, or not.
                    subst = module.convert(c, SUBST_INVALID)[0].decode(pycodec)
                    end = 2 if subst == "?" and c[1] >= 0x80 else 1
                    ends.add(end)
                    self.assertEqual(got, ("error", 0, end, _codec.REASON_ILLEGAL))
                elif count:
                    # Only the UCS-2 fallback lacks forms: an error, not "?".
                    self.assertIsNone(DECODER)
                    self.assertEqual(got, ("error", 0, 2, _codec.REASON_NO_FORM))
                    without_form += 1
                else:
                    self.assertEqual(got, out.decode(pycodec))
                    mapped.append(c)
        self.assertEqual(len(mapped) + without_form, TABLE_ROWS)
        self.assertEqual(ends, {1, 2})
        self.assertEqual(b"".join(mapped).decode(NAME), "".join(table()[c] for c in mapped))

    def test_ascii_against_the_module(self):
        # Whole-ASCII input takes a short cut; it must agree with the module.
        pycodec = _codec.DECODE_TARGET[1] if DECODER else _codec.DECODE_FALLBACK[1]
        every = bytes(range(0x80))
        for data in [bytes([b]) for b in every] + [every, every * 3 + b"\x00"]:
            out, status, consumed, count = (DECODER or FALLBACK).convert(data)
            self.assertEqual((status, consumed, count), (0, len(data), 0))
            self.assertEqual(data.decode(NAME), out.decode(pycodec))
            if ENCODER is not None:
                text = data.decode("ascii")
                self.assertEqual(text.encode(NAME), ENCODER.convert(text.encode("utf-8"))[0])

    def test_common_repertoire_equals_python_codec(self):
        checked = 0
        for c, text in table().items():
            expected = python_decode(c)
            if expected is None or c in REPLACEMENT_CODES:
                continue
            checked += 1
            self.assertEqual(text, expected, c.hex())
        self.assertGreater(checked, 16000)
        for c in REPLACEMENT_CODES:
            self.assertEqual(c.decode(NAME), "\ufffd")

    def test_the_68_codes_of_2008(self):
        rejected_by_python = [c for c in ALL_CODES if python_decode(c) is None]
        self.assertEqual(len(ADDED_2008), 68)
        self.assertTrue({b"\x87\x7a", b"\x87\xa1", b"\x87\xdf"} <= set(ADDED_2008))
        libc = LibcIconv()
        beyond_bmp = 0
        for c in ADDED_2008:
            with self.subTest(code=c.hex()):
                self.assertIn(c, rejected_by_python)
                expected = libc.decode(c)
                if ord(expected[0]) > 0xFFFF and DECODER is None:
                    beyond_bmp += 1
                    self.assertEqual(outcome(c, "strict"), ("error", 0, 2, _codec.REASON_NO_FORM))
                    continue
                self.assertEqual(c.decode(NAME), expected)
        # Everything else Python rejects but this codec decodes is one of
        # the 68 (or beyond U+FFFF, which the fallback cannot show).
        extra = [c for c in rejected_by_python if c in table() and c not in ADDED_2008]
        self.assertEqual(extra, [])
        if beyond_bmp:
            self.skipTest("%d of the 68 lie beyond U+FFFF; module %s not installed"
                          % (beyond_bmp, module_name(_codec.DECODE_TARGET[0], _codec.BIG5)))

    @NEED_DECODER
    def test_beyond_bmp(self):
        self.assertEqual(b"\x87\x45A".decode(NAME), "\U00027267A")
        self.assertEqual(b"\x8b\xc3".decode(NAME), "\U0002F878")

    def test_fallback_reports_beyond_bmp(self):
        if DECODER is not None:
            self.skipTest("module %s installed: no fallback"
                          % module_name(_codec.DECODE_TARGET[0], _codec.BIG5))
        data = b"A\xa4\x40\x87\x45B"
        self.assertEqual(outcome(data, "strict"), ("error", 3, 5, _codec.REASON_NO_FORM))
        self.assertEqual(data.decode(NAME, "backslashreplace"), "A\u4e00\\x87\\x45B")

    def test_composed_characters(self):
        for code, text in COMPOSED.items():
            with self.subTest(code=code.hex()):
                self.assertEqual(code.decode(NAME), text)
                self.assertEqual(python_decode(code), text)
                self.assertEqual((b"x" + code + b"y").decode(NAME), "x" + text + "y")
        self.assertEqual(b"\x88\x66\x88\xa7".decode(NAME), "\u00ca\u00ea")


class LibcIconv:
    """The C library's iconv, BIG5-HKSCS to UTF-8, as a black box."""

    def __init__(self):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        libc.iconv_open.restype = ctypes.c_void_p
        libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        libc.iconv.restype = ctypes.c_size_t
        libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
        libc.iconv_close.argtypes = [ctypes.c_void_p]
        self.libc = libc

    def decode(self, data):
        cd = self.libc.iconv_open(b"UTF-8", b"BIG5-HKSCS")
        src = ctypes.create_string_buffer(data, len(data))
        dst = ctypes.create_string_buffer(64)
        inp, inleft = ctypes.c_char_p(ctypes.addressof(src)), ctypes.c_size_t(len(data))
        outp, outleft = ctypes.c_char_p(ctypes.addressof(dst)), ctypes.c_size_t(64)
        r = self.libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft),
                            ctypes.byref(outp), ctypes.byref(outleft))
        self.libc.iconv_close(cd)
        if r == _host.SIZE_FAILED:
            raise AssertionError("libc iconv cannot decode %s" % data.hex())
        return dst.raw[:64 - outleft.value].decode("utf-8")


# Damaged inputs: (bytes, [(start, end, reason)] under strict-and-resume,
# expected text with every error replaced by "<start:end>").
ILL, INC = _codec.REASON_ILLEGAL, _codec.REASON_INCOMPLETE
DAMAGED = [
    (b"\x80", [(0, 1, ILL)], "<0:1>"),
    (b"\xff", [(0, 1, ILL)], "<0:1>"),
    (b"A\x81\x40B", [(1, 2, ILL)], "A<1:2>@B"),          # unmapped, ASCII trail kept
    (b"\xa1\x0a", [(0, 1, ILL)], "<0:1>\n"),             # a line feed is never swallowed
    (b"\xa1\x7f", [(0, 1, ILL)], "<0:1>\x7f"),
    (b"\xa1\xa0", [(0, 1, ILL), (1, 2, INC)], "<0:1><1:2>"),   # 0xA0 is a lead byte
    (b"\xa1\xff", [(0, 2, ILL)], "<0:2>"),               # one sequence to the module
    (b"\xa3\xe1\xa4\x40", [(0, 2, ILL)], "<0:2>\u4e00"),  # a well-formed code without a character
    (b"\x81\x81\x40", [(0, 1, ILL), (1, 2, ILL)], "<0:1><1:2>@"),
    (b"A\xa4", [(1, 2, INC)], "A<1:2>"),                  # truncated tail
    (b"\x88\x62\xa4", [(2, 3, INC)], "\u00ca\u0304<2:3>"),  # after a composed character
    (b"\x80\xa4", [(0, 1, ILL), (1, 2, INC)], "<0:1><1:2>"),
    (b"\xa4\x40\x00\x80\xa4\x40", [(3, 4, ILL)], "\u4e00\x00<3:4>\u4e00"),
]

# Rows where the module's illegal sequence spans two bytes from 0x80 up:
# Python's codec reports the first byte alone and starts again at the second.
JOINED = {b"\xa1\xff", b"\xa3\xe1\xa4\x40"}


def joined_pairs():
    """Byte pairs from 0x80 up that the module takes as one illegal
    sequence (one "?" under its substitution policy)."""
    if not hasattr(joined_pairs, "cache"):
        module = DECODER or FALLBACK
        pycodec = _codec.DECODE_TARGET[1] if DECODER else _codec.DECODE_FALLBACK[1]
        joined_pairs.cache = set()
        for a in range(0x80, 0x100):
            for b in range(0x80, 0x100):
                out, status, _, _ = module.convert(bytes([a, b]), SUBST_INVALID)
                if status == 0 and out.decode(pycodec) == "?":
                    joined_pairs.cache.add(bytes([a, b]))
    return joined_pairs.cache


class DecodeErrorsTest(unittest.TestCase):
    def test_damaged_table(self):
        for data, ranges, marked in DAMAGED:
            with self.subTest(data=data):
                self.assertEqual(outcome(data, "strict"), ("error",) + ranges[0])
                self.assertEqual(data.decode(NAME, "icv-test-mark"), marked)
                seen = []

                def record(exc):
                    seen.append((exc.start, exc.end, exc.reason))
                    self.assertEqual(exc.object, data)
                    self.assertEqual(exc.encoding, NAME)
                    return "", exc.end
                codecs.register_error("icv-test-record", record)
                data.decode(NAME, "icv-test-record")
                self.assertEqual(seen, ranges)

    def test_standard_handlers(self):
        data = b"A\x81\x40\xa1\x0a\x80\xa4"
        for errors, expected in [
                ("ignore", "A@\n"),
                ("replace", "A\ufffd@\ufffd\n\ufffd\ufffd"),
                ("backslashreplace", "A\\x81@\\xa1\n\\x80\\xa4"),
                ("surrogateescape", "A\udc81@\udca1\n\udc80\udca4"),
                ("icv-test-mark", "A<1:2>@<3:4>\n<5:6><6:7>"),
                ("icv-test-skip", "A###")]:   # resumes past "@" and the line feed
            with self.subTest(errors=errors):
                self.assertEqual(data.decode(NAME, errors), expected)
        with self.assertRaises(UnicodeDecodeError) as cm:
            data.decode(NAME)
        self.assertEqual((cm.exception.start, cm.exception.end, cm.exception.object), (1, 2, data))

    def test_every_handler_like_python_codec(self):
        # On the common repertoire Python's own codec is the reference for
        # ranges, output and resumption under every handler.
        for data, _, _ in DAMAGED:
            if data in JOINED:
                continue
            for errors in HANDLERS:
                with self.subTest(data=data, errors=errors):
                    ours, python = like_python(data, errors)
                    self.assertEqual(ours, python)

    def test_random_damage_like_python_codec(self):
        rng = random.Random(1601)
        common = [c for c, t in table().items() if python_decode(c) == t]
        # Also left out: texts where two bytes from 0x80 up that the module
        # takes as one illegal sequence meet.
        differing = differing_codes() | joined_pairs()
        done = 0
        while done < 300:
            data = damaged_text(rng, common)
            if any(data[i:i + 2] in differing for i in range(len(data) - 1)):
                continue
            done += 1
            for errors in HANDLERS:
                ours, python = like_python(data, errors)
                self.assertEqual(ours, python, (data, errors))

    def test_handler_protocol(self):
        data = b"A\x80B\x80C"
        for result, exc_type in [(("x",), TypeError), ((b"x", 2), TypeError), (("x", "2"), TypeError),
                                 (("x", 99), IndexError), (("x", -99), IndexError), (None, TypeError)]:
            codecs.register_error("icv-test-bad", lambda exc, r=result: r)
            with self.subTest(result=result):
                with self.assertRaises(exc_type):
                    data.decode(NAME, "icv-test-bad")
        # A negative position counts from the end; a position back at an
        # earlier byte decodes it again.
        codecs.register_error("icv-test-last", lambda exc: ("|", -1))
        self.assertEqual(data.decode(NAME, "icv-test-last"), "A|C")
        calls = []

        def once_back(exc):
            calls.append(exc.start)
            return ("[", 0) if len(calls) == 1 else ("]", exc.end)
        codecs.register_error("icv-test-back", once_back)
        self.assertEqual(data.decode(NAME, "icv-test-back"), "A[A]B]C")
        with self.assertRaises(LookupError):
            data.decode(NAME, "icv-test-no-such-handler")

    def test_handler_that_decodes_again(self):
        # The handler runs in the middle of a conversion and converts too.
        codecs.register_error("icv-test-nested",
                              lambda exc: (b"\xa4\x40".decode(NAME, "strict"), exc.end))
        self.assertEqual(b"A\x80B".decode(NAME, "icv-test-nested"), "A\u4e00B")

    def test_surrogateescape_round_trip(self):
        # Escaped bytes come back as they were; the rest re-encodes through
        # Python's codec (common repertoire only) and through this codec's
        # encoder when its module is installed.
        rng = random.Random(77)
        common = [c for c, t in table().items() if python_decode(c) == t and t.encode("big5hkscs") == c]
        # Stray bytes can pair up into a code; skip texts where such a pair is
        # one that Python's encoder writes back as another code (a repeated
        # value) or decodes differently.
        common_set = set(common)
        differing = differing_codes() | {c for c in ALL_CODES if c not in common_set}
        for _ in range(300):
            data = damaged_text(rng, common)
            if any(data[i:i + 2] in differing for i in range(len(data) - 1)):
                continue
            text = data.decode(NAME, "surrogateescape")
            self.assertTrue(all(0xDC80 <= ord(ch) <= 0xDCFF for ch in text if 0xD800 <= ord(ch) <= 0xDFFF))
            self.assertEqual(text.encode("big5hkscs", "surrogateescape"), data)
            if ENCODER is not None:
                self.assertEqual(text.encode(NAME, "surrogateescape"), data)

    @NEED_ENCODER
    def test_random_damage_like_module_policies(self):
        # Mapped codes and stray bytes from 0x80 up, so that no ASCII byte
        # can fall inside an illegal sequence: the codec's errors are then
        # exactly the module's own.  Its substitution policy writes one "?"
        # per sequence (here one U+FFFD per error), its hex policy IL--XX
        # per byte, its drop policy nothing; a cut character at the end is
        # left to the caller by the module, one error of the codec.
        module = DECODER or FALLBACK
        pycodec = _codec.DECODE_TARGET[1] if DECODER else _codec.DECODE_FALLBACK[1]
        rng = random.Random(2207)
        # Codes that come back as themselves, so that the text re-encodes
        # where no stray byte pairs up with another into one that does not.
        back = {c for c, t in table().items() if c not in REPLACEMENT_CODES and
                ENCODER is not None and ENCODER.convert(t.encode("utf-8"))[0] == c}
        codes = [c for c in back if "?" not in table()[c]]
        codecs.register_error("icv-test-il", lambda e: ("".join(
            "IL--%02X" % b for b in e.object[e.start:e.end]), e.end))
        joined = 0
        for _ in range(400):
            data = b"".join(rng.choice(codes) if rng.random() < 0.6 else bytes([rng.randrange(0x80, 0x100)])
                            for _ in range(rng.randrange(1, 40)))
            for errors, flags, tail in (("replace", SUBST_INVALID, lambda t: "\ufffd"),
                                        ("ignore", DROP_ILLEGAL, lambda t: ""),
                                        ("icv-test-il", HEX_ILLEGAL,
                                         lambda t: "".join("IL--%02X" % b for b in t))):
                out, status, consumed, _ = module.convert(data, flags)
                expected = out.decode(pycodec)
                if flags == SUBST_INVALID:
                    expected = expected.replace("?", "\ufffd")
                if status:
                    self.assertEqual(status, errno.EINVAL, data)
                    expected += tail(data[consumed:])
                self.assertEqual(data.decode(NAME, errors), expected, (data, errors))
            text = data.decode(NAME, "surrogateescape")
            joined += sum(1 for i in range(len(data) - 1) if data[i:i + 2] in joined_pairs())
            if all(data[i:i + 2] in back or data[i:i + 2] not in table() for i in range(len(data) - 1)):
                self.assertEqual(text.encode(NAME, "surrogateescape"), data)
        self.assertGreater(joined, 50)


def damaged_text(rng, codes):
    """Random text: ASCII, mapped codes and stray bytes from 0x80 up."""
    parts = []
    for _ in range(rng.randrange(1, 30)):
        kind = rng.random()
        if kind < 0.3:
            parts.append(bytes([rng.randrange(0x00, 0x80)]))
        elif kind < 0.7:
            parts.append(rng.choice(codes))
        else:
            parts.append(bytes([rng.randrange(0x80, 0x100)]))
    return b"".join(parts)


class IncrementalDecoderTest(unittest.TestCase):
    def test_byte_at_a_time_equals_one_call(self):
        rng = random.Random(5)
        codes = list(table())
        for _ in range(100):
            data = damaged_text(rng, codes)
            for errors in ("replace", "surrogateescape", "backslashreplace", "icv-test-hex"):
                whole = data.decode(NAME, errors)
                dec = codecs.getincrementaldecoder(NAME)(errors)
                pieces = [dec.decode(data[i:i + 1]) for i in range(len(data))]
                pieces.append(dec.decode(b"", final=True))
                self.assertEqual("".join(pieces), whole, (data, errors))

    def test_small_module_windows_change_nothing(self):
        # The codec hands the module a bounded window per call; windows that
        # cut characters give the same result as one window.
        rng = random.Random(11)
        codes = list(table())
        inputs = [damaged_text(rng, codes) for _ in range(200)]
        whole = [(outcome(d, "strict"), d.decode(NAME, "icv-test-mark")) for d in inputs]
        saved = _codec.DECODE_WINDOW
        try:
            for window in (2, 3, 5):
                _codec.DECODE_WINDOW = window
                self.assertEqual([(outcome(d, "strict"), d.decode(NAME, "icv-test-mark")) for d in inputs],
                                 whole, window)
        finally:
            _codec.DECODE_WINDOW = saved

    def test_split_character_and_state(self):
        dec = codecs.getincrementaldecoder(NAME)()
        self.assertEqual(dec.decode(b"A\xa4"), "A")
        self.assertEqual(dec.getstate(), (b"\xa4", 0))
        self.assertEqual(dec.decode(b"\x40\x88"), "\u4e00")
        state = dec.getstate()
        self.assertEqual(state, (b"\x88", 0))
        dec.reset()
        dec.setstate(state)
        self.assertEqual(dec.decode(b"\x62", final=True), "\u00ca\u0304")
        dec.reset()
        self.assertEqual(dec.getstate(), (b"", 0))

    def test_final_reports_truncated_tail(self):
        for errors, expected in (("replace", "A\ufffd"), ("ignore", "A"), ("backslashreplace", "A\\xa4")):
            dec = codecs.getincrementaldecoder(NAME)(errors)
            self.assertEqual(dec.decode(b"A\xa4") + dec.decode(b"", final=True), expected)
        dec = codecs.getincrementaldecoder(NAME)()
        dec.decode(b"A\xa4")
        with self.assertRaises(UnicodeDecodeError) as cm:
            dec.decode(b"", final=True)
        self.assertEqual((cm.exception.start, cm.exception.end, cm.exception.reason), (0, 1, INC))


@unittest.skipIf(DECODER is None or FALLBACK is None, "needs the modules %s and %s" % (
    module_name(_codec.DECODE_TARGET[0], _codec.BIG5), module_name(_codec.DECODE_FALLBACK[0], _codec.BIG5)))
class FallbackTest(unittest.TestCase):
    """The UCS-2 fallback, forced while the UTF-16 module is there as the
    reference: a character beyond U+FFFF is an error of its two bytes, found
    by a converter behind the main one, also in windows that cut it."""

    def setUp(self):
        saved = _codec._decode_pair, _codec.DECODE_WINDOW
        self.addCleanup(lambda: (setattr(_codec, "_decode_pair", saved[0]),
                                 setattr(_codec, "DECODE_WINDOW", saved[1])))
        _codec._decode_pair = (_codec.DECODE_FALLBACK[0], _codec.DECODE_FALLBACK[1], True)

    def test_beyond_bmp_is_an_error_of_its_bytes(self):
        rng = random.Random(4)
        codes = list(table())
        beyond = [c for c, t in table().items() if any(ord(ch) > 0xFFFF for ch in t)]
        self.assertGreater(len(beyond), 100)
        inputs = [b"A\xa4\x40\x87\x45B", b"\x88\x62\x87\x45\x88\x62", b"\x87\x45" * 3 + b"\xa4"]
        for _ in range(150):
            inputs.append(b"".join(rng.choice(beyond) if rng.random() < 0.3 else rng.choice(codes)
                                   if rng.random() < 0.8 else bytes([rng.randrange(0, 0x100)])
                                   for _ in range(rng.randrange(1, 30))))
        for window in (_codec.DECODE_WINDOW, 1, 2, 3, 7):
            _codec.DECODE_WINDOW = window
            for data in inputs:
                with self.subTest(window=window, data=data):
                    def bmp_only(errors, show):
                        _codec._decode_pair = (_codec.DECODE_TARGET[0], _codec.DECODE_TARGET[1], False)
                        try:
                            wide = data.decode(NAME, errors)
                        finally:
                            _codec._decode_pair = (_codec.DECODE_FALLBACK[0], _codec.DECODE_FALLBACK[1], True)
                        return "".join(show(ch) if ord(ch) > 0xFFFF and not 0xDC80 <= ord(ch) <= 0xDCFF
                                       else ch for ch in wide)
                    self.assertEqual(data.decode(NAME, "replace"), bmp_only("replace", lambda ch: "\ufffd"))
                    self.assertEqual(data.decode(NAME, "backslashreplace"), bmp_only(
                        "backslashreplace", lambda ch: "".join("\\x%02x" % b for b in ch.encode(NAME))))
        _codec.DECODE_WINDOW = 1 << 20
        with self.assertRaises(UnicodeDecodeError) as cm:
            b"A\xa4\x40\x87\x45B".decode(NAME)
        self.assertEqual((cm.exception.start, cm.exception.end, cm.exception.reason),
                         (3, 5, _codec.REASON_NO_FORM))


class ThreadsTest(unittest.TestCase):
    def test_threads_with_handlers_that_convert(self):
        # Each thread has its own converters; a handler that converts in the
        # middle of a conversion gets another one.
        import threading
        rng = random.Random(3)
        codes = list(table())
        inputs = [damaged_text(rng, codes) for _ in range(200)]
        expected = [d.decode(NAME, "icv-test-hex") for d in inputs]
        codecs.register_error("icv-test-nested-hex", lambda exc: (
            "<%s>" % exc.object[exc.start:exc.end].hex(), exc.end) if b"\xa4\x40".decode(NAME) else None)
        failures = []

        def work():
            for d, e in zip(inputs, expected):
                if d.decode(NAME, "icv-test-nested-hex") != e:
                    failures.append(d)
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class OddPieces(io.RawIOBase):
    """A pipe that delivers its bytes in pieces of varying odd sizes."""

    def __init__(self, data, sizes=(1, 3, 5, 7, 2)):
        self.data, self.pos, self.sizes, self.n = data, 0, sizes, 0

    def readable(self):
        return True

    def readinto(self, buf):
        size = min(len(buf), self.sizes[self.n % len(self.sizes)], len(self.data) - self.pos)
        self.n += 1
        buf[:size] = self.data[self.pos:self.pos + size]
        self.pos += size
        return size


class StreamTest(unittest.TestCase):
    TEXT = "A\u4e00\n\u00ca\u0304\u4e00B\r\nend \u4e00"

    def sample(self):
        return b"A\xa4\x40\n\x88\x62\xa4\x40B\r\nend \xa4\x40"

    def test_textiowrapper_reads_odd_pieces(self):
        for chunk in (1, 2, 3, 8192):
            raw = io.BufferedReader(OddPieces(self.sample()), buffer_size=max(chunk, 1))
            f = io.TextIOWrapper(raw, encoding=NAME, newline="")
            f._CHUNK_SIZE = chunk
            self.assertEqual(f.read(), self.TEXT)
        f = io.TextIOWrapper(io.BytesIO(self.sample()), encoding="big5-hkscs-2008", newline=None)
        self.assertEqual(f.readlines(), ["A\u4e00\n", "\u00ca\u0304\u4e00B\n", "end \u4e00"])

    def test_textiowrapper_tell_and_seek(self):
        f = io.TextIOWrapper(io.BytesIO(self.sample()), encoding=NAME, newline="")
        f._CHUNK_SIZE = 3
        self.assertEqual(f.readline(), "A\u4e00\n")
        where = f.tell()
        rest = f.read()
        f.seek(where)
        self.assertEqual(f.read(), rest)

    def test_truncated_file_is_reported(self):
        data = self.sample() + b"\xa4"
        with self.assertRaises(UnicodeDecodeError) as cm:
            io.TextIOWrapper(io.BytesIO(data), encoding=NAME).read()
        self.assertEqual(cm.exception.reason, INC)
        reader = codecs.getreader(NAME)(io.BufferedReader(OddPieces(data)))
        with self.assertRaises(UnicodeDecodeError) as cm:
            reader.read()
        self.assertEqual(cm.exception.reason, INC)
        reader = codecs.getreader(NAME)(io.BytesIO(b"A\xa4\x40\nB\xa4"))
        self.assertEqual(reader.readline(), "A\u4e00\n")
        with self.assertRaises(UnicodeDecodeError):
            reader.readline()
        reader = codecs.getreader(NAME)(io.BytesIO(b"A\xa4"), "replace")
        self.assertEqual(reader.read(), "A\ufffd")

    def test_stream_reader_pieces(self):
        reader = codecs.getreader(NAME)(io.BufferedReader(OddPieces(self.sample())))
        got = []
        while True:
            piece = reader.read(3)
            if not piece:
                break
            got.append(piece)
        self.assertEqual("".join(got), self.TEXT)
        reader = codecs.getreader(NAME)(io.BytesIO(self.sample()))
        self.assertEqual(list(reader), ["A\u4e00\n", "\u00ca\u0304\u4e00B\r\n", "end \u4e00"])

    @NEED_ENCODER
    def test_codecs_open_round_trip(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.txt")
            with codecs.open(path, "w", NAME) as f:
                for line in self.TEXT.splitlines(keepends=True):
                    f.write(line)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.sample())
            with codecs.open(path, "r", NAME) as f:
                self.assertEqual(f.read(), self.TEXT)
            with open(path, "w", encoding=NAME, newline="") as f:
                f.write(self.TEXT)
                f.write("\u00ca")   # a letter that a mark could follow, at the very end
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.sample() + b"\x88\x66")


@NEED_ENCODER
class EncodeTest(unittest.TestCase):
    def test_every_code_against_the_module(self):
        for code, text in table().items():
            if code in REPLACEMENT_CODES:
                continue   # U+FFFD: seven codes share it
            with self.subTest(code=code.hex()):
                out, status, _, count = ENCODER.convert(text.encode("utf-8"))
                self.assertEqual((status, count), (0, 0))
                got = text.encode(NAME)
                self.assertEqual(got, out)
                self.assertEqual(got.decode(NAME), text)
        text = "".join(t for c, t in table().items() if c not in REPLACEMENT_CODES)
        self.assertEqual(text.encode(NAME).decode(NAME), text)

    def test_composed_characters(self):
        for code, text in COMPOSED.items():
            with self.subTest(code=code.hex()):
                self.assertEqual(text.encode(NAME), code)
                self.assertEqual(("x" + text + "y").encode(NAME), b"x" + code + b"y")
        self.assertEqual("\u00ca".encode(NAME), b"\x88\x66")
        self.assertEqual("\u00caA\u00ea".encode(NAME), b"\x88\x66A\x88\xa7")
        self.assertEqual(outcome_enc("\u00ca\U00020000"), ("error", 1, 2))

    def unencodable(self):
        """Some characters without a Big5 form, by the module's count."""
        found = []
        for ch in ("\U0001F600", "\u0100", "\u2603", "\U00010000", "\uac00", "\u0304"):
            _, status, _, count = ENCODER.convert(ch.encode("utf-8"))
            if status == 0 and count > 0:
                found.append(ch)
        self.assertGreaterEqual(len(found), 3)
        return found

    def test_error_ranges_and_handlers(self):
        bad = self.unencodable()
        b1, b2 = bad[0], bad[1]
        cases = [
            ("A" + b1 + "B", [(1, 2)]),
            (b1 + b2, [(0, 1), (1, 2)]),
            ("\u4e00" * 100 + b1, [(100, 101)]),
            ("x\ud800y\udfffz", [(1, 2), (3, 4)]),            # lone surrogates
            ("\ud83d\ude00", [(0, 1), (1, 2)]),               # a pair spelled as two surrogates
        ]
        for text, ranges in cases:
            with self.subTest(text=text):
                seen = []

                def record(exc):
                    seen.append((exc.start, exc.end))
                    self.assertEqual(exc.object, text)
                    return "", exc.end
                codecs.register_error("icv-test-record-enc", record)
                text.encode(NAME, "icv-test-record-enc")
                self.assertEqual(seen, ranges)
                self.assertEqual(outcome_enc(text), ("error",) + ranges[0])
                for errors in ("replace", "ignore", "backslashreplace", "xmlcharrefreplace", "namereplace"):
                    expected = b"".join(ch.encode(NAME, errors) if ch in bad or 0xD800 <= ord(ch) <= 0xDFFF
                                        else ch.encode(NAME) for ch in text)
                    self.assertEqual(text.encode(NAME, errors), expected)

    def test_located_among_long_text(self):
        bad = self.unencodable()
        rng = random.Random(9)
        good = [t for c, t in table().items() if len(t) == 1 and c not in REPLACEMENT_CODES][:5000]
        for _ in range(20):
            chars = [rng.choice(good) if rng.random() > 0.02 else rng.choice(bad) for _ in range(rng.randrange(1, 3000))]
            text = "".join(chars)
            expected = b"".join(c.encode(NAME) if c not in bad else b"\\x{%x}" % ord(c) for c in chars)
            codecs.register_error("icv-test-hexcp", lambda e: ("\\x{%x}" % ord(e.object[e.start]), e.end))
            self.assertEqual(text.encode(NAME, "icv-test-hexcp"), expected)

    def test_replacement_results(self):
        bad = self.unencodable()[0]
        codecs.register_error("icv-test-str", lambda e: ("\u4e00", e.end))
        codecs.register_error("icv-test-bytes", lambda e: (b"\xff\xfe", e.end))
        codecs.register_error("icv-test-unencodable", lambda e: (bad, e.end))
        self.assertEqual(("A" + bad).encode(NAME, "icv-test-str"), b"A\xa4\x40")
        self.assertEqual(("A" + bad).encode(NAME, "icv-test-bytes"), b"A\xff\xfe")
        with self.assertRaises(UnicodeEncodeError):
            ("A" + bad).encode(NAME, "icv-test-unencodable")
        self.assertEqual("a\udc81\udcff".encode(NAME, "surrogateescape"), b"a\x81\xff")
        with self.assertRaises(TypeError):
            codecs.register_error("icv-test-badenc", lambda e: 5)
            ("A" + bad).encode(NAME, "icv-test-badenc")
        with self.assertRaises(TypeError):
            icv_hkscs.encode(b"bytes")

    def test_held_letter_comes_before_the_replacement(self):
        # What the converter holds (a letter a mark could follow) is written
        # before the handler's replacement for the character after it;
        # Python's own codec composes these letters too and is the reference.
        bad = self.unencodable()[0]
        for text, ranges in (("A\u00ca\ud800", [(2, 3)]),          # a lone high surrogate at the end
                             ("A\u00ca" + bad, [(2, 3)]),
                             ("\u00ca" + bad + "\u0304", [(1, 2), (2, 3)]),   # the mark then stands alone
                             ("\u00ea\udc80\u00ca\u030c", [(1, 2)]),
                             ("x\u00ca\u0304\u00ca" + bad + "\u00ca", [(4, 5)])):
            with self.subTest(text=text):
                seen = []
                codecs.register_error("icv-test-rec", lambda e: (seen.append((e.start, e.end)), ("<>", e.end))[1])
                text.encode(NAME, "icv-test-rec")
                self.assertEqual(seen, ranges)
                for errors in ("replace", "ignore", "backslashreplace", "xmlcharrefreplace"):
                    self.assertEqual(text.encode(NAME, errors), text.encode("big5hkscs", errors), errors)

    def test_nothing_held_after_a_failed_encode(self):
        # A converter goes back to the pool in its initial state: a letter
        # held when a strict error or a handler's exception ended the
        # conversion does not turn up in the next one.
        bad = self.unencodable()[0]

        def boom(exc):
            raise KeyError("handler")
        codecs.register_error("icv-test-boom", boom)
        for text, errors, exc_type in (("\u4e00\u00ca" + bad, "strict", UnicodeEncodeError),
                                       ("\u4e00\u00ca" + bad, "icv-test-boom", KeyError),
                                       ("\u00ca\ud800", "strict", UnicodeEncodeError)):
            with self.subTest(text=text, errors=errors):
                with self.assertRaises(exc_type):
                    text.encode(NAME, errors)
                self.assertEqual("\u0304\u4e00".encode(NAME, "replace"), b"?\xa4\x40")
                self.assertEqual("\u4e00".encode(NAME), b"\xa4\x40")

    def test_small_calls_change_nothing(self):
        # After an error the codec converts in calls that start small and
        # grow; wherever they cut the text, a held letter goes on with its
        # mark, and each error is found at its character.  The reference is
        # Python's own codec on the repertoire both share.
        bad = self.unencodable()
        common = [t for c, t in table().items() if len(t) == 1 and c not in REPLACEMENT_CODES and
                  python_decode(c) == t and t.encode("big5hkscs") == c][:3000]
        pool = common + ["\u00ca", "\u00ea", "\u0304", "\u030c", "A", "\ud800", "\udcff"] * 40 + bad * 40
        rng = random.Random(2208)
        texts = ["".join(rng.choice(pool) for _ in range(rng.randrange(1, 200))) for _ in range(150)]
        saved = _codec.ENCODE_FIRST_CHUNK, _codec.ENCODE_MAX_CHUNK
        try:
            for first, most in (saved, (1, 1), (1, 2), (2, 3), (3, 64)):
                _codec.ENCODE_FIRST_CHUNK, _codec.ENCODE_MAX_CHUNK = first, most
                for text in texts:
                    for errors in ("replace", "backslashreplace"):
                        self.assertEqual(text.encode(NAME, errors), text.encode("big5hkscs", errors),
                                         (first, most, text, errors))
                    self.assertEqual(outcome_enc(text), outcome_enc(text, "big5hkscs"))
        finally:
            _codec.ENCODE_FIRST_CHUNK, _codec.ENCODE_MAX_CHUNK = saved

    def test_incremental_encoder(self):
        line = "A\u4e00\u00ca\u0304B\r\n"
        enc = codecs.getincrementalencoder(NAME)()
        pieces = [enc.encode(line[:2]), enc.encode(line[2:4]), enc.encode(line[4:])] * 3
        self.assertEqual(b"".join(pieces), (line * 3).encode(NAME))
        # Nothing is held back between calls: a letter at the end of a call
        # is written at once, so a writer that never says final loses
        # nothing; a mark in the next call then stands alone.
        self.assertEqual(enc.encode("\u00ca"), b"\x88\x66")
        with self.assertRaises(UnicodeEncodeError):
            enc.encode("\u0304")
        self.assertEqual(enc.getstate(), 0)


def outcome_enc(text, encoding=NAME):
    try:
        return text.encode(encoding)
    except UnicodeEncodeError as e:
        return ("error", e.start, e.end)


SOURCE_DIR = os.environ.get("ICV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("ICV_BUILD_DIR")


def run_python(code, env_changes, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("ICV_HOST_LIBRARY", "PYTHONPATH")}
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd or tempfile.gettempdir(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)


class LibraryLookupTest(unittest.TestCase):
    PROBE = ("import icv_hkscs\n"
             "for call in (lambda: b'A'.decode('big5hkscs2008'), lambda: icv_hkscs.decode(b'A')):\n"
             "    try:\n        call()\n"
             "    except Exception as e:\n"
             "        print(type(e).__name__, isinstance(e, LookupError), isinstance(e, OSError), e)\n")

    def package_copy(self, d):
        """The source package alone, away from any build tree."""
        dst = os.path.join(d, "site", "icv_hkscs")
        shutil.copytree(os.path.join(SOURCE_DIR, "python", "icv_hkscs"), dst,
                        ignore=shutil.ignore_patterns("_location.py", "__pycache__"))
        return os.path.dirname(dst)

    def test_named_library_missing(self):
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "nowhere", "libicvhost.so.1")
            r = run_python(self.PROBE, {"ICV_HOST_LIBRARY": missing,
                                        "PYTHONPATH": os.path.dirname(os.path.dirname(icv_hkscs.__file__))})
            lines = r.stdout.splitlines()
            self.assertEqual(len(lines), 2, r.stdout + r.stderr)
            for line in lines:
                self.assertIn("LibraryNotFound True True", line)
                self.assertIn(missing, line)
                self.assertIn("ICV_HOST_LIBRARY", line)

    def test_nothing_found_names_every_place(self):
        with tempfile.TemporaryDirectory() as d:
            site = self.package_copy(d)
            r = run_python(self.PROBE, {"PYTHONPATH": site, "LD_LIBRARY_PATH": ""})
            lines = r.stdout.splitlines()
            self.assertEqual(len(lines), 2, r.stdout + r.stderr)
            if "LibraryNotFound" not in lines[0]:
                self.skipTest("a libicvhost.so.1 is installed on this machine: %s" % lines[0])
            self.assertIn("libicvhost.so.1 (dynamic loader search path", lines[0])

    def test_library_by_environment(self):
        path = _host.library_path()
        with tempfile.TemporaryDirectory() as d:
            site = self.package_copy(d)
            r = run_python("import icv_hkscs, icv_hkscs._host as h\n"
                           "print(b'A\\xa4\\x40'.decode('big5hkscs2008') == 'A\\u4e00', h.library_path())",
                           {"PYTHONPATH": site, "ICV_HOST_LIBRARY": path})
            self.assertEqual(r.stdout.split(), ["True", path], r.stderr)

    def test_source_checkout_uses_its_build_tree(self):
        build = os.path.join(SOURCE_DIR, "build")
        if os.path.realpath(BUILD_DIR or "") != os.path.realpath(build):
            self.skipTest("the build tree under test is not %s" % build)
        r = run_python("import icv_hkscs, icv_hkscs._host as h\n"
                       "print(b'A\\xa4\\x40'.decode('big5hkscs2008') == 'A\\u4e00', h.library_path())",
                       {"PYTHONPATH": os.path.join(SOURCE_DIR, "python")})
        ok, lib = r.stdout.split()
        self.assertEqual(ok, "True", r.stderr)
        self.assertEqual(os.path.dirname(lib), os.path.join(build, "lib"))

    def test_missing_module_is_named(self):
        # A loader copy whose module directories hold nothing.
        with tempfile.TemporaryDirectory() as d:
            lib = os.path.join(d, "lib", "libicvhost.so.1")
            os.makedirs(os.path.join(d, "lib", "iconv"))
            shutil.copy(_host.library_path(), lib)
            r = run_python("import icv_hkscs\ntry:\n    b'A'.decode('big5hkscs2008')\n"
                           "except OSError as e:\n    print(e.errno, e)\n",
                           {"ICV_HOST_LIBRARY": lib, "ICV_MODULE_PATH": os.path.join(d, "lib", "iconv"),
                            "PYTHONPATH": os.path.dirname(os.path.dirname(icv_hkscs.__file__))})
            if "no module" not in r.stdout:
                self.skipTest("the installed module directory has modules: %s" % r.stdout)
            self.assertTrue(r.stdout.startswith("%d " % errno.ENOENT), r.stdout + r.stderr)
            self.assertIn(module_name(_codec.DECODE_TARGET[0], _codec.BIG5), r.stdout)


@unittest.skipIf(BUILD_DIR is None, "ICV_BUILD_DIR (the build tree to install) not set")
class InstallTest(unittest.TestCase):
    def test_installed_package_finds_installed_library(self):
        with tempfile.TemporaryDirectory() as prefix:
            done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(done.returncode, 0, done.stdout)
            found = [root for root, _, files in os.walk(prefix) if "_location.py" in files]
            self.assertEqual(len(found), 1)
            site = os.path.dirname(found[0])
            self.assertIn(os.path.join("lib", "python%d.%d" % sys.version_info[:2]), site)
            r = run_python("import icv_hkscs, icv_hkscs._host as h\n"
                           "print(b'A\\xa4\\x40'.decode('big5hkscs2008') == 'A\\u4e00', h.library_path())",
                           {"PYTHONPATH": site, "ICV_MODULE_PATH": ""})
            ok, lib = r.stdout.split()
            self.assertEqual(ok, "True", r.stderr)
            self.assertTrue(lib.startswith(prefix + os.sep), lib)


if __name__ == "__main__":
    unittest.main()
