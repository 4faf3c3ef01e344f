// Bulk conversion of the pairs that write BIG5-HKSCS2008, for the common
// case: runs of ASCII copied many bytes at a time and BMP characters turned
// into their two-byte codes, with no per-character calls through the
// descriptors.  Two kinds of loops, chosen at open:
//  - the plain loops: UTF-8 through the shared ASCII kernel
//    (bulk/ascii_kernel.h) and a loop of two- and three-byte sequences
//    through the way back's index; the 16-bit sources through one loop of
//    units;
//  - the block loops (SSE2, every x86-64): UTF-8 classified sixteen bytes
//    at a time at fixed steps (thirty-two with AVX2, bulk/way_back_avx2.*),
//    16-bit units eight at a time, every character written through the word
//    table (bulk/way_back_words.h) without a branch on its length; what they
//    cannot classify goes through the plain readers one character at a time.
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

#include "bulk/way_back_bulk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bulk/ascii_kernel.h"
#include "bulk/way_back_avx2.h"
#include "bulk/way_back_words.h"
#include "encodings/BIG5-HKSCS2008_target.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/ucs_common.h"

// Which loops a descriptor opened now gets: the block loops where the
// build has SSE2 (x86-64 always has it), unless a test copy of the module
// forces a path (ICV_WAY_BACK_FORCE_<path>, from icv_add_module's
// BULK_PATH), so that each path is tested on any machine.
#if defined(ICV_WAY_BACK_FORCE_PLAIN) + defined(ICV_WAY_BACK_FORCE_SSE2) + defined(ICV_WAY_BACK_FORCE_AVX2) > 1
#error "a module copy forces one bulk path"
#endif
#if (defined(ICV_WAY_BACK_FORCE_SSE2) || defined(ICV_WAY_BACK_FORCE_AVX2)) && !defined(__SSE2__)
#error "the SSE2 and AVX2 paths are x86's"
#endif
#if defined(__SSE2__) && !defined(ICV_WAY_BACK_FORCE_PLAIN)
#define BIG5HK2008_WAY_BACK_BLOCKS 1
#else
#define BIG5HK2008_WAY_BACK_BLOCKS 0
#endif
// UTF-8's AVX2 strides, beside the block loops (chosen at open where the
// processor has AVX2), unless a copy forces the SSE2 path.
#if BIG5HK2008_WAY_BACK_BLOCKS && !defined(ICV_WAY_BACK_FORCE_SSE2)
#define BIG5HK2008_WAY_BACK_AVX2 1
#else
#define BIG5HK2008_WAY_BACK_AVX2 0
#endif

