// UTF-8, strict: one to four bytes per code point, the shortest form only
// (the byte ranges of a well-formed sequence are in unicode_forms.h).
//
// Reading: the incs are the code points.  An ill-formed sequence is
// illegal input one maximal subpart at a time: the longest start of a
// well-formed sequence, or the one byte that can start none, so that a
// broken sequence never swallows the character after it ("E2 82 41" is
// one illegal sequence of two bytes, then "A").  A sequence that is still
// well-formed where the buffer ends is an incomplete character (EINVAL,
// nothing consumed).  A byte-order mark (EF BB BF, U+FEFF) is consumed
// without a character wherever it stands, as the UCS-2 reader does.
//
// Writing: every scalar value has a form; surrogates and values beyond
// U+10FFFF have none and are non-identical.  No byte-order mark is ever
// written.  Pincs pass to the output stage, which expands them.

#include "encodings/UTF-8.h"

#include <cerrno>

#include "encodings/encoding_common.h"
#include "encodings/ucs_common.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

int read_utf8_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != nullptr && inbuf != nullptr && inbytesleft != 0 && st->_errno == 0,
               "st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0");
    const utf8_form::read_result r = utf8_form::read(inbuf, inbytesleft);
    switch (r.kind) {
    case utf8_form::read_result::incomplete:
        st->_errno = EINVAL;
        return 0;
    case utf8_form::read_result::illegal:
        st->_errno = EILSEQ;
        break;
    case utf8_form::read_result::character:
        *inc = r.value == UNICODE_BYTE_ORDER_MARK ? UNICODE_NO_VALUE_INC : r.value;
        break;
    }
    return static_cast<int>(r.length);
}

// An inc without a UTF-8 form (a pinc the output stage did not expand, a
// surrogate, a value beyond U+10FFFF) cannot come from this encoding's own
// mapping; it is written as "?" so that no ill-formed bytes reach the output.
int output_utf8_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft)
{
    const uint32_t v = is_unicode_scalar(inc) ? inc : QUESTION_MARK;
    const std::size_t len = utf8_form::length(v);
    if (outbytesleft < len) {
        st->_errno = E2BIG;
        return 0;
    }
    utf8_form::encode(outbuf, v, len);
    return static_cast<int>(len);
}

extern "C" {

constexpr encoding_desc utf8_desc = unicode_desc(read_utf8_char, output_utf8_char);

} // extern "C"
