"""The codec: conversions through the modules, Python's error handler
protocol around them, and the incremental and stream classes.

Every character rule lives in the modules; the codec holds none.  It runs
the modules with the strict flag word, where they stop at an illegal
sequence (the offset of the error) and count characters without a target
form.  How far an illegal sequence reaches, and which character has no
form, it learns from the modules too: from a second converter under the
substitution policy given room for one replacement, and from a converter
that replays the input since the last error and then steps through the
failing call one character (in decoding one byte) at a time.  Each error costs a few calls on
bytes near it, so the time stays linear in the input however many errors
it holds.
"""

import codecs
import errno
import re
import threading
from typing import Optional, Tuple, Union

from . import _host

NAME = "big5hkscs2008"
# Spellings codecs.lookup accepts, before its normalisation: the tool's
# names of the 2008 edition, and the codec's own older aliases.  The names
# without the year (big5hkscs, big5-hkscs) stay Python's own codec.
ALIASES = ("big5hkscs2008", "big5-hkscs-2008", "big5hkscs_2008", "big5-hkscs2008",
           "big5-hkscs:2008", "big5hkscs:2008")

BIG5 = "BIG5-HKSCS2008"
# Decoding: the module's target and the Python codec that reads its output.
DECODE_TARGET = ("UTF-16LE", "utf-16-le")
# Used only while the module for DECODE_TARGET is not installed: UCS-2 holds
# the Basic Multilingual Plane only, so a character beyond it is reported as
# an error instead of being replaced.
DECODE_FALLBACK = ("UCS-2BE", "utf-16-be")
# Encoding: the module's source and the Python codec that produces it.  A
# lone surrogate passes as its three bytes, which the module calls illegal.
ENCODE_SOURCE = ("UTF-8", "utf-8", "surrogatepass")

# Behaviour flags of the converters (the CV_ bits of icv_module.h).
FLAG_SUBST_INVALID = 0x0002      # an illegal sequence becomes one "?"
FLAG_DROP_NON_IDENTICAL = 0x0800  # a character without a form writes nothing

# Output room per input byte that always suffices: a Big5 byte gives at most
# one UTF-16 unit (a two-byte code at most two: a surrogate pair or a letter
# and its mark), and a UTF-8 byte at most one Big5 byte.
DECODE_ROOM_PER_BYTE = 2
ENCODE_ROOM_PER_BYTE = 1
ROOM_SLACK = 16

# What the modules write for a character without a target form under the
# strict flag word.
REPLACEMENT = "?"

# Python's CJK codecs never put an ASCII byte into a decoding error: it is
# decoded on its own after the error (surrogateescape refuses such bytes).
ASCII_END = 0x80

# Input bytes handed to the decoding module per call: bounds the output
# buffer however large the input.
DECODE_WINDOW = 1 << 20
# Encoding after an error: the first call takes this many characters, and
# each clean call doubles it up to the cap.  Finding the next error steps
# through at most one call's characters, so dense errors cost little.
ENCODE_FIRST_CHUNK = 1
ENCODE_MAX_CHUNK = 1 << 16
# A converter keeps its output buffer for the next conversion up to this
# size; a larger one is dropped when the conversion ends.
SCRATCH_KEEP = 4 << 20

REASON_ILLEGAL = "illegal multibyte sequence"
REASON_INCOMPLETE = "incomplete multibyte sequence"
REASON_NO_FORM = ("character beyond U+FFFF (no %s form; the module %s%%%s.so is not installed)"
                  % (DECODE_FALLBACK[0], BIG5, DECODE_TARGET[0]))
REASON_NO_TARGET_FORM = "character without a %s form" % DECODE_TARGET[0]
REASON_NO_BIG5_FORM = REASON_ILLEGAL

Buffer = Union[bytes, bytearray, memoryview]


# ---- Converters ------------------------------------------------------------