namespace {

constexpr std::size_t BIG5HK2008_PAIR_BYTES = 2;
// Every code of the way back's index is two bytes, its lead at 0x81 or above;
// anything smaller (0 included: no code) is left to the step.
constexpr uint32_t BIG5HK2008_PAIR_CODE_MIN = 0x8100;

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
// state's composition table (none when it has none).  `max` bounds them:
// the block loops convert a value above it without looking at the rows.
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

// Set up once per call: the pairs' own table (the one every descriptor of
// these pairs has) has a known bound, so only another table is walked.
composition_values composition_values_of(const generic_state *st)
{
    composition_values values;
    if (st->comp_table == nullptr)
        return values;
    values.table = st->comp_table;
    values.rows = st->comp_len;
    if (st->comp_table == unicode_comp_hk_tab && st->comp_len <= std::size(unicode_comp_hk_tab)) {
        values.max = BIG5HK2008_WAY_BACK_COMPOSITION_BOUND;
        return values;
    }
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
    const uint32_t code = big5hk2008_way_back_bmp_index.code[v];
    return code >= BIG5HK2008_PAIR_CODE_MIN ? code : 0;
}

// The same for a value beyond U+FFFF: the table's are all in plane 2.
uint32_t plane2_code(uint32_t v, const composition_values &comp)
{
    if (v - BIG5HK2008_PLANE2_MIN >= BIG5HK2008_PLANE2_SLOTS || comp.contains(v))
        return 0;
    const uint32_t code = big5hk2008_way_back_plane2_index.code[v - BIG5HK2008_PLANE2_MIN];
    return code >= BIG5HK2008_PAIR_CODE_MIN ? code : 0;
}

void write_pair(cursor &c, uint32_t code)
{
    c.out[0] = static_cast<unsigned char>(code >> 8);
    c.out[1] = static_cast<unsigned char>(code);
    c.out += BIG5HK2008_PAIR_BYTES;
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
    while (c.in_left() > 0 && c.out_left() >= BIG5HK2008_PAIR_BYTES) {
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
    if (c.in_left() < FOUR_BYTES || c.out_left() < BIG5HK2008_PAIR_BYTES || c.in[0] != PLANE2_LEAD ||
        !in_range(c.in[1], PLANE2_SECOND_MIN, PLANE2_SECOND_MAX) ||
        !in_range(c.in[2], CONTINUATION_MIN, CONTINUATION_MAX) ||
        !in_range(c.in[3], CONTINUATION_MIN, CONTINUATION_MAX))
        return false;
    const uint32_t v = BIG5HK2008_PLANE2_MIN | (c.in[1] & PLANE2_SECOND_PAYLOAD) << (2 * CONTINUATION_BITS) |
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

#if BIG5HK2008_WAY_BACK_BLOCKS

// One character the block loop left, through the plain readers: a
// four-byte form of plane 2, or anything the step has to see.  False where
// the step has work to do.
bool convert_utf8_one(cursor &c, bool nul_stops, const composition_values &comp)
{
    if (c.in_left() == 0)
        return false;
    const unsigned char lead = c.in[0];
    if (lead < ASCII_END) {
        if ((nul_stops && lead == 0) || c.out_left() == 0)
            return false;
        *c.out++ = lead;
        ++c.in;
        return true;
    }
    uint32_t v = 0;
    std::size_t n = 0;
    if (c.out_left() >= BIG5HK2008_PAIR_BYTES && read_bmp_sequence(c, &v, &n)) {
        const uint32_t code = plain_code(v, comp);
        if (code == 0)
            return false;
        write_pair(c, code);
        c.in += n;
        return true;
    }
    return convert_utf8_plane2(c, comp);
}

// A NUL's word as the slow test gives it: bit 16 tells it from "stop", and
// the 16-bit store drops it.
constexpr uint32_t NUL_WORD = 0x10000;

// The word of a value the table leaves to a closer look (its entry is 0):
// the plain loops' own test, or 0 where the step has work to do.  Values
// the table marks only because the composition table has them are taken
// when this state's table has not.
[[gnu::noinline]] uint32_t word_after_all(uint32_t v, bool nul_stops, const composition_values &comp)
{
    if (v == 0)
        return nul_stops ? 0 : NUL_WORD;
    if (!ucs2_form::has_form(v))
        return 0;
    const uint32_t code = plain_code(v, comp);
    return code == 0 ? 0 : (code >> 8 | (code & 0xFF) << 8);
}

inline void store_word(unsigned char *out, uint32_t w)
{
    const auto w16 = static_cast<uint16_t>(w);
    std::memcpy(out, &w16, sizeof w16);
}

// Output bytes of a character whose word was stored: one for ASCII, two for
// a code.
inline std::size_t word_bytes(uint32_t v) { return 1 + static_cast<std::size_t>(v >= ASCII_END); }

constexpr std::size_t UTF8_BLOCK = 16;
constexpr unsigned UTF8_BLOCK_MASK = 0xFFFF;
constexpr unsigned char FOUR_BYTE_LEAD_MIN = 0xF0;
// Output a block may take: two bytes for each of its bytes, so that no
// character in it checks for room.
constexpr std::size_t UTF8_BLOCK_ROOM = 2 * UTF8_BLOCK;

// The classes of the sixteen bytes of a block, one bit per byte.
struct utf8_classes {
    unsigned ascii; // 00..7F
    unsigned lead2; // C2..DF
    unsigned lead3; // E0..EF
    unsigned cont;  // 80..BF
    unsigned bad;   // E0 before 80..9F (overlong), ED before A0..FF or ASCII (surrogate or cut)
};

inline unsigned mask_of(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

// Bytes as signed chars, as SSE2 compares them: 80..BF are -128..-65,
// C2..DF -62..-33, E0..EF -32..-17.
inline __m128i signed_bytes(unsigned char b) { return _mm_set1_epi8(static_cast<char>(b)); }

inline __m128i bytes_between(__m128i b, unsigned char min, unsigned char max)
{
    return _mm_and_si128(_mm_cmpgt_epi8(b, signed_bytes(static_cast<unsigned char>(min - 1))),
                         _mm_cmplt_epi8(b, signed_bytes(static_cast<unsigned char>(max + 1))));
}

inline utf8_classes classify_utf8(__m128i b)
{
    utf8_classes k;
    k.ascii = ~mask_of(b) & UTF8_BLOCK_MASK;
    k.cont = mask_of(_mm_cmplt_epi8(b, signed_bytes(CONTINUATION_MAX + 1)));
    k.lead2 = mask_of(bytes_between(b, TWO_BYTE_LEAD_MIN, TWO_BYTE_LEAD_MAX));
    k.lead3 = mask_of(bytes_between(b, THREE_BYTE_LEAD_MIN, THREE_BYTE_LEAD_MAX));
    const __m128i next = _mm_srli_si128(b, 1);
    const __m128i overlong = _mm_and_si128(_mm_cmpeq_epi8(b, signed_bytes(OVERLONG_LEAD)),
                                           _mm_cmplt_epi8(next, signed_bytes(OVERLONG_SECOND_MIN)));
    const __m128i surrogate = _mm_and_si128(_mm_cmpeq_epi8(b, signed_bytes(SURROGATE_LEAD)),
                                            _mm_cmpgt_epi8(next, signed_bytes(SURROGATE_SECOND_MAX)));
    k.bad = mask_of(_mm_or_si128(overlong, surrogate));
    return k;
}

// The value at every byte of the block as a character's start, from the
// block and the bytes one and two after each of its bytes: the byte for
// ASCII, the two- or three-byte form's value for a lead (garbage
// elsewhere).
inline void utf8_values(__m128i b, __m128i next, __m128i after, uint16_t (&values)[UTF8_BLOCK])
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i payload = _mm_set1_epi16(CONTINUATION_PAYLOAD);
    const __m128i ascii_end = _mm_set1_epi16(ASCII_END);
    const __m128i two_byte_max = _mm_set1_epi16(TWO_BYTE_LEAD_MAX);
    auto half = [&](__m128i u0, __m128i u1, __m128i u2) {
        const __m128i c1 = _mm_and_si128(u1, payload);
        const __m128i c2 = _mm_and_si128(u2, payload);
        const __m128i v2 =
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(u0, _mm_set1_epi16(TWO_BYTE_PAYLOAD)), CONTINUATION_BITS), c1);
        const __m128i v3 = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(u0, 2 * CONTINUATION_BITS),
                                                     _mm_slli_epi16(c1, CONTINUATION_BITS)),
                                        c2); // the lead's high bits shift out of the lane
        const __m128i is3 = _mm_cmpgt_epi16(u0, two_byte_max);
        const __m128i is1 = _mm_cmplt_epi16(u0, ascii_end);
        const __m128i multi = _mm_or_si128(_mm_and_si128(is3, v3), _mm_andnot_si128(is3, v2));
        return _mm_or_si128(_mm_and_si128(is1, u0), _mm_andnot_si128(is1, multi));
    };
    _mm_store_si128(reinterpret_cast<__m128i *>(values),
                    half(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(next, zero), _mm_unpacklo_epi8(after, zero)));
    _mm_store_si128(reinterpret_cast<__m128i *>(values + 8),
                    half(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(next, zero), _mm_unpackhi_epi8(after, zero)));
}

