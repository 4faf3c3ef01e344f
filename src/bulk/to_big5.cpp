// Bulk conversion of the pairs that write BIG5-HKSCS2008, for the common
// case: runs of ASCII copied many bytes at a time and BMP characters turned
// into their two-byte codes through the reverse index by code point, with
// no per-character calls through the descriptors.  UTF-8 goes through the
// shared ASCII kernel (bulk/ascii_kernel.h) and a loop of two- and
// three-byte sequences; the 16-bit sources through one loop of units.
//
// It converts only what the per-character step would convert the same way
// without any policy: ASCII (NUL too, except in a whole-string call) and
// characters that have a Big5 code.  It stops, leaving the character to
// the step, at anything else: a value of the composition table (a base
// letter that may take a combining mark, or a mark), a character without a
// Big5 form, the byte-order mark, ill-formed or cut input, output too
// small for the next character.  Characters beyond U+FFFF (four-byte UTF-8
// forms, UTF-16 surrogate pairs) go through the direct index of plane 2,
// where every such character of the table lies.  It writes output bytes
// only for the characters it consumes, and where NUL ends the string it
// reads nothing past that NUL.

#include "bulk/to_big5.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bulk/ascii_kernel.h"
#include "encodings/BIG5-HKSCS2008_target.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/ucs_common.h"

namespace {

constexpr std::size_t BIG5_PAIR = 2;
// Every code of the reverse index is two bytes, its lead at 0x81 or above;
// anything smaller (0 included: no code) is left to the step.
constexpr uint32_t BIG5_PAIR_MIN = 0x8100;

using icv_bulk::ASCII_END;
using icv_bulk::cursor;
using icv_bulk::nul_rule;

nul_rule nul_rule_of(const generic_state *st)
{
    if (st->via_iconvstr == 0)
        return nul_rule::character;
    return (st->flags & CV_SKIP_NUL) != 0 ? nul_rule::stops : nul_rule::ends_string;
}

// The values the composing reader must see: every value of every row of the
// state's composition table (none when it has none).
struct composition_values {
    const comp_entry *table = nullptr;
    unsigned rows = 0;
    uint32_t max = 0;