class _Pool(threading.local):
    """Open converters of this thread, per pair and flag word.  A converter
    in use is not in the pool, so an error handler that converts again gets
    another."""

    def __init__(self):
        self.free = {}


_pool = _Pool()


def _acquire(tocode, fromcode, flags=0):
    free = _pool.free.get((tocode, fromcode, flags))
    if free:
        return free.pop()
    conv = _host.Converter(tocode, fromcode, flags)
    conv.flags = flags
    conv.scratch_addr = 0
    conv.dirty = False   # consumed input since it was last flushed
    return conv


def _release(conv):
    # A converter goes back in its initial state (a conversion that ended in
    # an exception may have left values held), without an oversized buffer.
    if conv.dirty:
        _flush(conv)
    if len(conv.scratch) > SCRATCH_KEEP:
        conv.scratch = bytearray()
        conv.scratch_addr = 0
    _pool.free.setdefault((conv.tocode, conv.fromcode, conv.flags), []).append(conv)


_decode_pair = None
_decode_pair_lock = threading.Lock()


def decode_pair() -> Tuple[str, str, bool]:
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
    """Makes the converter's output buffer at least room bytes long.  Its
    bytes are copied out before the next conversion reuses it."""
    if len(conv.scratch) < room:
        conv.scratch = bytearray(max(room, 2 * len(conv.scratch)))
        conv.scratch_addr = _host.address(conv.scratch)


def _call(conv, base, start, end, room, exact=False):
    """One conversion call on the bytes start..end at address base, from the
    state the converter is in, into its output buffer (at least room bytes;
    exactly room with exact).  Returns (status, consumed, written, count): count is the
    non-identical count, returned by successful calls only."""
    _scratch(conv, room)
    status, used, wrote, count = conv.convert(base + start, end - start, conv.scratch_addr,
                                              room if exact else len(conv.scratch))
    if used:
        conv.dirty = True
    if status not in (0, errno.EILSEQ, errno.EINVAL, errno.E2BIG):
        raise OSError(status, "%s -> %s: conversion failed" % (conv.fromcode, conv.tocode))
    return status, used, wrote, count


def _flush(conv):
    """Writes what the converter holds into its output buffer and puts it
    back in its initial state.  Returns the bytes written (a reset without
    an output buffer would keep held values for the next call)."""
    room = ROOM_SLACK
    while True:
        _scratch(conv, room)
        status, wrote = conv.flush(conv.scratch_addr, len(conv.scratch))
        if status != errno.E2BIG:
            break
        room = 2 * len(conv.scratch)
    if status:
        raise OSError(status, "%s -> %s: flush failed" % (conv.fromcode, conv.tocode))
    conv.dirty = False
    return wrote


def _out(conv, wrote):
    return bytes(memoryview(conv.scratch)[:wrote])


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
    repl = res[0]
    if isinstance(repl, str):
        # ASCII is its own Big5 form (as in encode_text, without a converter).
        repl = repl.encode("ascii") if repl.isascii() else encode_text(repl, "strict")
    return repl, _position(res[1], len(text))


# ---- Decoding --------------------------------------------------------------

class _Behind:
    """A second converter fed the same input as the main one, later and on
    demand: it catches up from where it was to where it is needed, so that
    it carries there what the main converter carried.  Each byte reaches it
    at most once between two errors."""

    def __init__(self, tocode, fromcode, flags, room_per_byte):
        self.key = (tocode, fromcode, flags)
        self.room_per_byte = room_per_byte
        self.conv = None
        self.pos = 0

    def restart(self, pos):
        """Back to the initial state, at pos (where the main converter is in
        its initial state too)."""
        if self.conv is not None and self.conv.dirty:
            _flush(self.conv)
        self.pos = pos

    def call(self, base, end, room=None):
        """Converts the bytes from its position to end (into exactly room
        bytes when given); returns (status, consumed, written, count)."""
        if self.conv is None:
            self.conv = _acquire(*self.key)
        exact = room is not None
        if not exact:
            room = (end - self.pos) * self.room_per_byte + ROOM_SLACK
        r = _call(self.conv, base, self.pos, end, room, exact)
        self.pos += r[1]
        return r

    def release(self):
        if self.conv is not None:
            _release(self.conv)
            self.conv = None