// The characters of one block of sixteen bytes at c.in (fewer at the end
// of the input: those are copied into a block whose other bytes are FF,
// so nothing past the input is read), with UTF8_BLOCK_ROOM of output.
// Classified at once: the block's characters are those that lie wholly
// before its first byte that breaks the forms (a byte of no class, a
// continuation byte where none belongs or missing where one does, an
// overlong or surrogate three-byte lead); four-byte forms, C0, C1 and
// F5..FF break them and go to convert_utf8_one.  A leading ASCII run is
// stored in one go, the rest one character at a time through the word
// table, without a branch on its length.  Returns whether it took
// anything.
[[gnu::always_inline]] inline bool convert_utf8_block(cursor &c, bool nul_stops, const uint16_t *words,
                                                      const composition_values &comp)
{
    const std::size_t left = c.in_left();
    __m128i b;
    if (left >= UTF8_BLOCK) {
        b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.in));
    } else {
        alignas(16) unsigned char spare[UTF8_BLOCK];
        std::memset(spare, 0xFF, sizeof spare);
        std::memcpy(spare, c.in, left);
        b = _mm_load_si128(reinterpret_cast<const __m128i *>(spare));
    }
    const utf8_classes k = classify_utf8(b);
    // A leading ASCII run in one store (a NUL that stops ends it).
    unsigned ascii_run = k.ascii;
    if (nul_stops)
        ascii_run &= ~mask_of(_mm_cmpeq_epi8(b, _mm_setzero_si128()));
    const auto run = static_cast<unsigned>(__builtin_ctz(~ascii_run));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(c.out), b);
    if (run == UTF8_BLOCK) { // (padding is never ASCII)
        c.in += UTF8_BLOCK;
        c.out += UTF8_BLOCK;
        return true;
    }
    const unsigned expected = (k.lead2 << 1) | (k.lead3 << 1) | (k.lead3 << 2);
    const unsigned broken = (~(k.ascii | k.lead2 | k.lead3 | k.cont) & UTF8_BLOCK_MASK) |
                            ((k.cont ^ expected) & UTF8_BLOCK_MASK) | k.bad;
    const unsigned sound = (1u << __builtin_ctz(broken | (1u << UTF8_BLOCK))) - 1; // bytes before the first break
    const unsigned whole2 = k.lead2 & (sound >> 1);
    const unsigned whole3 = k.lead3 & (sound >> 2);
    const unsigned starts = (k.ascii & sound) | whole2 | whole3;
    const unsigned covered = (k.ascii & sound) | whole2 | whole2 << 1 | whole3 | whole3 << 1 | whole3 << 2;
    const auto end = static_cast<unsigned>(__builtin_ctz(~covered)); // covered is a run from byte 0, past `run`

    unsigned char *out = c.out + run;
    unsigned todo = starts & ~((1u << run) - 1);
    alignas(16) uint16_t values[UTF8_BLOCK];
    utf8_values(b, _mm_srli_si128(b, 1), _mm_srli_si128(b, 2), values);
    while (todo != 0) {
        const auto at = static_cast<unsigned>(__builtin_ctz(todo));
        const uint32_t v = values[at];
        uint32_t w = words[v];
        if (w == 0 && (w = word_after_all(v, nul_stops, comp)) == 0) {
            c.in += at;
            c.out = out;
            return at != 0;
        }
        store_word(out, w);
        out += word_bytes(v);
        todo &= todo - 1;
    }
    c.in += end;
    c.out = out;
    return end != 0;
}