    bool contains(uint32_t v) const
    {
        if (v > max)
            return false;
        for (unsigned r = 0; r < rows; ++r)
            for (unsigned k = 0; k < table[r].seq_len && k < GENERIC_COMP_BUF_SIZE; ++k)
                if (table[r].seq[k] == v)
                    return true;
        return false;
    }
};

composition_values composition_values_of(const generic_state *st)
{
    composition_values values;
    if (st->comp_table == nullptr)
        return values;
    values.table = st->comp_table;
    values.rows = st->comp_len;
    for (unsigned r = 0; r < st->comp_len; ++r)
        for (unsigned k = 0; k < st->comp_table[r].seq_len && k < GENERIC_COMP_BUF_SIZE; ++k)
            if (st->comp_table[r].seq[k] > values.max)
                values.max = st->comp_table[r].seq[k];
    return values;
}

// The Big5 code the bulk converter writes for a BMP value at or above 0x80,
// or 0 for a value it leaves to the step.
uint32_t plain_code(uint32_t v, const composition_values &comp)
{
    if (v == UNICODE_BYTE_ORDER_MARK || comp.contains(v))
        return 0;
    const uint32_t code = big5hk2008_reverse_bmp_index.code[v];
    return code >= BIG5_PAIR_MIN ? code : 0;
}

// The same for a value beyond U+FFFF: the table's are all in plane 2.
uint32_t plane2_code(uint32_t v, const composition_values &comp)
{
    if (v - BIG5HK_PLANE2_MIN >= BIG5HK_PLANE2_SLOTS || comp.contains(v))
        return 0;
    const uint32_t code = big5hk2008_reverse_plane2_index.code[v - BIG5HK_PLANE2_MIN];
    return code >= BIG5_PAIR_MIN ? code : 0;
}

void write_pair(cursor &c, uint32_t code)
{
    c.out[0] = static_cast<unsigned char>(code >> 8);
    c.out[1] = static_cast<unsigned char>(code);
    c.out += BIG5_PAIR;
}

// ---- UTF-8 --------------------------------------------------------------------

// The forms of unicode_forms.h this reader takes, by name.
using utf8_form::CONTINUATION_BITS;
using utf8_form::CONTINUATION_MAX;
using utf8_form::CONTINUATION_MIN;
using utf8_form::CONTINUATION_PAYLOAD;
constexpr unsigned char TWO_BYTE_LEAD_MIN = utf8_form::FORM_C2_DF.first_min; // C0 and C1 begin only overlong forms
constexpr unsigned char TWO_BYTE_LEAD_MAX = utf8_form::FORM_C2_DF.first_max;
constexpr unsigned char TWO_BYTE_PAYLOAD = utf8_form::LEAD_PAYLOADS[2];
constexpr unsigned char THREE_BYTE_LEAD_MIN = utf8_form::FORM_E0.first_min;
constexpr unsigned char THREE_BYTE_LEAD_MAX = utf8_form::FORM_EE_EF.first_max;
constexpr unsigned char THREE_BYTE_PAYLOAD = utf8_form::LEAD_PAYLOADS[3];
constexpr unsigned char OVERLONG_LEAD = utf8_form::FORM_E0.first_min;
constexpr unsigned char OVERLONG_SECOND_MIN = utf8_form::FORM_E0.second_min;
constexpr unsigned char SURROGATE_LEAD = utf8_form::FORM_ED.first_min;
constexpr unsigned char SURROGATE_SECOND_MAX = utf8_form::FORM_ED.second_max;
constexpr std::size_t TWO_BYTES = utf8_form::FORM_C2_DF.length;
constexpr std::size_t THREE_BYTES = utf8_form::FORM_E0.length;
constexpr std::size_t FOUR_BYTES = utf8_form::FORM_F0.length;
constexpr unsigned char PLANE2_LEAD = utf8_form::FORM_F0.first_min; // second byte A0..AF: U+20000..U+2FFFF
constexpr unsigned char PLANE2_SECOND_MIN = 0xA0;
constexpr unsigned char PLANE2_SECOND_MAX = 0xAF;
constexpr uint32_t PLANE2_SECOND_PAYLOAD = 0x0F;

bool in_range(unsigned char b, unsigned char min, unsigned char max) { return b >= min && b <= max; }

// A well-formed two- or three-byte sequence at c.in: its value and length,
// or false.  Each byte is read only after the one before it proved part of
// the sequence (so never past a NUL).
bool read_bmp_sequence(const cursor &c, uint32_t *value, std::size_t *length)
{
    const unsigned char lead = c.in[0];
    if (in_range(lead, TWO_BYTE_LEAD_MIN, TWO_BYTE_LEAD_MAX)) {
        if (c.in_left() < TWO_BYTES || !in_range(c.in[1], CONTINUATION_MIN, CONTINUATION_MAX))
            return false;
        *value = static_cast<uint32_t>(lead & TWO_BYTE_PAYLOAD) << CONTINUATION_BITS | (c.in[1] & CONTINUATION_PAYLOAD);
        *length = TWO_BYTES;
        return true;
    }
    if (!in_range(lead, THREE_BYTE_LEAD_MIN, THREE_BYTE_LEAD_MAX) || c.in_left() < THREE_BYTES)
        return false;
    const unsigned char second_min = lead == OVERLONG_LEAD ? OVERLONG_SECOND_MIN : CONTINUATION_MIN;
    const unsigned char second_max = lead == SURROGATE_LEAD ? SURROGATE_SECOND_MAX : CONTINUATION_MAX;
    if (!in_range(c.in[1], second_min, second_max) || !in_range(c.in[2], CONTINUATION_MIN, CONTINUATION_MAX))
        return false;
    *value = static_cast<uint32_t>(lead & THREE_BYTE_PAYLOAD) << (2 * CONTINUATION_BITS) |
             static_cast<uint32_t>(c.in[1] & CONTINUATION_PAYLOAD) << CONTINUATION_BITS |
             (c.in[2] & CONTINUATION_PAYLOAD);
    *length = THREE_BYTES;
    return true;
}

// BMP characters with a plain code, while they fit; stops at ASCII.
void convert_utf8_bmp_run(cursor &c, const composition_values &comp)
{
    while (c.in_left() > 0 && c.out_left() >= BIG5_PAIR) {
        uint32_t v = 0;
        std::size_t n = 0;
        if (!read_bmp_sequence(c, &v, &n))
            return;
        const uint32_t code = plain_code(v, comp);
        if (code == 0)
            return;
        write_pair(c, code);
        c.in += n;
    }
}

// A four-byte sequence of plane 2 with a code at c.in, where the BMP run
// stopped: converted, or false.  As above, each byte is read only after
// the one before it proved part of the sequence.  Out of line: inlined
// into the rounds, it cost every text 3% of its instructions.
[[gnu::noinline]] bool convert_utf8_plane2(cursor &c, const composition_values &comp)
{
    if (c.in_left() < FOUR_BYTES || c.out_left() < BIG5_PAIR || c.in[0] != PLANE2_LEAD ||
        !in_range(c.in[1], PLANE2_SECOND_MIN, PLANE2_SECOND_MAX) ||
        !in_range(c.in[2], CONTINUATION_MIN, CONTINUATION_MAX) ||
        !in_range(c.in[3], CONTINUATION_MIN, CONTINUATION_MAX))
        return false;
    const uint32_t v = BIG5HK_PLANE2_MIN | (c.in[1] & PLANE2_SECOND_PAYLOAD) << (2 * CONTINUATION_BITS) |
                       static_cast<uint32_t>(c.in[2] & CONTINUATION_PAYLOAD) << CONTINUATION_BITS |
                       (c.in[3] & CONTINUATION_PAYLOAD);
    const uint32_t code = plane2_code(v, comp);
    if (code == 0)
        return false;
    write_pair(c, code);
    c.in += FOUR_BYTES;
    return true;
}

// Rounds of an ASCII run and a BMP run; a round that took nothing stopped
// at a byte the runs leave (tested here, off the runs' own loops): a
// four-byte form of plane 2 is taken and the rounds go on.
void convert_utf8(cursor &c, nul_rule nul, const composition_values &comp)
{
    for (;;) {
        const unsigned char *round_start = c.in;
        icv_bulk::widen_ascii<icv_bulk::byte_ascii_writer>(c, nul);
        convert_utf8_bmp_run(c, comp);
        if (c.in == round_start && !convert_utf8_plane2(c, comp))
            return;
    }
}

// ---- 16-bit units (UCS-2BE, UTF-16BE, UTF-16LE) ----------------------------------

using utf16_form::UNIT_BYTES;
using unit_order = utf16_form::byte_order;
using utf16_form::load_unit;
constexpr std::size_t PAIR_UNITS_BYTES = utf16_form::PAIR_BYTES;

// A UTF-16 surrogate pair of plane 2 with a code at c.in, whose first unit
// is high: converted, or false (any other unit, a lone or cut surrogate
// is the step's).
template <unit_order order>
[[gnu::noinline]] bool convert_surrogate_pair(cursor &c, uint32_t high, const composition_values &comp)
{
    if (!utf16_form::is_high_surrogate(high) || c.in_left() < PAIR_UNITS_BYTES || c.out_left() < BIG5_PAIR)
        return false;
    const uint32_t low = load_unit<order>(c.in + UNIT_BYTES);
    if (!utf16_form::is_low_surrogate(low))
        return false;
    const uint32_t v = utf16_form::combine(high, low);
    const uint32_t code = plane2_code(v, comp);
    if (code == 0)
        return false;
    write_pair(c, code);
    c.in += PAIR_UNITS_BYTES;
    return true;
}

#if defined(__SSE2__)
constexpr std::size_t BLOCK_UNITS = 8;
#endif
// ASCII units in a row after which the rest of the run goes by blocks:
// trying blocks sooner, text in runs of a few ASCII characters pays for
// the tries that fail (80% ASCII in runs of 10: a tenth slower from three).
constexpr unsigned BLOCK_AFTER = 6;
#if defined(__SSE2__)

// Eight ASCII units as eight bytes, when all eight are ASCII (else
// nothing is written): a unit is ASCII when its high byte is 0 and its low
// byte below 0x80, which in the 16-bit lane as loaded (low byte first)
// are the bits 0x80FF for big-endian units and 0xFF80 for little-endian.
template <unit_order order> bool narrow_ascii_block(cursor &c)
{
    constexpr uint16_t NOT_ASCII = order == unit_order::big ? 0x80FF : 0xFF80;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.in));
    const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(NOT_ASCII)));
    const int ascii = _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128()));
    const __m128i low = order == unit_order::big ? _mm_srli_epi16(v, 8) : v;
    const __m128i bytes = _mm_packus_epi16(low, low);
    if (ascii == 0xFFFF) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(c.out), bytes);
        c.in += BLOCK_UNITS * UNIT_BYTES;
        c.out += BLOCK_UNITS;
        return true;
    }
    // The first four, when they are ASCII (a run of five to eight ends
    // here).
    constexpr int FIRST_FOUR = 0xFF;
    if ((ascii & FIRST_FOUR) == FIRST_FOUR) {
        const auto four = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
        std::memcpy(c.out, &four, sizeof four);
        c.in += BLOCK_UNITS / 2 * UNIT_BYTES;
        c.out += BLOCK_UNITS / 2;
    }
    return false;
}
#endif