class _Decoding:
    """One decode_bytes run: the input, the main converter and the helpers
    that locate errors."""

    def __init__(self, data, target, pycodec):
        self.data, self.n = data, len(data)
        self.base = _host.address(data)
        self.target, self.pycodec = target, pycodec
        self.parts = []
        self.main = _acquire(target, BIG5)
        # A failed call does not return its count: this one learns it from
        # the same input.
        self.counter = _Behind(target, BIG5, 0, DECODE_ROOM_PER_BYTE)
        # Finds a character without a target form, one byte more per call.
        self.stepper = _Behind(target, BIG5, FLAG_DROP_NON_IDENTICAL, DECODE_ROOM_PER_BYTE)
        # Measures an illegal sequence: room for one replacement.
        self.measure = _Behind(target, BIG5, FLAG_SUBST_INVALID, 0)
        self.one = len(REPLACEMENT.encode(pycodec))

    def close(self):
        _release(self.main)
        for helper in (self.counter, self.stepper, self.measure):
            helper.release()

    def emit(self, conv, wrote):
        if wrote:
            self.parts.append(codecs.decode(memoryview(conv.scratch)[:wrote], self.pycodec))

    def restart(self, pos):
        for helper in (self.counter, self.stepper, self.measure):
            helper.restart(pos)

    def illegal_end(self, start):
        """End of the illegal sequence at start (where the main converter,
        flushed, stopped), as the module sees it: under the substitution
        policy with room for exactly one replacement it consumes that
        sequence and no more.  An ASCII byte inside it is left out, with
        what follows: Python's CJK codecs decode it after the error."""
        data = self.data
        if start + 1 == self.n or data[start + 1] < ASCII_END:
            return start + 1   # however far the sequence reaches
        m = self.measure
        m.restart(start)
        status, used, wrote, _ = m.call(self.base, self.n, self.one)
        if status not in (0, errno.E2BIG) or not used or \
                codecs.decode(memoryview(m.conv.scratch)[:wrote], self.pycodec) != REPLACEMENT:
            raise RuntimeError("%s: the module stopped at byte %d but does not replace a "
                               "sequence there" % (NAME, start))
        for i in range(start + 1, start + used):
            if data[i] < ASCII_END:
                return i
        return start + used

    def first_without_form(self, start, stop):
        """(start, end) of the first character in start..stop that the target
        cannot hold.  The stepper catches up to start, then takes one more
        byte per call: a cut character waits for its next byte, and the call
        that consumes a character without a form reports it and writes
        nothing for it.  The output before it is emitted, then what the
        stepper still holds."""
        st = self.stepper
        st.call(self.base, start)
        for q in range(start + 1, stop + 1):
            p = st.pos
            status, used, wrote, count = st.call(self.base, q)
            self.emit(st.conv, wrote)
            if used and status == 0 and count:
                self.emit(st.conv, _flush(st.conv))
                return p, p + used
        raise RuntimeError("%s: the module reported a character without a target form in "
                           "bytes %d..%d but none is there" % (NAME, start, stop))