// A trailing ASCII run at least this long ends a stride early (shorter, and
// text in short runs would wait on each block's classes again).
constexpr unsigned UTF8_TRAILING_RUN = 8;

// Bytes a stride reads: its sixteen and the two after them, where the last
// characters that start in it end.
constexpr std::size_t UTF8_STRIDE_READ = UTF8_BLOCK + 2;

// Sixteen bytes at a time at fixed steps, while the input holds the two
// bytes after the step too: the classes of each block do not depend on
// where the characters before it ended (continuation bytes a character of
// the block before expects carry over as two bits), so no block waits for
// the one before it.  A character that starts in the block is converted
// whole (its bytes past the block come from the loads at +1 and +2).  The
// run stops at a block whose classes break anywhere in its sixteen bytes
// or its characters' last bytes, and at a character whose word is 0 that
// the closer look does not take; convert_utf8_block goes on from there.
// Returns false only where such a character stopped it.
[[gnu::always_inline]] inline bool convert_utf8_strides(cursor &c, bool nul_stops, const uint16_t *words,
                                                        const composition_values &comp)
{
    unsigned carry = 0; // continuation bytes at the block's bytes 0 and 1 that the block before expects
    while (c.in_left() >= UTF8_STRIDE_READ && c.out_left() >= UTF8_BLOCK_ROOM) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.in));
        const unsigned high = mask_of(b);
        if (high == 0 && carry == 0 && !nul_stops) { // a step that does not wait for the classes
            _mm_storeu_si128(reinterpret_cast<__m128i *>(c.out), b);
            c.in += UTF8_BLOCK;
            c.out += UTF8_BLOCK;
            continue;
        }
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.in + 1));
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.in + 2));
        utf8_classes k;
        k.ascii = ~high & UTF8_BLOCK_MASK;
        k.cont = mask_of(_mm_cmplt_epi8(b, signed_bytes(CONTINUATION_MAX + 1)));
        k.lead2 = mask_of(bytes_between(b, TWO_BYTE_LEAD_MIN, TWO_BYTE_LEAD_MAX));
        k.lead3 = mask_of(bytes_between(b, THREE_BYTE_LEAD_MIN, THREE_BYTE_LEAD_MAX));
        const __m128i overlong = _mm_and_si128(_mm_cmpeq_epi8(b, signed_bytes(OVERLONG_LEAD)),
                                               _mm_cmplt_epi8(next, signed_bytes(OVERLONG_SECOND_MIN)));
        const __m128i surrogate = _mm_and_si128(_mm_cmpeq_epi8(b, signed_bytes(SURROGATE_LEAD)),
                                                _mm_cmpgt_epi8(next, signed_bytes(SURROGATE_SECOND_MAX)));
        k.bad = mask_of(_mm_or_si128(overlong, surrogate));
        // Continuation bytes 16 and 17 (bits 14 and 15 of the block at +2).
        const unsigned cont_after =
            (mask_of(_mm_cmplt_epi8(after, signed_bytes(CONTINUATION_MAX + 1))) >> (UTF8_BLOCK - 2)) << UTF8_BLOCK;
        const unsigned expected = (k.lead2 << 1) | (k.lead3 << 1) | (k.lead3 << 2) | carry;
        const unsigned broken = (~(k.ascii | k.lead2 | k.lead3 | k.cont) & UTF8_BLOCK_MASK) |
                                ((k.cont ^ expected) & UTF8_BLOCK_MASK) | k.bad | (expected & ~cont_after & ~UTF8_BLOCK_MASK);
        if (broken != 0)
            break; // the careful block takes it from here

        unsigned ascii_run = k.ascii;
        if (nul_stops)
            ascii_run &= ~mask_of(_mm_cmpeq_epi8(b, _mm_setzero_si128()));
        const auto run = static_cast<unsigned>(__builtin_ctz(~ascii_run)); // 0 after a carry
        // A long trailing ASCII run is left to the next block, which then
        // starts with it and stores it at once (HTML: ASCII after every
        // stretch of text); the steps stay fixed elsewhere.
        const auto trailing = static_cast<unsigned>(__builtin_clz(~ascii_run << UTF8_BLOCK | 1u << (UTF8_BLOCK - 1)));
        const unsigned size =
            trailing >= UTF8_TRAILING_RUN && trailing < UTF8_BLOCK ? UTF8_BLOCK - trailing : UTF8_BLOCK;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c.out), b);
        unsigned char *out = c.out + run;
        unsigned todo = (k.ascii | k.lead2 | k.lead3) & ~((1u << run) - 1) & ((1u << size) - 1);
        alignas(16) uint16_t values[UTF8_BLOCK];
        utf8_values(b, next, after, values);
        while (todo != 0) {
            const auto at = static_cast<unsigned>(__builtin_ctz(todo));
            const uint32_t v = values[at];
            uint32_t w = words[v];
            if (w == 0 && (w = word_after_all(v, nul_stops, comp)) == 0) {
                c.in += at;
                c.out = out;
                return false;
            }
            store_word(out, w);
            out += word_bytes(v);
            todo &= todo - 1;
        }
        c.in += size;
        c.out = out;
        carry = size == UTF8_BLOCK ? expected >> UTF8_BLOCK : 0;
    }
    // Past the last bytes of a character the block before took whole
    // (checked to be its continuation bytes), to the next one's start.
    constexpr unsigned TWO_CARRIED = 3;
    c.in += carry == TWO_CARRIED ? 2 : carry;
    return true;
}

