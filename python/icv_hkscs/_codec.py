"""The codec: whole-buffer conversions through the modules, Python's error
handler protocol around them, and the incremental and stream classes.

Every conversion runs with the modules' stop policy.  At an illegal
sequence the module stops; the codec builds the UnicodeDecodeError or
UnicodeEncodeError with the range Python's CJK codecs give, asks the error
handler, and resumes where the handler says.
"""

import codecs
import errno
import re
import threading

from . import _host

NAME = "big5hkscs2008"
ALIASES = ("big5hkscs2008", "big5-hkscs-2008", "big5hkscs_2008")

BIG5 = "BIG5-HKSCS2008"
# Decoding: the module's target and the Python codec that reads its output.
DECODE_TARGET = ("UTF-16LE", "utf-16-le")
# Used only while the module for DECODE_TARGET is not installed: UCS-2 holds
# the Basic Multilingual Plane only, so a character beyond it is reported as
# an error instead of being replaced.
DECODE_FALLBACK = ("UCS-2BE", "utf-16-be")
# Encoding: the module's source and the Python codec that produces it.
ENCODE_SOURCE = ("UTF-8", "utf-8")

# Output room per input byte that always suffices: a Big5 byte gives at most
# one UTF-16 unit (a two-byte code at most two: a surrogate pair or a letter
# and its mark), and a UTF-8 byte at most one Big5 byte.
DECODE_ROOM_PER_BYTE = 2
ENCODE_ROOM_PER_BYTE = 1
ROOM_SLACK = 16

# Bytes below this are whole characters; a byte from it on starts a
# two-byte code (or is illegal alone).
ASCII_END = 0x80
BIG5_CODE_LEN = 2

# First prefix length tried when looking for an unencodable character; it
# doubles until the prefix holds one.
LOCATE_FIRST_PREFIX = 32

# Input bytes handed to the decoding module per call: bounds the output
# buffer however large the input.
DECODE_WINDOW = 1 << 20
# A converter keeps its output buffer for the next conversion up to this
# size; a larger one is dropped when the conversion ends.
SCRATCH_KEEP = 4 << 20

REASON_ILLEGAL = "illegal multibyte sequence"
REASON_INCOMPLETE = "incomplete multibyte sequence"
REASON_NO_FORM = ("character beyond U+FFFF (no %s form; the module %s%%%s.so is not installed)"
                  % (DECODE_FALLBACK[0], BIG5, DECODE_TARGET[0]))
REASON_NO_TARGET_FORM = "character without a %s form" % DECODE_TARGET[0]

SURROGATE = re.compile("[\ud800-\udfff]")


# ---- Converters ------------------------------------------------------------

class _Pool(threading.local):
    """Open converters of this thread, per pair.  A converter in use is not
    in the pool, so an error handler that converts again gets another."""

    def __init__(self):
        self.free = {}


_pool = _Pool()


def _acquire(tocode, fromcode):
    free = _pool.free.get((tocode, fromcode))
    if free:
        return free.pop()
    return _host.Converter(tocode, fromcode)


def _release(conv):
    # Every conversion starts with a reset, so the converter goes back as it
    # is, without an oversized buffer.
    if len(conv.scratch) > SCRATCH_KEEP:
        conv.scratch = bytearray()
    _pool.free.setdefault((conv.tocode, conv.fromcode), []).append(conv)


_decode_pair = None
_decode_pair_lock = threading.Lock()


def decode_pair():
    """(module target, Python codec of its output, is the fallback): the
    UTF-16 target when its module is installed, UCS-2BE otherwise."""
    global _decode_pair
    if _decode_pair is not None:
        return _decode_pair
    with _decode_pair_lock:
        if _decode_pair is None:
            try:
                _release(_acquire(DECODE_TARGET[0], BIG5))
                _decode_pair = (DECODE_TARGET[0], DECODE_TARGET[1], False)
            except OSError as wanted:
                if wanted.errno != errno.ENOENT:
                    raise
                try:
                    _release(_acquire(DECODE_FALLBACK[0], BIG5))
                except OSError:
                    raise wanted from None
                _decode_pair = (DECODE_FALLBACK[0], DECODE_FALLBACK[1], True)
    return _decode_pair


