// Bulk conversion of this pair for the common case: runs of ASCII widened
// many bytes at a time and two-byte characters converted through the direct
// index, with no per-character calls through the descriptors.
//
// It converts only what the per-character step would convert the same way
// without any policy: ASCII (NUL too, except in a whole-string call),
// two-byte codes whose value is a plain UCS-2 character, and, where the
// flags ask for no non-identical policy, characters beyond U+FFFF as "?"
// (counted as the step counts them).  At the first byte that needs anything
// else (illegal or unmapped input, a composed character, another value
// beyond U+FFFD, an incomplete tail, output too small for the next
// character) it returns and the engine's step takes over.  It writes output
// bytes only for the characters it consumes.  Long inputs go through the
// block decoder (block_decoder.cpp); the loops here take the rest.

#include "BIG5-HKSCS2008%UCS-2BE/fast_path.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BIG5-HKSCS2008%UCS-2BE/block_decoder.h"
#include "encodings/BIG5-HKSCS2008_index.h"
#include "encodings/ucs_common.h"

namespace {

constexpr unsigned char ASCII_END = 0x80;
constexpr uint32_t UNHEX_FLAGS = CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL;
constexpr std::size_t UCS2_UNIT = 2;

struct cursor {
    const unsigned char *in;
    const unsigned char *in_end;
    unsigned char *out;
    unsigned char *out_end;

    std::size_t in_left() const { return static_cast<std::size_t>(in_end - in); }
    std::size_t out_left() const { return static_cast<std::size_t>(out_end - out); }
};

// The state is one this converter may touch: nothing held between calls,
// no escape restoration, no composition on input, byte sides only, and the
// UCS-2 side's byte order already decided (its first character decides it,
// through the step).
bool applies(const generic_state *st)
{
    if (st->from_enc != &big5hk2008_desc || st->to_enc != &ucs2be_desc)
        return false;
    if ((st->flags & UNHEX_FLAGS) != 0 || st->from_wchar || st->to_wchar || st->direct_conv != nullptr)
        return false;
    if (st->comp_table != nullptr && st->comp_mode != 1)
        return false;
    if (st->hex_buf_len != 0 || st->comp_buf_len != 0 || st->raw_len != 0)
        return false;
    const auto *ud = static_cast<const unicode_udata *>(st->to_enc_udata);
    return ud == nullptr || (ud->bits & UCS_ENDIAN_DECIDED) != 0;
}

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
void widen_ascii(cursor &c, bool nul_stops)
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
void widen_ascii(cursor &c, bool nul_stops) { widen_ascii_tail(c, nul_stops); }
#endif

// The output bytes of every two-byte code with a plain UCS-2 value, indexed
// by the code itself (lead << 8 | trail) and stored in big-endian order, so
// that a character costs one 16-bit load, one table load and one store.  0
// marks every pair that is the step's: ASCII first bytes, illegal or
// unmapped codes, composed characters, values beyond U+FFFD.  128 KiB,
// filled from the direct index when the module is loaded.
struct pair_table {
    uint16_t big_endian_unit[1 << 16];

    pair_table() : big_endian_unit{}
    {
        for (unsigned row = 0; row < BIG5HK_INDEX_LEADS; ++row) {
            for (unsigned column = 0; column < BIG5HK_INDEX_TRAILS; ++column) {
                const uint16_t unit = big5hk2008_bmp_direct_index.slot[row * BIG5HK_INDEX_TRAILS + column];
                const unsigned code = (row + BIG5HK_INDEX_LEAD_MIN) << 8 | (column + BIG5HK_INDEX_TRAIL_MIN);
                big_endian_unit[code] = to_big_endian(unit);
            }
        }
    }