#if BIG5HK2008_WAY_BACK_AVX2
// The closer look for the AVX2 strides, which see the composition only as
// a context.
uint32_t word_after_all_of(uint32_t v, bool nul_stops, const void *context)
{
    return word_after_all(v, nul_stops, *static_cast<const composition_values *>(context));
}
#endif

// Blocks while they take something (first the AVX2 strides where the
// descriptor has them, then the SSE2 strides, then one careful block),
// else one character through the plain readers; the last of the room
// through the plain rounds.  Where NUL ends the string, the plain rounds
// alone: they read one byte at a time and nothing past the NUL.
template <bool avx2> void convert_utf8_blocks(cursor &c, nul_rule nul, const composition_values &comp)
{
    if (nul != nul_rule::ends_string) {
        const bool nul_stops = nul == nul_rule::stops;
        const uint16_t *words = big5hk2008_way_back_words();
        // The blocks work on a copy that nothing else can reach, so that
        // their byte stores need not reload the pointers.
        cursor k = c;
        while (k.out_left() >= UTF8_BLOCK_ROOM && k.in_left() != 0) {
            bool go = true;
#if BIG5HK2008_WAY_BACK_AVX2
            if constexpr (avx2) {
                big5hk2008_way_back_utf8_run r{k.in, k.in_end, k.out, k.out_end};
                go = big5hk2008_way_back_utf8_avx2(r, nul_stops, words, word_after_all_of, &comp);
                k.in = r.in;
                k.out = r.out;
            }
#endif
            if (go && convert_utf8_strides(k, nul_stops, words, comp) && k.out_left() >= UTF8_BLOCK_ROOM &&
                k.in_left() != 0 && convert_utf8_block(k, nul_stops, words, comp) &&
                (k.in_left() == 0 || k.in[0] < FOUR_BYTE_LEAD_MIN))
                continue; // (a four-byte form goes straight to the plain reader below)
            if (k.out_left() < UTF8_BLOCK_ROOM || k.in_left() == 0)
                break;
            c = k;
            if (!convert_utf8_one(c, nul_stops, comp))
                return;
            k = c;
        }
        c = k;
    }
    convert_utf8(c, nul, comp);
}

