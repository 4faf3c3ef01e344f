// UTF-16 in a fixed byte order: big-endian (utf16be_desc) or little-endian
// (utf16le_desc).  A code unit is two bytes, high byte first in UTF-16BE,
// low byte first in UTF-16LE.
//
//   unit 0000..D7FF, E000..FFFF   the code point itself
//   units D800..DBFF, DC00..DFFF  a surrogate pair: U+10000..U+10FFFF,
//                                 0x10000 + (high - D800) * 0x400 + (low - DC00)
//
// Reading: the incs are the code points.  A low surrogate on its own, or a
// high surrogate followed by anything but a low one, is illegal input of
// one unit (two bytes), so that the unit after it is read on its own.  A
// high surrogate at the end of the buffer, or an odd byte there, is an
// incomplete character (EINVAL, nothing consumed): a pair split across
// calls is taken whole by the next call.  The byte order is that of the
// descriptor; a byte-order mark (U+FEFF) is consumed without a character
// wherever it stands, as the UCS-2 reader does, and the reversed mark
// (U+FFFE) reads as that code point.
//
// Writing: a scalar value beyond U+FFFF is written as a surrogate pair,
// four bytes, all or nothing; surrogates and values beyond U+10FFFF have no
// form and are non-identical.  No byte-order mark is ever written.  Pincs
// pass to the output stage, which expands them.  The encoding keeps no
// private data: the byte order is fixed by the descriptor.

#include "encodings/UTF-16.h"

#include <cerrno>

#include "encodings/encoding_common.h"
#include "encodings/ucs_common.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace {

using utf16_form::byte_order;
using utf16_form::is_high_surrogate;
using utf16_form::is_low_surrogate;
using utf16_form::load_unit;
using utf16_form::PAIR_BYTES;
using utf16_form::store_unit;
using utf16_form::UNIT_BYTES;

template <byte_order order>
int read_utf16_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != nullptr && inbuf != nullptr && inbytesleft != 0 && st->_errno == 0,
               "st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0");
    if (inbytesleft < UNIT_BYTES) {
        st->_errno = EINVAL;
        return 0;
    }
    const uint32_t unit = load_unit<order>(inbuf);
    if (is_low_surrogate(unit)) {
        st->_errno = EILSEQ;
        return UNIT_BYTES;
    }
    if (!is_high_surrogate(unit)) {
        *inc = unit == UNICODE_BYTE_ORDER_MARK ? UNICODE_NO_VALUE_INC : unit;
        return UNIT_BYTES;
    }
    if (inbytesleft < PAIR_BYTES) {
        st->_errno = EINVAL;
        return 0;
    }
    const uint32_t next = load_unit<order>(inbuf + UNIT_BYTES);
    if (!is_low_surrogate(next)) {
        st->_errno = EILSEQ;
        return UNIT_BYTES;
    }
    *inc = utf16_form::combine(unit, next);
    return PAIR_BYTES;
}

// An inc without a UTF-16 form (a pinc the output stage did not expand, a
// surrogate, a value beyond U+10FFFF) cannot come from this encoding's own
// mapping; it is written as "?" so that no ill-formed units reach the output.
template <byte_order order>
int output_utf16_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft)
{
    const uint32_t v = is_unicode_scalar(inc) ? inc : QUESTION_MARK;
    const std::size_t len = v < utf16_form::SUPPLEMENTARY_MIN ? UNIT_BYTES : PAIR_BYTES;
    if (outbytesleft < len) {
        st->_errno = E2BIG;
        return 0;
    }
    if (len == UNIT_BYTES) {
        store_unit<order>(outbuf, v);
    } else {
        const utf16_form::surrogates pair = utf16_form::split(v);
        store_unit<order>(outbuf, pair.high);
        store_unit<order>(outbuf + UNIT_BYTES, pair.low);
    }
    return static_cast<int>(len);
}

} // namespace

int read_utf16be_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc)
{
    return read_utf16_char<byte_order::big>(st, inbuf, inbytesleft, inc);
}

int read_utf16le_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc)
{
    return read_utf16_char<byte_order::little>(st, inbuf, inbytesleft, inc);
}

int output_utf16be_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft)
{
    return output_utf16_char<byte_order::big>(st, inc, outbuf, outbytesleft);
}

int output_utf16le_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft)
{
    return output_utf16_char<byte_order::little>(st, inc, outbuf, outbytesleft);
}

extern "C" {

// No private data: the byte order is fixed by the descriptor.
constexpr encoding_desc utf16be_desc = unicode_desc(read_utf16be_char, output_utf16be_char);
constexpr encoding_desc utf16le_desc = unicode_desc(read_utf16le_char, output_utf16le_char);

} // extern "C"