    static uint16_t to_big_endian(uint16_t unit)
    {
        const unsigned char b[2] = {static_cast<unsigned char>(unit >> 8), static_cast<unsigned char>(unit)};
        uint16_t v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
};

const pair_table pairs;

// Two-byte characters with a plain UCS-2 value, while they fit.
void convert_two_byte(cursor &c)
{
    const std::size_t n = std::min(c.in_left() / 2, c.out_left() / UCS2_UNIT);
    const unsigned char *in = c.in;
    unsigned char *out = c.out;
    std::size_t i = 0;
    for (; i < n; ++i) {
        const unsigned code = static_cast<unsigned>(in[2 * i]) << 8 | in[2 * i + 1];
        const uint16_t unit = pairs.big_endian_unit[code];
        if (unit == 0)
            break;
        std::memcpy(out + 2 * i, &unit, sizeof unit);
    }
    c.in += 2 * i;
    c.out += 2 * i;
}

// Flag bits under which a character beyond U+FFFF becomes "?" in the step
// (no non-identical policy, no transliteration): only then is it the bulk
// converter's too.
constexpr uint32_t BEYOND_BMP_SUBST_FLAGS = CV_SKIP_NUL | CV_SUBST_INVALID | CV_DROP_ILLEGAL | CV_HEX_ILLEGAL;
constexpr unsigned char QUESTION_MARK = 0x3F;
constexpr std::size_t BIG5_PAIR = 2;

bool substitutes_beyond_bmp(const generic_state *st)
{
    return (st->flags & ~BEYOND_BMP_SUBST_FLAGS) == 0 && st->translit_fn == nullptr;
}

bool is_beyond_bmp_code(unsigned code)
{
    if (is_composed_code(code))
        return false;
    return big5hk2008_index_lookup(code) > 0xFFFF;
}

// A character beyond U+FFFF where the two-byte loop stopped becomes "?",
// counted by its source bytes as the step counts it.
void substitute_beyond_bmp(cursor &c, std::size_t &non_identical)
{
    // Most rounds end at ASCII: one test keeps them off the look-up.
    if (c.in_left() < BIG5_PAIR || c.in[0] < ASCII_END || c.out_left() < UCS2_UNIT)
        return;
    if (!is_beyond_bmp_code(static_cast<unsigned>(c.in[0]) << 8 | c.in[1]))
        return;
    c.out[0] = 0;
    c.out[1] = QUESTION_MARK;
    c.in += BIG5_PAIR;
    c.out += UCS2_UNIT;
    non_identical += BIG5_PAIR;
}

// Returns where the plain loops take over until.
const unsigned char *decode_blocks(cursor &c, bool substitute, std::size_t &non_identical)
{
    block_span s{c.in, c.in_end, c.out, c.out_end, substitute, 0, c.in};
    big5hk2008_decode_blocks(s);
    c.in = s.in;
    c.out = s.out;
    non_identical += s.non_identical;
    return s.loops_until;
}

void convert_bulk(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                  std::size_t *outbytesleft, bool blocks)
{
    if (!applies(st))
        return;
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    cursor c{in, in + *inbytesleft, out, out + *outbytesleft};
    // In a whole-string call NUL ends the string or is skipped: the step's.
    const bool nul_stops = st->via_iconvstr != 0;
    const bool substitute = substitutes_beyond_bmp(st);
    // Whole strings are short and may end at a NUL well before the length
    // given: the plain loops serve them.
    blocks = blocks && !nul_stops;

    const unsigned char *loops_until = c.in;
    for (;;) {
        const unsigned char *round_start = c.in;
        if (blocks && c.in >= loops_until)
            loops_until = decode_blocks(c, substitute, st->num_non_identical);
        widen_ascii(c, nul_stops);
        convert_two_byte(c);
        if (substitute)
            substitute_beyond_bmp(c, st->num_non_identical);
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

void fast_convert_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                         std::size_t *outbytesleft)
{
    convert_bulk(st, inbuf, inbytesleft, outbuf, outbytesleft, true);
}

} // namespace

void big5hk2008_ucs2be_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft)
{
    convert_bulk(st, inbuf, inbytesleft, outbuf, outbytesleft, false);
}

generic_fast_fn big5hk2008_ucs2be_choose_fast_convert()
{
    const char *choice = std::getenv(BIG5HK2008_BLOCK_DECODER_ENV);
    const bool plain = choice != nullptr && std::strcmp(choice, "0") == 0;
    if (plain || !big5hk2008_block_decoder_available())
        return big5hk2008_ucs2be_fast_convert;
    return fast_convert_blocks;
}