#endif

// ---- 16-bit units (UCS-2BE, UTF-16BE, UTF-16LE) ----------------------------------

using utf16_form::UNIT_BYTES;
using unit_order = utf16_form::byte_order;
using utf16_form::load_unit;
constexpr std::size_t PAIR_UNITS_BYTES = utf16_form::PAIR_BYTES;
using utf16_form::HIGH_SURROGATE_MAX;
using utf16_form::HIGH_SURROGATE_MIN;
using utf16_form::LOW_SURROGATE_MAX;
using utf16_form::LOW_SURROGATE_MIN;
using utf16_form::SUPPLEMENTARY_MIN;
using utf16_form::SURROGATE_PAYLOAD_BITS;

// A UTF-16 surrogate pair of plane 2 with a code at c.in, whose first unit
// is high: converted, or false (any other unit, a lone or cut surrogate
// is the step's).
template <unit_order order>
[[gnu::noinline]] bool convert_surrogate_pair(cursor &c, uint32_t high, const composition_values &comp)
{
    if (!utf16_form::is_high_surrogate(high) || c.in_left() < PAIR_UNITS_BYTES || c.out_left() < BIG5HK2008_PAIR_BYTES)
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
        if (!ucs2_form::has_form(v) || c.out_left() < BIG5HK2008_PAIR_BYTES) // illegal in UCS-2, no Big5 form in UTF-16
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

#if BIG5HK2008_WAY_BACK_BLOCKS

// `units` units through the word table, with room for two bytes each; false
// where the step (or the surrogate pair's loop) has work to do.  A NUL unit
// that stops is the last one read.
template <unit_order order>
[[gnu::always_inline]] inline bool convert_unit_words(cursor &c, std::size_t units, bool nul_stops, const uint16_t *words,
                               const composition_values &comp)
{
    const unsigned char *in = c.in;
    unsigned char *out = c.out;
    for (const unsigned char *end = in + units * UNIT_BYTES; in != end; in += UNIT_BYTES) {
        const uint32_t v = load_unit<order>(in);
        uint32_t w = words[v];
        if (w == 0 && (w = word_after_all(v, nul_stops, comp)) == 0) {
            c.in = in;
            c.out = out;
            return false;
        }
        store_word(out, w);
        out += word_bytes(v);
    }
    c.in = in;
    c.out = out;
    return true;
}

// Eight units per block, with room for sixteen bytes: the block's leading
// ASCII in one store (all eight: the next block), its other units through
// the word table.  Then what is left of the input while the room holds two
// bytes a unit; the last of the room through the plain loop.  Where NUL
// ends the string no block is loaded (a NUL unit must be the last read).
template <unit_order order> void convert_unit_blocks(cursor &c, nul_rule nul, const composition_values &comp)
{
    const bool nul_stops = nul != nul_rule::character;
    const uint16_t *words = big5hk2008_way_back_words();
    constexpr uint16_t NOT_ASCII = order == unit_order::big ? 0x80FF : 0xFF80;
    constexpr std::size_t BLOCK_BYTES = BLOCK_UNITS * UNIT_BYTES;
    if (nul != nul_rule::ends_string) {
        // The blocks work on a copy that nothing else can reach, so that
        // their byte stores need not reload the pointers.
        cursor k = c;
        bool more = true;
        while (more && k.in_left() >= BLOCK_BYTES && k.out_left() >= BLOCK_BYTES) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(k.in));
            const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(NOT_ASCII)));
            __m128i ascii_lanes = _mm_cmpeq_epi16(high, _mm_setzero_si128());
            if (nul_stops)
                ascii_lanes = _mm_andnot_si128(_mm_cmpeq_epi16(v, _mm_setzero_si128()), ascii_lanes);
            const auto ascii = static_cast<unsigned>(_mm_movemask_epi8(ascii_lanes));
            const __m128i low = order == unit_order::big ? _mm_srli_epi16(v, 8) : v;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(k.out), _mm_packus_epi16(low, low));
            constexpr unsigned ALL_ASCII = 0xFFFF;
            if (ascii == ALL_ASCII) { // a step that does not wait for the count: runs of ASCII go ahead
                k.in += BLOCK_BYTES;
                k.out += BLOCK_UNITS;
                continue;
            }
            const std::size_t run = static_cast<unsigned>(__builtin_ctz(~ascii)) / UNIT_BYTES;
            k.in += run * UNIT_BYTES;
            k.out += run;
            if (run != BLOCK_UNITS)
                more = convert_unit_words<order>(k, BLOCK_UNITS - run, nul_stops, words, comp);
        }
        c = k;
        if (!more)
            return;
    }
    const std::size_t units = std::min(c.in_left() / UNIT_BYTES, c.out_left() / BIG5HK2008_PAIR_BYTES);
    if (convert_unit_words<order>(c, units, nul_stops, words, comp))
        convert_units<order>(c, nul, comp);
}