// One unit at a time, ASCII and BMP characters alike: a unit is read whole,
// so a NUL unit that ends the string is the last one read.  After
// BLOCK_AFTER ASCII units in a row, the rest of the run goes eight units
// at a time where SSE2 is there (not where NUL ends the string: those
// units are read one by one).
template <unit_order order> void convert_units(cursor &c, nul_rule nul, const composition_values &comp)
{
    const bool nul_stops = nul != nul_rule::character;
    unsigned ascii_run = 0; // ASCII units in a row just converted
    while (c.in_left() >= UNIT_BYTES && c.out_left() > 0) {
        const uint32_t v = load_unit<order>(c.in);
        if (v < ASCII_END) {
            if (nul_stops && v == 0)
                return;
            *c.out++ = static_cast<unsigned char>(v);
            c.in += UNIT_BYTES;
#if defined(__SSE2__)
            if (++ascii_run == BLOCK_AFTER && !nul_stops) {
                while (c.in_left() >= BLOCK_UNITS * UNIT_BYTES && c.out_left() >= BLOCK_UNITS &&
                       narrow_ascii_block<order>(c)) {
                }
            }
#endif
            continue;
        }
        ascii_run = 0;
        if (!ucs2_form::has_form(v) || c.out_left() < BIG5_PAIR) // illegal in UCS-2, no Big5 form in UTF-16
            return;
        const uint32_t code = plain_code(v, comp);
        if (code == 0)
            return;
        write_pair(c, code);
        c.in += UNIT_BYTES;
    }
}