def decode_bytes(data: Buffer, errors: str = "strict", final: bool = True) -> Tuple[str, int]:
    """Decodes data; returns (text, bytes consumed).  Without final an
    incomplete character at the end is left unconsumed."""
    data = bytes(data)
    n = len(data)
    target, pycodec, fallback = decode_pair()
    if data.isascii():
        # Bytes below 0x80 are the characters of the same value.
        return data.decode("ascii"), n
    run = _Decoding(data, target, pycodec)
    conv, parts = run.main, run.parts
    pos = 0
    window = DECODE_WINDOW
    try:
        while pos < n:
            window_end = min(pos + window, n)
            window = DECODE_WINDOW
            room = (window_end - pos) * DECODE_ROOM_PER_BYTE + ROOM_SLACK
            status, used, wrote, count = _call(conv, run.base, pos, window_end, room)
            stop = pos + used
            text = codecs.decode(memoryview(conv.scratch)[:wrote], pycodec) if wrote else ""
            if status and used and REPLACEMENT in text:
                # A failed call may have met a character without a form only
                # if its output holds the replacement the strict flag word
                # writes for one.  Then a converter behind counts: its bytes
                # before pos were all clean.
                count = run.counter.call(run.base, stop)[3]
            if count:
                err = run.first_without_form(pos, stop)
                _flush(conv)
                err += (REASON_NO_FORM if fallback else REASON_NO_TARGET_FORM,)
            else:
                if text:
                    parts.append(text)
                pos = stop
                if status == errno.EINVAL and window_end < n:
                    # A character cut by the window: the next call starts
                    # with its bytes, in a larger window if none was taken.
                    if not used:
                        window = 2 * (window_end - pos)
                    continue
                if status == 0 or status == errno.E2BIG:
                    continue
                # What the module holds comes out before the error.
                if conv.dirty:
                    run.emit(conv, _flush(conv))
                if status == errno.EINVAL:
                    if not final:
                        break
                    err = (pos, n, REASON_INCOMPLETE)
                else:
                    err = (pos, run.illegal_end(pos), REASON_ILLEGAL)
            repl, pos = _decode_error(errors, data, *err)
            parts.append(repl)
            run.restart(pos)
        if conv.dirty:
            run.emit(conv, _flush(conv))
    finally:
        run.close()
    return "".join(parts), pos


# ---- Encoding --------------------------------------------------------------

def _source(text):
    return text.encode(ENCODE_SOURCE[1], ENCODE_SOURCE[2])


def _first_unencodable(text, since, start, end, parts):
    """Index of the first character of text[start:end] that the module stops
    at (illegal) or counts (no Big5 form), with the output before it added
    to parts, followed by what the converter still holds.  A converter
    replays text[since:start] (since the state was last initial, so that it
    carries a held letter as the main converter did), then takes one
    character per call; it writes nothing for a character without a form."""
    step = _acquire(BIG5, ENCODE_SOURCE[0], FLAG_DROP_NON_IDENTICAL)
    try:
        if start > since:
            src = _source(text[since:start])
            _call(step, _host.address(src), 0, len(src), len(src) * ENCODE_ROOM_PER_BYTE + ROOM_SLACK)
        for i in range(start, end):
            src = _source(text[i])
            status, used, wrote, count = _call(step, _host.address(src), 0, len(src),
                                               len(src) + ROOM_SLACK)
            if wrote:
                parts.append(_out(step, wrote))
            if status or count:
                parts.append(_out(step, _flush(step)))
                return i
    finally:
        _release(step)
    raise RuntimeError("%s: the module reported an error in characters %d..%d but none "
                       "is there" % (NAME, start, end))