template <unit_order order> void convert_utf16_blocks(cursor &c, nul_rule nul, const composition_values &comp)
{
    for (;;) {
        convert_unit_blocks<order>(c, nul, comp);
        if (c.in_left() < PAIR_UNITS_BYTES || !convert_surrogate_pair<order>(c, load_unit<order>(c.in), comp))
            return;
    }
}

#endif

// ---- When the bulk converter runs ------------------------------------------------

// A UCS-2 source's byte order is decided by the first character read, as
// the step's reader decides it; the converter does the same once it has
// taken one, so that the first character need not go through the step.
void decide_byte_order(void *udata)
{
    auto *ud = static_cast<unicode_udata *>(udata);
    if (ud != nullptr && (ud->bits & UCS2_ENDIAN_DECIDED) == 0)
        assign_endianness(ud);
}

// The states a bulk converter may touch, each term naming what it allows
// and zero exactly when that holds; anything else leaves the work to the
// steps.  The terms are joined with OR so that the test is one compare.
inline uintptr_t word(const void *p) { return reinterpret_cast<uintptr_t>(p); }
inline uintptr_t word(int v) { return static_cast<unsigned>(v); }

bool applies(const generic_state *st, const encoding_desc *source)
{
    const uintptr_t outside =
        (word(st->from_enc) ^ word(source)) | (word(st->to_enc) ^ word(&big5hk2008_target_desc)) // this pair
        | (st->flags & ~GENERIC_BULK_FLAGS)                                     // only bits it is exact under
        | (st->comp_mode != 0 ? word(st->comp_table) : 0)                       // composition only on input
        | word(!generic_state_holds_nothing(st));                               // nothing held, bytes through the pivot
    return outside == 0;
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

// The block loops (where SSE2 is there), each pair's bulk converter where
// the choice above takes them.
#if BIG5HK2008_WAY_BACK_BLOCKS
void utf8_big5hk2008_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                            std::size_t *outbytesleft)
{
    run(st, &utf8_desc, convert_utf8_blocks<false>, inbuf, inbytesleft, outbuf, outbytesleft);
}