def _scratch(conv, room):
    """The converter's output buffer, at least room bytes long.  Its bytes
    are copied out before the next conversion reuses it."""
    if len(conv.scratch) < room:
        conv.scratch = bytearray(max(room, 2 * len(conv.scratch)))
    return conv.scratch


def _run(conv, src, start, end, room_per_byte, flush):
    """Converts src[start:end] (bytes) in one call from the initial state.
    Returns (output buffer, bytes written, stop position, status, count):
    status 0 (all consumed), EILSEQ or EINVAL (stopped at the stop
    position); count the non-identical count of what was consumed.  The
    buffer is the converter's own: copy the output out before converting
    again."""
    base = _host.address(src) + start
    n = end - start
    room = n * room_per_byte + ROOM_SLACK
    while True:
        conv.reset()
        dst = _scratch(conv, room)
        room = len(dst)
        daddr = _host.address(dst)
        status, used, wrote, count = conv.convert(base, n, daddr, room)
        if status == 0 and flush:
            status, tail = conv.flush(daddr + wrote, room - wrote)
            wrote += tail
        if status != errno.E2BIG:
            break
        # The bound did not hold: start over with more room, so that the
        # count of the whole call is known.
        room *= 2
    if status not in (0, errno.EILSEQ, errno.EINVAL):
        raise OSError(status, "%s -> %s: conversion failed" % (conv.fromcode, conv.tocode))
    if status and used:
        # A failed call does not return its count: convert the part before
        # the stop once more (into the unused end of the buffer) to learn it.
        conv.reset()
        if len(dst) < wrote + room:
            dst.extend(bytes(wrote + room - len(dst)))
        _, _, _, count = conv.convert(base, used, _host.address(dst) + wrote, room)
    return dst, wrote, start + used, status, count


# ---- Error handlers --------------------------------------------------------

def _position(newpos, size):
    pos = newpos + size if newpos < 0 else newpos
    if not 0 <= pos <= size:
        raise IndexError("position %d from error handler out of bounds" % newpos)
    return pos


def _decode_error(errors, data, start, end, reason):
    exc = UnicodeDecodeError(NAME, data, start, end, reason)
    if errors == "strict":
        raise exc
    res = codecs.lookup_error(errors)(exc)
    if not (isinstance(res, tuple) and len(res) == 2 and isinstance(res[0], str)
            and isinstance(res[1], int)):
        raise TypeError("decoding error handler must return (str, int) tuple")
    return res[0], _position(res[1], len(data))


def _encode_error(errors, text, start, end, reason):
    exc = UnicodeEncodeError(NAME, text, start, end, reason)
    if errors == "strict":
        raise exc
    res = codecs.lookup_error(errors)(exc)
    if not (isinstance(res, tuple) and len(res) == 2 and isinstance(res[0], (str, bytes))
            and isinstance(res[1], int)):
        raise TypeError("encoding error handler must return (str, int) tuple")
    repl = res[0] if isinstance(res[0], bytes) else encode_text(res[0], "strict")
    return repl, _position(res[1], len(text))


# ---- Decoding --------------------------------------------------------------

def _first_without_form(conv, data, start, end):
    """(start, end) of the first character in data[start:end] (well-formed,
    mapped Big5) that the target cannot hold, one character per call."""
    pos = start
    base = _host.address(data)
    room = BIG5_CODE_LEN * DECODE_ROOM_PER_BYTE + ROOM_SLACK
    daddr = _host.address(_scratch(conv, room))
    while pos < end:
        size = 1 if data[pos] < ASCII_END else BIG5_CODE_LEN
        conv.reset()
        status, _, _, count = conv.convert(base + pos, min(size, end - pos), daddr, room)
        if status == 0 and count:
            return pos, pos + size
        pos += size
    raise RuntimeError("%s: the module reported a character without a target form in "
                       "bytes %d..%d but none is there" % (NAME, start, end))