def encode_text(text: str, errors: str = "strict") -> bytes:
    """Encodes text; returns bytes."""
    if not isinstance(text, str):
        raise TypeError("%s: can only encode str, not %s" % (NAME, type(text).__name__))
    conv = _acquire(BIG5, ENCODE_SOURCE[0])
    if text.isascii():
        # Characters below U+0080 are the bytes of the same value (once the
        # modules are known to be there).
        _release(conv)
        return text.encode("ascii")
    n = len(text)
    try:
        # All in one call first: text without errors needs no more.
        src = _source(text)
        status, used, wrote, count = _call(conv, _host.address(src), 0, len(src),
                                           len(src) * ENCODE_ROOM_PER_BYTE + ROOM_SLACK)
        if status == 0 and count == 0:
            return _out(conv, wrote) + _out(conv, _flush(conv))
        _flush(conv)
        # Then in calls that start small after each error and grow while
        # they are clean; a call that is not clean is stepped through.
        parts = []
        pos = since = 0
        size = ENCODE_FIRST_CHUNK
        while pos < n:
            end = min(pos + size, n)
            src = _source(text[pos:end])
            status, used, wrote, count = _call(conv, _host.address(src), 0, len(src),
                                               len(src) * ENCODE_ROOM_PER_BYTE + ROOM_SLACK)
            if status == 0 and count == 0:
                if wrote:
                    parts.append(_out(conv, wrote))
                pos = end
                size = min(2 * size, ENCODE_MAX_CHUNK)
                continue
            bad = _first_unencodable(text, since, pos, end, parts)
            _flush(conv)
            repl, pos = _encode_error(errors, text, bad, bad + 1, REASON_NO_BIG5_FORM)
            parts.append(repl)
            since = pos
            size = ENCODE_FIRST_CHUNK
        parts.append(_out(conv, _flush(conv)))
    finally:
        _release(conv)
    return b"".join(parts)


# ---- Codec classes ---------------------------------------------------------

def decode(data: Buffer, errors: str = "strict") -> str:
    """bytes -> str with Python's error handlers."""
    return decode_bytes(data, errors, True)[0]


def encode(text: str, errors: str = "strict") -> bytes:
    """str -> bytes with Python's error handlers."""
    return encode_text(text, errors)


class Codec(codecs.Codec):
    def encode(self, input: str, errors: str = "strict") -> Tuple[bytes, int]:
        return encode_text(input, errors), len(input)

    def decode(self, input: Buffer, errors: str = "strict") -> Tuple[str, int]:
        data = memoryview(input)
        return decode_bytes(data, errors, True)[0], data.nbytes


class IncrementalDecoder(codecs.BufferedIncrementalDecoder):
    """Keeps an incomplete character at the end of a chunk for the next one;
    final=True reports it."""

    def _buffer_decode(self, input: Buffer, errors: str, final: bool) -> Tuple[str, int]:
        return decode_bytes(input, errors, final)


class IncrementalEncoder(codecs.IncrementalEncoder):
    """Each call is converted whole: a letter and its combining mark compose
    when they arrive in the same call.  Nothing is held between calls, so
    nothing is lost by a writer that never ends with final=True (as
    io.TextIOWrapper does)."""

    def encode(self, input: str, final: bool = False) -> bytes:
        return encode_text(input, self.errors)


class StreamWriter(Codec, codecs.StreamWriter):
    pass


class StreamReader(Codec, codecs.StreamReader):
    """codecs.StreamReader that reports an incomplete character at the end of
    the stream instead of dropping it."""

    def decode(self, input: Buffer, errors: str = "strict", final: bool = False) -> Tuple[str, int]:
        return decode_bytes(input, errors, final)

    def read(self, size: int = -1, chars: int = -1, firstline: bool = False) -> str:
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


def codec_info() -> codecs.CodecInfo:
    return codecs.CodecInfo(
        name=NAME,
        encode=Codec().encode,
        decode=Codec().decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    )


def _normal(name: str) -> str:
    # As codecs.lookup hands names over (lower case; its normalisation of
    # punctuation and spaces differs between Python versions): every run of
    # characters other than letters, digits and dots becomes one "_".
    return re.sub(r"[^0-9a-z.]+", "_", name.lower()).strip("_")


_NORMAL_NAMES = frozenset(_normal(a) for a in ALIASES)


def search(name: str) -> Optional[codecs.CodecInfo]:
    """codecs search function: the codec for its names.  Loading the loader
    library here makes a missing library a LookupError that names every
    place tried."""
    if _normal(name) not in _NORMAL_NAMES:
        return None
    _host.library()
    return codec_info()
