// Bulk conversion of this pair for the common case: runs of ASCII widened
// many bytes at a time and two-byte characters converted through the direct
// index, with no per-character calls through the descriptors.
//
// It converts only what the per-character step would convert the same way
// without any policy: ASCII (NUL too, except in a whole-string call) and
// two-byte codes whose value is a plain UCS-2 character.  At the first byte
// that needs anything else (illegal or unmapped input, a composed character,
// a value beyond U+FFFD, an incomplete tail, output too small for the next
// character) it returns and the engine's step takes over.  It writes output
// bytes only for the characters it consumes, and where NUL ends the string
// it reads nothing past that NUL.

#include "BIG5-HKSCS2008%UCS-2BE/fast_path.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/BIG5-HKSCS2008_index.h"
#include "encodings/ucs_common.h"

namespace {

constexpr unsigned char ASCII_END = 0x80;
constexpr std::size_t UCS2_UNIT = 2;

struct cursor {
    const unsigned char *in;
    const unsigned char *in_end;
    unsigned char *out;
    unsigned char *out_end;

    std::size_t in_left() const { return static_cast<std::size_t>(in_end - in); }
    std::size_t out_left() const { return static_cast<std::size_t>(out_end - out); }
};

bool byte_order_decided(const generic_state *st)
{
    const auto *ud = static_cast<const unicode_udata *>(st->to_enc_udata);
    return ud == nullptr || (ud->bits & UCS_ENDIAN_DECIDED) != 0;
}

// The states this converter may touch, each condition naming what it
// allows; anything else leaves the work to the steps.
bool applies(const generic_state *st)
{
    return st->from_enc == &big5hk2008_desc && st->to_enc == &ucs2be_desc // this pair
           && (st->flags & ~BIG5HK2008_UCS2BE_FAST_FLAGS) == 0            // only bits it is exact under
           && !st->from_wchar && !st->to_wchar && st->direct_conv == nullptr // bytes through the pivot
           && (st->comp_table == nullptr || st->comp_mode == 1)           // composition only on output
           && st->hex_buf_len == 0 && st->hex_carried_broken == 0         // nothing held between calls
           && st->comp_buf_len == 0 && st->raw_len == 0
           && byte_order_decided(st); // the UCS-2 side's first character decides it, through the step
}

// How NUL is met.  Outside whole-string calls it is a character like any
// other.  In a whole-string call it is the step's: with CV_SKIP_NUL the
// whole length is input and may be read in blocks; without it the NUL ends
// the string and the length the caller gave may run past it, so bytes are
// read one at a time and a trail byte only after a lead that is no NUL.
enum class nul_rule { character, stops, ends_string };

bool stops_ascii(unsigned char b, bool nul_stops) { return b >= ASCII_END || (nul_stops && b == 0); }

void widen_ascii_tail(cursor &c, bool nul_stops)
{
    while (c.in < c.in_end && c.out_left() >= UCS2_UNIT && !stops_ascii(*c.in, nul_stops)) {
        c.out[0] = 0;
        c.out[1] = *c.in;
        ++c.in;
        c.out += UCS2_UNIT;
    }
}

#if defined(__SSE2__)
constexpr std::size_t BLOCK = 16;

// Copies n < 32 bytes with fixed-size moves that may overlap each other but
// stay within [dst, dst + n): cheaper than a library call for the short
// runs of ASCII between ideographs.
void copy_short(unsigned char *dst, const unsigned char *src, std::size_t n)
{
    if (n >= 16) {
        std::memcpy(dst, src, 16);
        std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(dst, src, 2);
    }
}

// Sixteen bytes per round while they fit.  In the block that holds the
// first stop byte, the ASCII bytes before it are widened in a scratch area
// and only their units are copied out, so that nothing is written for
// bytes that are not consumed.
void widen_ascii_blocks(cursor &c, bool nul_stops)
{
    const __m128i zero = _mm_setzero_si128();
    while (c.in_left() >= BLOCK && c.out_left() >= BLOCK * UCS2_UNIT) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.in));
        int stops = _mm_movemask_epi8(v);
        if (nul_stops)
            stops |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
        const __m128i low = _mm_unpacklo_epi8(zero, v);
        const __m128i high = _mm_unpackhi_epi8(zero, v);
        if (stops != 0) {
            const auto ascii = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
            alignas(16) unsigned char units[BLOCK * UCS2_UNIT];
            _mm_store_si128(reinterpret_cast<__m128i *>(units), low);
            _mm_store_si128(reinterpret_cast<__m128i *>(units + BLOCK), high);
            copy_short(c.out, units, ascii * UCS2_UNIT);
            c.in += ascii;
            c.out += ascii * UCS2_UNIT;
            return;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c.out), low);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c.out + BLOCK), high);
        c.in += BLOCK;
        c.out += BLOCK * UCS2_UNIT;
    }
    widen_ascii_tail(c, nul_stops);
}
#else
void widen_ascii_blocks(cursor &c, bool nul_stops) { widen_ascii_tail(c, nul_stops); }
#endif

void widen_ascii(cursor &c, nul_rule nul)
{
    if (nul == nul_rule::ends_string)
        widen_ascii_tail(c, true);
    else
        widen_ascii_blocks(c, nul == nul_rule::stops);
}

// Two-byte characters with a plain UCS-2 value, while they fit.  The table
// holds each code's output bytes, or two zero bytes for every pair that is
// the step's.  Where NUL ends the string, a NUL lead stops the run before
// the byte after it is read.
template <bool ends_string> void convert_two_byte_run(cursor &c)
{
    const std::size_t n = std::min(c.in_left() / 2, c.out_left() / UCS2_UNIT);
    const unsigned char *in = c.in;
    unsigned char *out = c.out;
    std::size_t i = 0;
    for (; i < n; ++i) {
        const unsigned lead = in[2 * i];
        if (ends_string && lead == 0)
            break;
        const unsigned code = lead << 8 | in[2 * i + 1];
        uint16_t unit;
        std::memcpy(&unit, big5hk2008_bmp_direct_index.big_endian_unit[code], sizeof unit);
        if (unit == 0)
            break;
        std::memcpy(out + 2 * i, &unit, sizeof unit);
    }
    c.in += 2 * i;
    c.out += 2 * i;
}

void convert_two_byte(cursor &c, nul_rule nul)
{
    if (nul == nul_rule::ends_string)
        convert_two_byte_run<true>(c);
    else
        convert_two_byte_run<false>(c);
}

} // namespace

void big5hk2008_ucs2be_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft)
{
    if (!applies(st))
        return;
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    cursor c{in, in + *inbytesleft, out, out + *outbytesleft};
    nul_rule nul = nul_rule::character;
    if (st->via_iconvstr != 0)
        nul = (st->flags & CV_SKIP_NUL) != 0 ? nul_rule::stops : nul_rule::ends_string;

    for (;;) {
        const unsigned char *round_start = c.in;
        widen_ascii(c, nul);
        convert_two_byte(c, nul);
        if (c.in == round_start)
            break;
    }

    const auto consumed = static_cast<std::size_t>(c.in - in);
    *inbuf += consumed;
    *inbytesleft -= consumed;
    const auto written = static_cast<std::size_t>(c.out - out);
    *outbuf += written;
    *outbytesleft -= written;
}