// UTF-16: the units, and where they stop at a surrogate pair of plane 2
// with a code, the pair through the plane's index and the units again.
// Tested only where the loop of units stopped, so that its own loop is
// UCS-2's (a test inside it cost HTML 6% of its instructions).
template <unit_order order> void convert_utf16(cursor &c, nul_rule nul, const composition_values &comp)
{
    for (;;) {
        convert_units<order>(c, nul, comp);
        if (c.in_left() < PAIR_UNITS_BYTES || !convert_surrogate_pair<order>(c, load_unit<order>(c.in), comp))
            return;
    }
}

// ---- When the bulk converter runs ------------------------------------------------

// A UCS-2 source's byte order is decided by the first character read, as
// the step's reader decides it; the converter does the same once it has
// taken one, so that the first character need not go through the step.
void decide_byte_order(void *udata)
{
    auto *ud = static_cast<unicode_udata *>(udata);
    if (ud != nullptr && (ud->bits & UCS_ENDIAN_DECIDED) == 0)
        assign_endianness(ud);
}

// The states a bulk converter may touch, each condition naming what it
// allows; anything else leaves the work to the steps.
bool applies(const generic_state *st, const encoding_desc *source)
{
    return st->from_enc == source && st->to_enc == &big5hk2008_target_desc // this pair
           && (st->flags & ~GENERIC_BULK_FLAGS) == 0                       // only bits it is exact under
           && (st->comp_table == nullptr || st->comp_mode == 0)            // composition only on input
           && generic_state_holds_nothing(st);
}

template <typename Convert>
void run(generic_state *st, const encoding_desc *source, Convert convert, const char **inbuf,
         std::size_t *inbytesleft, char **outbuf, std::size_t *outbytesleft)
{
    if (!applies(st, source))
        return;
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    cursor c{in, in + *inbytesleft, out, out + *outbytesleft};
    convert(c, nul_rule_of(st), composition_values_of(st));
    if (c.in != in)
        decide_byte_order(st->from_enc_udata);

    const auto consumed = static_cast<std::size_t>(c.in - in);
    *inbuf += consumed;
    *inbytesleft -= consumed;
    const auto written = static_cast<std::size_t>(c.out - out);
    *outbuf += written;
    *outbytesleft -= written;
}

} // namespace

void utf8_big5hk2008_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                  char **outbuf, std::size_t *outbytesleft)
{
    run(st, &utf8_desc, convert_utf8, inbuf, inbytesleft, outbuf, outbytesleft);
}

void ucs2be_big5hk2008_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft)
{
    run(st, &ucs2be_desc, convert_units<unit_order::big>, inbuf, inbytesleft, outbuf, outbytesleft);
}

void utf16be_big5hk2008_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft)
{
    run(st, &utf16be_desc, convert_utf16<unit_order::big>, inbuf, inbytesleft, outbuf, outbytesleft);
}

void utf16le_big5hk2008_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft)
{
    run(st, &utf16le_desc, convert_utf16<unit_order::little>, inbuf, inbytesleft, outbuf, outbytesleft);
}

generic_fast_fn utf8_big5hk2008_bulk() { return utf8_big5hk2008_fast_convert; }
generic_fast_fn ucs2be_big5hk2008_bulk() { return ucs2be_big5hk2008_fast_convert; }
generic_fast_fn utf16be_big5hk2008_bulk() { return utf16be_big5hk2008_fast_convert; }
generic_fast_fn utf16le_big5hk2008_bulk() { return utf16le_big5hk2008_fast_convert; }