def decode_bytes(data, errors="strict", final=True):
    """Decodes data; returns (text, bytes consumed).  Without final an
    incomplete character at the end is left unconsumed."""
    data = bytes(data)
    n = len(data)
    target, pycodec, fallback = decode_pair()
    if data.isascii():
        # Bytes below 0x80 are the characters of the same value.
        return data.decode("ascii"), n
    conv = _acquire(target, BIG5)
    parts = []
    pos = 0
    try:
        while pos < n:
            window_end = min(pos + DECODE_WINDOW, n)
            dst, wrote, stop, status, count = _run(conv, data, pos, window_end, DECODE_ROOM_PER_BYTE, True)
            if count:
                bad, bad_end = _first_without_form(conv, data, pos, stop)
                if bad > pos:
                    dst, wrote, _, _, _ = _run(conv, data, pos, bad, DECODE_ROOM_PER_BYTE, True)
                    parts.append(codecs.decode(memoryview(dst)[:wrote], pycodec))
                err = (bad, bad_end, REASON_NO_FORM if fallback else REASON_NO_TARGET_FORM)
            else:
                parts.append(codecs.decode(memoryview(dst)[:wrote], pycodec))
                pos = stop
                if status == 0 or (status == errno.EINVAL and window_end < n):
                    continue   # the end of a window, or a character cut by it
                if status == errno.EINVAL:
                    if not final:
                        break
                    err = (pos, n, REASON_INCOMPLETE)
                else:
                    err = (pos, pos + 1, REASON_ILLEGAL)
            repl, pos = _decode_error(errors, data, *err)
            parts.append(repl)
    finally:
        _release(conv)
    return "".join(parts), pos


# ---- Encoding --------------------------------------------------------------

def _probe(conv, text, start, end):
    """Encodes text[start:end] from the initial state, flushed.  Returns
    (output, clean): clean when every character had a Big5 form."""
    src = text[start:end].encode(ENCODE_SOURCE[1])
    dst, wrote, _, status, count = _run(conv, src, 0, len(src), ENCODE_ROOM_PER_BYTE, True)
    return bytes(memoryview(dst)[:wrote]), status == 0 and count == 0


def _locate(conv, text, start, end):
    """Splits text[start:end] (no surrogates) at its first character without
    a Big5 form.  Returns (output of the clean part, index of that character
    or None).  The prefix grows by doubling, then bisection narrows it: a
    prefix is clean exactly when no character in it lacks a form, since a
    letter and its combining mark compose within the prefix."""
    lo, lo_out = start, b""
    size = LOCATE_FIRST_PREFIX
    while True:
        hi = min(start + size, end)
        out, clean = _probe(conv, text, start, hi)
        if not clean:
            break
        lo, lo_out = hi, out
        if hi == end:
            return lo_out, None
        size *= 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        out, clean = _probe(conv, text, start, mid)
        if clean:
            lo, lo_out = mid, out
        else:
            hi = mid
    return lo_out, lo