#if BIG5HK2008_WAY_BACK_AVX2
void utf8_big5hk2008_blocks_avx2(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                                 std::size_t *outbytesleft)
{
    run(st, &utf8_desc, convert_utf8_blocks<true>, inbuf, inbytesleft, outbuf, outbytesleft);
}
#endif

void ucs2be_big5hk2008_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                              std::size_t *outbytesleft)
{
    run(st, &ucs2be_desc, convert_unit_blocks<unit_order::big>, inbuf, inbytesleft, outbuf, outbytesleft);
}

void utf16be_big5hk2008_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                               std::size_t *outbytesleft)
{
    run(st, &utf16be_desc, convert_utf16_blocks<unit_order::big>, inbuf, inbytesleft, outbuf, outbytesleft);
}

void utf16le_big5hk2008_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                               std::size_t *outbytesleft)
{
    run(st, &utf16le_desc, convert_utf16_blocks<unit_order::little>, inbuf, inbytesleft, outbuf, outbytesleft);
}
#endif


} // namespace

void utf8_big5hk2008_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                  char **outbuf, std::size_t *outbytesleft)
{
    run(st, &utf8_desc, convert_utf8, inbuf, inbytesleft, outbuf, outbytesleft);
}

void ucs2be_big5hk2008_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft)
{
    run(st, &ucs2be_desc, convert_units<unit_order::big>, inbuf, inbytesleft, outbuf, outbytesleft);
}

void utf16be_big5hk2008_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft)
{
    run(st, &utf16be_desc, convert_utf16<unit_order::big>, inbuf, inbytesleft, outbuf, outbytesleft);
}

void utf16le_big5hk2008_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft)
{
    run(st, &utf16le_desc, convert_utf16<unit_order::little>, inbuf, inbytesleft, outbuf, outbytesleft);
}

#if BIG5HK2008_WAY_BACK_BLOCKS
// UTF-8's AVX2 strides where the processor has them (a copy that forces
// them runs the SSE2 strides on a processor without).
generic_bulk_fn utf8_big5hk2008_bulk()
{
#if BIG5HK2008_WAY_BACK_AVX2
    return big5hk2008_way_back_avx2_available() ? utf8_big5hk2008_blocks_avx2 : utf8_big5hk2008_blocks;
#else
    return utf8_big5hk2008_blocks;
#endif
}
generic_bulk_fn ucs2be_big5hk2008_bulk() { return ucs2be_big5hk2008_blocks; }
generic_bulk_fn utf16be_big5hk2008_bulk() { return utf16be_big5hk2008_blocks; }
generic_bulk_fn utf16le_big5hk2008_bulk() { return utf16le_big5hk2008_blocks; }
#else
generic_bulk_fn utf8_big5hk2008_bulk() { return utf8_big5hk2008_bulk_convert; }
generic_bulk_fn ucs2be_big5hk2008_bulk() { return ucs2be_big5hk2008_bulk_convert; }
generic_bulk_fn utf16be_big5hk2008_bulk() { return utf16be_big5hk2008_bulk_convert; }
generic_bulk_fn utf16le_big5hk2008_bulk() { return utf16le_big5hk2008_bulk_convert; }
#endif