def encode_text(text, errors="strict"):
    """Encodes text; returns bytes."""
    if not isinstance(text, str):
        raise TypeError("%s: can only encode str, not %s" % (NAME, type(text).__name__))
    n = len(text)
    conv = _acquire(BIG5, ENCODE_SOURCE[0])
    if text.isascii():
        # Characters below U+0080 are the bytes of the same value.
        _release(conv)
        return text.encode("ascii")
    parts = []
    pos = 0
    # After an unencodable character the rest of its run is searched by
    # growing prefixes, so that each further one costs about its distance.
    whole_first = True
    try:
        while pos < n:
            m = SURROGATE.search(text, pos)
            seg_end = m.start() if m else n
            bad = pos
            if seg_end > pos:
                clean = False
                if whole_first:
                    out, clean = _probe(conv, text, pos, seg_end)
                if not clean:
                    out, bad = _locate(conv, text, pos, seg_end)
                parts.append(out)
                if clean or bad is None:
                    pos = seg_end
                    whole_first = True
                    continue
                whole_first = False
            repl, pos = _encode_error(errors, text, bad, bad + 1, REASON_ILLEGAL)
            parts.append(repl)
    finally:
        _release(conv)
    return b"".join(parts)


# ---- Codec classes ---------------------------------------------------------

def decode(data, errors="strict"):
    """bytes -> str with Python's error handlers."""
    return decode_bytes(data, errors, True)[0]


def encode(text, errors="strict"):
    """str -> bytes with Python's error handlers."""
    return encode_text(text, errors)


class Codec(codecs.Codec):
    def encode(self, input, errors="strict"):
        return encode_text(input, errors), len(input)

    def decode(self, input, errors="strict"):
        data = memoryview(input)
        return decode_bytes(data, errors, True)[0], data.nbytes


class IncrementalDecoder(codecs.BufferedIncrementalDecoder):
    """Keeps an incomplete character at the end of a chunk for the next one;
    final=True reports it."""

    def _buffer_decode(self, input, errors, final):
        return decode_bytes(input, errors, final)


class IncrementalEncoder(codecs.IncrementalEncoder):
    """Each call is converted whole: a letter and its combining mark compose
    when they arrive in the same call.  Nothing is held between calls, so
    nothing is lost by a writer that never ends with final=True (as
    io.TextIOWrapper does)."""

    def encode(self, input, final=False):
        return encode_text(input, self.errors)


class StreamWriter(Codec, codecs.StreamWriter):
    pass


class StreamReader(Codec, codecs.StreamReader):
    """codecs.StreamReader that reports an incomplete character at the end of
    the stream instead of dropping it."""

    def decode(self, input, errors="strict", final=False):
        return decode_bytes(input, errors, final)

    def read(self, size=-1, chars=-1, firstline=False):
        if self.linebuffer:
            self.charbuffer = "".join(self.linebuffer)
            self.linebuffer = None
        if chars < 0:
            chars = size
        while chars < 0 or len(self.charbuffer) < chars:
            newdata = self.stream.read() if size < 0 else self.stream.read(size)
            data = self.bytebuffer + newdata
            if not data:
                break
            at_end = not newdata
            try:
                newchars, used = self.decode(data, self.errors, at_end)
            except UnicodeDecodeError as exc:
                # readline: a whole line before the error is still returned;
                # the error comes with the next read.
                if not firstline:
                    raise
                newchars, used = self.decode(data[:exc.start], self.errors)
                if len((self.charbuffer + newchars).splitlines(keepends=True)) <= 1:
                    raise
                at_end = True
            self.bytebuffer = data[used:]
            self.charbuffer += newchars
            if at_end:
                break
        if chars < 0:
            result, self.charbuffer = self.charbuffer, ""
        else:
            result, self.charbuffer = self.charbuffer[:chars], self.charbuffer[chars:]
        return result


def codec_info():
    return codecs.CodecInfo(
        name=NAME,
        encode=Codec().encode,
        decode=Codec().decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    )


def _normal(name):
    # As codecs.lookup hands names over: lower case, hyphens and spaces as
    # underscores.
    return name.lower().replace("-", "_").replace(" ", "_")


_NORMAL_NAMES = frozenset(_normal(a) for a in ALIASES)


def search(name):
    """codecs search function: the codec for its names.  Loading the loader
    library here makes a missing library a LookupError that names every
    place tried."""
    if _normal(name) not in _NORMAL_NAMES:
        return None
    _host.library()
    return codec_info()
