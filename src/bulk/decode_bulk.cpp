// Bulk conversion of the pairs that read BIG5-HKSCS2008, for the common
// case: runs of ASCII widened many bytes at a time and two-byte characters
// converted through the direct index, with no per-character calls through
// the descriptors.  One ASCII kernel (bulk/ascii_kernel.h, shared with
// the pairs that write Big5) and one two-byte loop serve every pair; what
// differs is the target's writer (UCS-2BE and UTF-16 write a unit, UTF-16
// a surrogate pair beyond U+FFFF, UTF-8 one to four bytes, its two-byte
// characters from a table of their UTF-8 bytes).
//
// It converts only what the per-character step would convert the same way:
// ASCII (NUL too, except in a whole-string call), two-byte codes whose value
// has a form in the target, and, for UCS-2BE where the flags ask for no
// non-identical policy, characters beyond U+FFFF as "?" (counted as the
// step counts them).  At the first byte that needs anything else (illegal
// or unmapped input, a composed character, a value it leaves to the step,
// an incomplete tail, output too small for the next character) it returns
// and the engine's step takes over; a stream call whose input ends inside a
// character it ends itself, with EINVAL, as that step would.  It writes
// nothing outside the room offered (what lies past the new output pointer
// is not part of the result), and where NUL ends the string it reads
// nothing past that NUL.  For the pairs that write a unit per character
// (UCS-2BE, UTF-16BE, UTF-16LE), text that switches often between ASCII
// and two-byte characters goes through the two-pass decoder
// (decode_two_pass.cpp, AVX2) or, on processors without it, the block
// decoder (block_decoder.cpp); for UTF-8, where the processor has AVX2,
// text of short runs goes through its own (decode_utf8_blocks.cpp).

#include "bulk/decode_bulk.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bulk/ascii_kernel.h"
#include "bulk/bulk_gate.h"
#include "bulk/block_decoder.h"
#include "bulk/decode_two_pass.h"
#include "bulk/decode_utf8_blocks.h"
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_index.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/ucs_common.h"

namespace {

constexpr std::size_t BIG5HK2008_PAIR_BYTES = 2;
constexpr std::size_t UNIT_BYTES = 2;

using icv_bulk::ASCII_END;
using icv_bulk::cursor;
using icv_bulk::nul_rule;
using icv_bulk::widen_ascii;
using icv_bulk::bulk_may_run;
using icv_bulk::decide_byte_order;

// Two big-endian bytes (a table unit, a lead and trail byte), as loaded
// into a native 16-bit word, as a value.
uint32_t unit_value(uint16_t raw)
{
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap16(raw);
    else
        return raw;
}

void store_be(unsigned char *p, uint32_t unit)
{
    p[0] = static_cast<unsigned char>(unit >> 8);
    p[1] = static_cast<unsigned char>(unit);
}

void store_le(unsigned char *p, uint32_t unit)
{
    p[0] = static_cast<unsigned char>(unit);
    p[1] = static_cast<unsigned char>(unit >> 8);
}

#if defined(__SSE2__)
// Sixteen ASCII bytes widened to 16-bit units in either byte order.
template <bool little_endian> void store_widened(unsigned char *out, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = little_endian ? _mm_unpacklo_epi8(v, zero) : _mm_unpacklo_epi8(zero, v);
    const __m128i second = little_endian ? _mm_unpackhi_epi8(v, zero) : _mm_unpackhi_epi8(zero, v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), first);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + sizeof v), second);
}
#endif

// ---- Writers -------------------------------------------------------------------
//
// Each target's writer says how many bytes an ASCII byte and a two-byte
// character take at most, widens one ASCII byte and (with SSE2) sixteen,
// writes a plain BMP unit, and writes a character beyond U+FFFF from its
// value (UCS-2BE's "?", UTF-8's four bytes) or, for UTF-16, its surrogate
// pair from big5hk2008_utf16_pairs.

using utf16_form::SUPPLEMENTARY_MIN;

struct ucs2be_writer {
    static constexpr const encoding_desc *desc = &ucs2be_desc;
    static constexpr bool UNITS_LITTLE_ENDIAN = false; // for the block decoder
    static constexpr big5hk2008_unit_form UNIT_FORM = big5hk2008_unit_form::ucs2be; // for the two passes
    static constexpr bool SURROGATE_PAIRS = false;     // UTF-16's, from big5hk2008_utf16_pairs
    static constexpr std::size_t ASCII_BYTES = UNIT_BYTES;
    static constexpr std::size_t PAIR_MAX = UNIT_BYTES;
    static constexpr std::size_t BEYOND_BMP_BYTES = UNIT_BYTES; // "?"
    static void ascii(unsigned char *out, unsigned char b) { store_be(out, b); }
    static std::size_t bmp(unsigned char *out, uint16_t raw)
    {
        std::memcpy(out, &raw, sizeof raw);
        return UNIT_BYTES;
    }
    static void beyond_bmp(unsigned char *out, uint32_t) { store_be(out, QUESTION_MARK); }
#if defined(__SSE2__)
    static void ascii_block(unsigned char *out, __m128i v) { store_widened<false>(out, v); }
#endif
};

// UCS-2BE's writer, but with a surrogate pair beyond U+FFFF.
struct utf16be_writer : ucs2be_writer {
    static constexpr const encoding_desc *desc = &utf16be_desc;
    static constexpr big5hk2008_unit_form UNIT_FORM = big5hk2008_unit_form::utf16be;
    static constexpr bool SURROGATE_PAIRS = true;
    static constexpr std::size_t BEYOND_BMP_BYTES = 2 * UNIT_BYTES;
    static void pair(unsigned char *out, const uint16_t (&units)[2])
    {
        store_be(out, units[0]);
        store_be(out + UNIT_BYTES, units[1]);
    }
};

struct utf16le_writer {
    static constexpr const encoding_desc *desc = &utf16le_desc;
    static constexpr bool UNITS_LITTLE_ENDIAN = true;
    static constexpr big5hk2008_unit_form UNIT_FORM = big5hk2008_unit_form::utf16le;
    static constexpr bool SURROGATE_PAIRS = true;
    static constexpr std::size_t ASCII_BYTES = UNIT_BYTES;
    static constexpr std::size_t PAIR_MAX = UNIT_BYTES;
    static constexpr std::size_t BEYOND_BMP_BYTES = 2 * UNIT_BYTES;
    static void ascii(unsigned char *out, unsigned char b) { store_le(out, b); }
    static std::size_t bmp(unsigned char *out, uint16_t raw)
    {
        store_le(out, unit_value(raw));
        return UNIT_BYTES;
    }
    static void pair(unsigned char *out, const uint16_t (&units)[2])
    {
        store_le(out, units[0]);
        store_le(out + UNIT_BYTES, units[1]);
    }
#if defined(__SSE2__)
    static void ascii_block(unsigned char *out, __m128i v) { store_widened<true>(out, v); }
#endif
};

// UTF-8 takes its two-byte characters from a table of their encoded bytes
// instead (convert_utf8_run below).
struct utf8_writer {
    static constexpr const encoding_desc *desc = &utf8_desc;
    static constexpr bool UNITS_LITTLE_ENDIAN = false; // no block decoder: not a unit per character
    static constexpr bool SURROGATE_PAIRS = false;
    static constexpr std::size_t ASCII_BYTES = 1;
    static constexpr std::size_t BEYOND_BMP_BYTES = 4;
    static constexpr bool PRE_ENCODED = true;
    static void ascii(unsigned char *out, unsigned char b) { out[0] = b; }
    static void beyond_bmp(unsigned char *out, uint32_t v) { utf8_form::encode(out, v, BEYOND_BMP_BYTES); }
#if defined(__SSE2__)
    static void ascii_block(unsigned char *out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v); }
#endif
};

// ---- When it runs --------------------------------------------------------------

// The states this converter may take (icv_bulk::bulk_may_run): this pair,
// composition only on output.
template <class W> bool applies(const generic_state *st) { return bulk_may_run(st, &big5hk2008_desc, W::desc, 1); }

// Flag bits under which a character beyond U+FFFF becomes "?" in the
// UCS-2BE step (no non-identical policy, no transliteration): only then is
// it the bulk converter's too.
constexpr uint32_t BEYOND_BMP_SUBST_FLAGS = CV_SKIP_NUL | CV_SUBST_INVALID | CV_DROP_ILLEGAL | CV_HEX_ILLEGAL;

bool ucs2_substitutes_beyond_bmp(const generic_state *st)
{
    return (st->flags & ~BEYOND_BMP_SUBST_FLAGS) == 0 && st->translit_fn == nullptr;
}

// ---- Two-byte characters -------------------------------------------------------

// Two-byte characters with a plain BMP value, while they fit.  The table
// holds each code's big-endian unit, or two zero bytes for every pair that
// is not such a character.  Where NUL ends the string, a NUL lead stops
// the run before the byte after it is read.
template <class W, bool ends_string> void convert_two_byte_run(cursor &c)
{
    const std::size_t n = std::min(c.in_left() / BIG5HK2008_PAIR_BYTES, c.out_left() / W::PAIR_MAX);
    const unsigned char *in = c.in;
    unsigned char *out = c.out;
    std::size_t i = 0;
    if constexpr (!ends_string && W::PAIR_MAX == UNIT_BYTES) {
        // Every character one unit: the code read in one load, and one
        // index for input and output.
        static_assert(BIG5HK2008_PAIR_BYTES == UNIT_BYTES);
        const std::size_t end = BIG5HK2008_PAIR_BYTES * n;
        std::size_t at = 0;
        for (; at < end; at += BIG5HK2008_PAIR_BYTES) {
            uint16_t code; // lead byte first, as in the table's index
            std::memcpy(&code, in + at, sizeof code);
            uint16_t raw;
            std::memcpy(&raw, big5hk2008_bmp_direct_index.big_endian_unit[unit_value(code)], sizeof raw);
            if (raw == 0)
                break;
            W::bmp(out + at, raw);
        }
        c.in += at;
        c.out = out + at;
        return;
    }
    for (; i < n; ++i) {
        const unsigned lead = in[BIG5HK2008_PAIR_BYTES * i];
        if (ends_string && lead == 0)
            break;
        const unsigned code = lead << 8 | in[BIG5HK2008_PAIR_BYTES * i + 1];
        uint16_t raw;
        std::memcpy(&raw, big5hk2008_bmp_direct_index.big_endian_unit[code], sizeof raw);
        if (raw == 0)
            break;
        out += W::bmp(out, raw);
    }
    c.in += BIG5HK2008_PAIR_BYTES * i;
    c.out = out;
}

// ---- Two-byte characters, for UTF-8 -----------------------------------------------

// Each entry of the pre-encoded table holds up to three bytes and their
// number, and is stored whole: four bytes, of which only the character's
// count as written.
constexpr std::size_t UTF8_ENTRY_BYTES = BIG5HK2008_UTF8_ENTRY_BYTES;
constexpr std::size_t UTF8_BMP_MAX = BIG5HK2008_UTF8_LENGTH_AT;

unsigned utf8_entry_length(uint32_t entry)
{
    constexpr unsigned LENGTH_SHIFT = 8 * BIG5HK2008_UTF8_LENGTH_AT;
    constexpr uint32_t LENGTH_MASK = 0xFF;
    if constexpr (std::endian::native == std::endian::little)
        return entry >> LENGTH_SHIFT;
    else
        return entry & LENGTH_MASK;
}

// How many pairs surely fit: the input holds them, and each one's whole
// entry fits in the room though the output advances by up to three bytes
// a character.
std::size_t utf8_pairs_that_fit(const cursor &c)
{
    if (c.out_left() < UTF8_ENTRY_BYTES)
        return 0;
    return std::min(c.in_left() / BIG5HK2008_PAIR_BYTES, (c.out_left() - (UTF8_ENTRY_BYTES - UTF8_BMP_MAX)) / UTF8_BMP_MAX);
}

// Up to n two-byte characters with a plain BMP value, one table load and
// one four-byte store each.  An ASCII byte stops the round before the byte
// after it is read (so a NUL that ends the string is never read past);
// every pair that is not such a character has an entry of length 0.
// Returns whether all n were taken.
bool convert_utf8_round(cursor &c, std::size_t n)
{
    const unsigned char *in = c.in;
    const unsigned char *const round_end = in + BIG5HK2008_PAIR_BYTES * n;
    unsigned char *out = c.out;
    const auto keep = [&](bool whole) {
        c.in = in;
        c.out = out;
        return whole;
    };
    for (; in != round_end; in += BIG5HK2008_PAIR_BYTES) {
        const unsigned lead = in[0];
        if (lead < ASCII_END)
            return keep(false);
        const unsigned code = lead << 8 | in[1];
        uint32_t entry;
        std::memcpy(&entry, big5hk2008_utf8_units.entry[code], sizeof entry);
        const unsigned length = utf8_entry_length(entry);
        if (length == 0)
            return keep(false);
        std::memcpy(out, &entry, sizeof entry);
        out += length;
    }
    return keep(true);
}

// Rounds of as many characters as surely fit, while they fit: the next
// round sees the room that one- and two-byte forms left.
void convert_utf8_run(cursor &c)
{
    for (std::size_t n; (n = utf8_pairs_that_fit(c)) != 0;)
        if (!convert_utf8_round(c, n))
            return;
}

template <class W> void convert_two_byte(cursor &c, nul_rule nul)
{
    if constexpr (requires { W::PRE_ENCODED; })
        convert_utf8_run(c);
    else if (nul == nul_rule::ends_string)
        convert_two_byte_run<W, true>(c);
    else
        convert_two_byte_run<W, false>(c);
}

// The surrogate pair of the character beyond U+FFFF at the cursor (native
// units), or two zero units where there is none (ASCII, any other code, a
// cut pair).
struct pair_units {
    uint16_t unit[2];
};

pair_units beyond_bmp_pair(const cursor &c)
{
    pair_units p{};
    // A lead of 0x80 or more is no NUL, so its trail may be read.
    if (c.in_left() < BIG5HK2008_PAIR_BYTES || c.in[0] < ASCII_END)
        return p;
    const unsigned code = static_cast<unsigned>(c.in[0]) << 8 | c.in[1];
    std::memcpy(p.unit, big5hk2008_utf16_pairs.pair[code - BIG5HK2008_PAIRS_CODE_MIN], sizeof p.unit);
    return p;
}

uint32_t pair_value(const pair_units &p)
{
    return utf16_form::combine(p.unit[0], p.unit[1]);
}

// A character beyond U+FFFF where the two-byte loop stopped: the writer's
// form (for UCS-2BE "?", counted by its source bytes as the step counts
// it).
template <class W> bool convert_beyond_bmp(cursor &c, std::size_t *non_identical)
{
    if (c.out_left() < W::BEYOND_BMP_BYTES)
        return false;
    const pair_units p = beyond_bmp_pair(c);
    if (p.unit[0] == 0)
        return false;
    if constexpr (W::SURROGATE_PAIRS) {
        W::pair(c.out, p.unit); // UTF-16: the pair as it is
    } else {
        W::beyond_bmp(c.out, pair_value(p));
        if (non_identical != nullptr)
            *non_identical += BIG5HK2008_PAIR_BYTES;
    }
    c.in += BIG5HK2008_PAIR_BYTES;
    c.out += W::BEYOND_BMP_BYTES;
    return true;
}

// ---- Block decoder gate (UCS-2BE, UTF-16) -------------------------------------

// The block decoder wins where characters switch often between ASCII and
// two-byte (its cost per character hardly depends on the shape); on text
// in long runs the plain loops spend fewer instructions per character.
// The loops score their own rounds (an ASCII run and a two-byte run): one
// up for a round shorter than SHORT_ROUND bytes, half the score gone for
// a longer one, so that text whose rounds are mostly short gets there
// even with a long round now and then; at SHORT_ROUNDS_BEFORE_BLOCKS (12:
// at 8 the Chinese between HTML tags tried it often enough to cost HTML
// 5% to 9%) the decoder takes over, and it hands back at the first window whose shape
// favours the loops (block_decoder.cpp).  One register and a conditional
// move a round: a fuller count (rounds and bytes over budgets) cost HTML
// a tenth of its speed.  A character beyond U+FFFF that the loops write
// as "?" costs them a round of its own, and the decoder writes it inside
// its windows: after one, the decoder is tried at once and keeps every
// window until a stretch without such characters.
constexpr unsigned SHORT_ROUNDS_BEFORE_BLOCKS = 12;
constexpr std::ptrdiff_t SHORT_ROUND = 36;

void decode_blocks(cursor &c, bool little_endian, bool substitute, bool beyond_bmp_text, std::size_t &non_identical)
{
    block_span s{c.in, c.in_end, c.out, c.out_end, little_endian, substitute, beyond_bmp_text, 0};
    big5hk2008_decode_blocks(s);
    c.in = s.in;
    c.out = s.out;
    non_identical += s.non_identical;
}

// ---- Two-pass decoder choice (UCS-2BE, UTF-16; AVX2) ---------------------------

// The two passes cost about the same per character whatever the shape; the
// loops cost a round (an ASCII run and a two-byte run) plus a little per
// two-byte character and less per ASCII byte (sixteen at a time), so they
// win where rounds are long (HTML, long ASCII, long runs of ideographs) and
// lose where the text switches often.  No gate of a fixed pattern: both
// paths count the rounds the loops would make (the loops over budgets of
// LOOP_BUDGET bytes, the two passes per chunk) and the bytes they cover,
// an ASCII byte weighing four (two_pass_density); the loops hand over
// where a round comes every 80 weighted bytes or more often, the two
// passes hand back where it comes less often than every 120, the gap
// keeping text near the bound on one path.  A call too short for a budget
// decides from what it saw (SAMPLE_BYTES at least), and the descriptor
// keeps the choice for its next call: the converter of the other mode
// replaces itself in fast_convert.  Measured on the shapes benchmark's grid
// and real text (bench/HISTORY.md).
constexpr std::ptrdiff_t LOOP_BUDGET = 4096;
constexpr std::ptrdiff_t SAMPLE_BYTES = 48;
constexpr std::ptrdiff_t TWO_PASS_STRETCH = 128;
constexpr two_pass_density ENTER = {80, 4};
constexpr two_pass_density LEAVE = {120, ENTER.ascii_weight};

bool rounds_are_dense(std::ptrdiff_t bytes, std::ptrdiff_t rounds, std::ptrdiff_t ascii)
{
    return big5hk2008_rounds_are_dense(static_cast<std::size_t>(rounds), static_cast<std::size_t>(ascii),
                                       static_cast<std::size_t>(bytes - ascii), ENTER);
}

// ---- The end of a call ----------------------------------------------------------

// The input ends with a lead byte whose trail byte is still to come, and
// there is room for output: the step would end a stream call there with
// EINVAL, consuming nothing (with no room the call ends with E2BIG first).
bool ends_inside_character(const cursor &c)
{
    return c.in_left() == 1 && c.out_left() != 0 && is_big5hk2008_lead_byte(c.in[0]);
}

// ---- The converter -------------------------------------------------------------

struct bulk_options {
    bool beyond_bmp_counted;        // the writer's form beyond U+FFFF is non-identical ("?")
    bool blocks;                    // the block decoder may run
    bool two_pass = false;          // the two-pass decoder may run (instead of the block decoder)
    bool starts_two_pass = false;   // the descriptor chose it in an earlier call
};

template <class W, bulk_options opt> struct two_pass_modes;

// The options of a pair's converters with the two passes, whichever mode
// they start in: one pair of modes for both.
constexpr bulk_options either_mode(bulk_options o)
{
    o.starts_two_pass = false;
    return o;
}

// Where the two passes leave the loops a call of the two passes' mode:
// they took its first stretch, and whether the next call starts in them.
struct after_two_pass {
    bool taken = false;
    bool keep = false;
};

// What the two passes' stop says of the next call: at the end of the input
// or room the next call starts in the two passes, as it does after a
// character of the step's that they met after a stretch (where such
// characters come every few characters the loops serve better); else the
// loops take a budget at least.
bool keep_two_pass_after(two_pass_stop stop, std::ptrdiff_t taken)
{
    return stop == two_pass_stop::end || (stop == two_pass_stop::step && taken >= TWO_PASS_STRETCH);
}

// The end of a call: the input ending inside a character ended here, as
// the step would end it, the byte order decided by the first character
// written, the caller's arguments from the cursor alone (so that the
// loops need not keep where they began).
void finish_call(generic_state *st, const cursor &c, bool ends_stream_call, const unsigned char *out,
                 const char **inbuf, std::size_t *inbytesleft, char **outbuf, std::size_t *outbytesleft)
{
    // Short calls end inside a character often: ended here, they skip the
    // step's generic read.
    if (ends_stream_call && ends_inside_character(c))
        st->_errno = EINVAL;
    if (c.out != out)
        decide_byte_order(st->to_enc_udata);
    *inbuf = reinterpret_cast<const char *>(c.in);
    *inbytesleft = c.in_left();
    *outbuf = reinterpret_cast<char *>(c.out);
    *outbytesleft = c.out_left();
}

// The converter from the cursor c on (out: where the call's output began),
// its state applied.  One function with every piece inlined: the compiler
// keeps the pieces that several converters share out of line, and then the
// cursor lives in memory and every round of every call pays the calls,
// which short calls (64 bytes, a few rounds each) feel most.  The ASCII
// kernel is inlined only here, not in the way back, where it costs more
// than it saves.
template <class W, bulk_options opt>
[[gnu::flatten]] inline void convert_bulk_at(generic_state *st, cursor c, const unsigned char *const out,
                                             const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                                             std::size_t *outbytesleft, after_two_pass first)
{
    nul_rule nul = nul_rule::character;
    if (st->via_iconvstr != 0)
        nul = (st->flags & CV_SKIP_NUL) != 0 ? nul_rule::stops : nul_rule::ends_string;
    // Characters beyond U+FFFF: written where the target has their form,
    // as "?" where it has none and the step would write "?", else the step's.
    const bool beyond_bmp = !opt.beyond_bmp_counted || ucs2_substitutes_beyond_bmp(st);
    std::size_t *count = opt.beyond_bmp_counted ? &st->num_non_identical : nullptr;
    // Whole strings are short and may end at a NUL well before the length
    // given: the plain loops serve them.
    const bool blocks = (opt.blocks || opt.two_pass) && nul == nul_rule::character;

    // The decoder writes "?" beyond U+FFFF, or hands such a character back
    // (UTF-16's surrogate pair is the loops').
    const bool substitute = opt.beyond_bmp_counted && beyond_bmp;
    // After the decoder hands back, the score starts again: the loops
    // keep the text for SHORT_ROUNDS_BEFORE_BLOCKS rounds at least.
    unsigned short_rounds = 0;
    bool beyond_bmp_met = false;
    // The two passes: whether they take the next stretch, and the loops'
    // rounds since their budget began.
    bool two_pass_next = opt.starts_two_pass && !first.taken;
    bool keep_two_pass = first.taken ? first.keep : opt.starts_two_pass;
    const unsigned char *budget_start = c.in;
    std::ptrdiff_t rounds = 0;
    std::ptrdiff_t ascii = 0;
    for (;;) {
        if constexpr (opt.two_pass) {
            if (two_pass_next && blocks) {
                const unsigned char *const from = c.in;
                two_pass_span s{c.in, c.in_end, c.out, c.out_end, substitute, 0, two_pass_stop::end};
                big5hk2008_decode_two_pass<W::UNIT_FORM>(s, LEAVE);
                c.in = s.in;
                c.out = s.out;
                st->num_non_identical += s.non_identical;
                // At the end of the input or room the loops finish the call.
                keep_two_pass = keep_two_pass_after(s.stop, c.in - from);
                two_pass_next = false;
                budget_start = c.in;
                rounds = 0;
                ascii = 0;
                // What the two passes leave at the end of the input (a lead
                // byte at most) the loops cannot take: small calls end here.
                if (c.in_left() < BIG5HK2008_PAIR_BYTES)
                    break;
            }
        }
        const unsigned char *round_start = c.in;
        if (opt.blocks && blocks && short_rounds >= SHORT_ROUNDS_BEFORE_BLOCKS) {
            decode_blocks(c, W::UNITS_LITTLE_ENDIAN, substitute, beyond_bmp_met, st->num_non_identical);
            short_rounds = 0;
            beyond_bmp_met = false;
        }
        widen_ascii<W>(c, nul);
        if constexpr (opt.two_pass)
            ascii += c.in - round_start;
        convert_two_byte<W>(c, nul);
        if constexpr (opt.two_pass) {
            ++rounds;
            if (c.in - budget_start >= LOOP_BUDGET) {
                two_pass_next = keep_two_pass = rounds_are_dense(c.in - budget_start, rounds, ascii);
                budget_start = c.in;
                rounds = 0;
                ascii = 0;
            }
        }
        // A round that took nothing stopped at a byte of the step's or at a
        // character beyond U+FFFF: testing for those here, rather than
        // after every two-byte run, keeps the common rounds (ending at
        // ASCII) off the test.
        if (c.in == round_start) {
            if (!(beyond_bmp && convert_beyond_bmp<W>(c, count)))
                break;
            if (substitute) {
                beyond_bmp_met = true;
                short_rounds = SHORT_ROUNDS_BEFORE_BLOCKS;
                continue;
            }
            // UTF-16's surrogate pairs are the loops': the decoder would
            // stop at the next one again.
            short_rounds = 0;
            continue;
        }
        if constexpr (!opt.two_pass) {
            if (opt.blocks)
                short_rounds = c.in - round_start < SHORT_ROUND ? short_rounds + 1 : short_rounds / 2;
        }
    }
    if constexpr (opt.two_pass) {
        if (blocks) {
            // Where the loops' last budget is cut short, what they saw
            // decides: at the end of a small call SAMPLE_BYTES of it, at a
            // character of the step's a stretch the two passes would take
            // (shorter stretches between such characters are the loops').
            if (c.in - budget_start >= (c.in_left() < BIG5HK2008_PAIR_BYTES ? SAMPLE_BYTES : 2 * TWO_PASS_STRETCH))
                keep_two_pass = rounds_are_dense(c.in - budget_start, rounds, ascii);
            if (keep_two_pass != opt.starts_two_pass)
                st->fast_convert = keep_two_pass ? two_pass_modes<W, either_mode(opt)>::two_pass
                                                 : two_pass_modes<W, either_mode(opt)>::loops;
        }
    }
    finish_call(st, c, nul == nul_rule::character, out, inbuf, inbytesleft, outbuf, outbytesleft);
}

template <class W, bulk_options opt>
[[gnu::flatten]] void convert_bulk(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                   char **outbuf, std::size_t *outbytesleft)
{
    if (!applies<W>(st))
        return;
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    convert_bulk_at<W, opt>(st, {in, in + *inbytesleft, out, out + *outbytesleft}, out, inbuf, inbytesleft, outbuf,
                            outbytesleft, {});
}

// The loops after the two passes took a call's first stretch, or for a
// whole string, which the two passes never take (out of line: the call
// that the two passes take whole needs none of the loops' set-up).
// It takes the two passes' span where they left it (in memory already),
// so that the call they take whole builds no cursor in memory for it.
template <class W, bulk_options opt>
[[gnu::noinline, gnu::flatten]] void convert_bulk_after_two_pass(generic_state *st, const two_pass_span &s,
                                                                 const unsigned char *out, const char **inbuf,
                                                                 std::size_t *inbytesleft, char **outbuf,
                                                                 std::size_t *outbytesleft, bool keep)
{
    convert_bulk_at<W, opt>(st, {s.in, s.in_end, s.out, s.out_end}, out, inbuf, inbytesleft, outbuf, outbytesleft,
                            {true, keep});
}

// A call of the two passes' mode (the descriptor chose them): the two
// passes first, set up from the state alone, and the loops' set-up only
// where the call goes on past them.  A small call they take whole (up to a
// lead byte at the end of its input) ends here, as the converter above
// would end it after the same stretch.
template <class W, bulk_options opt>
[[gnu::flatten]] void convert_two_pass_first(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                             char **outbuf, std::size_t *outbytesleft)
{
    static_assert(opt.two_pass && opt.starts_two_pass);
    if (!applies<W>(st))
        return;
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    if (st->via_iconvstr != 0) { // whole strings are the plain loops'
        const two_pass_span whole{in, in + *inbytesleft, out, out + *outbytesleft, false, 0, two_pass_stop::end};
        convert_bulk_after_two_pass<W, opt>(st, whole, out, inbuf, inbytesleft, outbuf, outbytesleft, true);
        return;
    }
    // As the converter above sets them up for a stream call; the cursor is
    // the span's (kept in memory across the call, not copied beside it).
    const bool substitute = opt.beyond_bmp_counted && ucs2_substitutes_beyond_bmp(st);
    two_pass_span s{in, in + *inbytesleft, out, out + *outbytesleft, substitute, 0, two_pass_stop::end};
    big5hk2008_decode_two_pass<W::UNIT_FORM>(s, LEAVE);
    st->num_non_identical += s.non_identical;
    const bool keep = keep_two_pass_after(s.stop, s.in - in);
    if (static_cast<std::size_t>(s.in_end - s.in) >= BIG5HK2008_PAIR_BYTES) {
        convert_bulk_after_two_pass<W, opt>(st, s, out, inbuf, inbytesleft, outbuf, outbytesleft, keep);
        return;
    }
    const cursor c{s.in, s.in_end, s.out, s.out_end};
    if (!keep)
        st->fast_convert = two_pass_modes<W, either_mode(opt)>::loops;
    finish_call(st, c, true, out, inbuf, inbytesleft, outbuf, outbytesleft);
}

constexpr bulk_options UCS2BE_PLAIN = {true, false};
constexpr bulk_options UCS2BE_BLOCKS = {true, true};
constexpr bulk_options UNICODE_PLAIN = {false, false};
constexpr bulk_options UNICODE_BLOCKS = {false, true};

// The two modes of a pair's bulk converter with the two-pass decoder: the
// loops first, or the two passes first (the descriptor chose them).
template <class W, bulk_options opt> struct two_pass_modes {
    static constexpr bulk_options LOOPS = {opt.beyond_bmp_counted, false, true, false};
    static constexpr bulk_options TWO_PASS = {opt.beyond_bmp_counted, false, true, true};
    static void loops(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                      std::size_t *outbytesleft)
    {
        convert_bulk<W, LOOPS>(st, inbuf, inbytesleft, outbuf, outbytesleft);
    }
    static void two_pass(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                         std::size_t *outbytesleft)
    {
        convert_two_pass_first<W, TWO_PASS>(st, inbuf, inbytesleft, outbuf, outbytesleft);
    }
};

void ucs2be_with_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                        std::size_t *outbytesleft)
{
    convert_bulk<ucs2be_writer, UCS2BE_BLOCKS>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

void utf16be_with_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                         std::size_t *outbytesleft)
{
    convert_bulk<utf16be_writer, UNICODE_BLOCKS>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

void utf16le_with_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                         std::size_t *outbytesleft)
{
    convert_bulk<utf16le_writer, UNICODE_BLOCKS>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

// Whether a descriptor opened now gets the two-pass decoder: where the
// build and the processor have it, unless a test copy of the module forces
// a path (ICV_BULK_FORCE_<path>, from icv_add_module's BULK_PATH), so that
// every path the choice can make is tested on any machine that can run it.
#if defined(ICV_BULK_FORCE_PLAIN) + defined(ICV_BULK_FORCE_SSSE3) + defined(ICV_BULK_FORCE_AVX2) > 1
#error "a module copy forces one bulk path"
#endif
bool two_pass_chosen()
{
#if defined(ICV_BULK_FORCE_PLAIN) || defined(ICV_BULK_FORCE_SSSE3)
    return false;
#elif defined(ICV_BULK_FORCE_AVX2)
    return big5hk2008_two_pass_built; // its tests skip on a processor without it
#elif defined(__x86_64__) || defined(__i386__)
    return big5hk2008_two_pass_built && __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
           __builtin_cpu_supports("popcnt") != 0;
#else
    return false;
#endif
}

// Whether it gets the block decoder instead (the same for it).
bool blocks_chosen()
{
#if defined(ICV_BULK_FORCE_PLAIN) || defined(ICV_BULK_FORCE_AVX2)
    return false;
#elif defined(ICV_BULK_FORCE_SSSE3)
#if !(defined(__x86_64__) || defined(__i386__))
#error "the SSSE3 path is x86's"
#endif
    return true; // its tests skip on a processor without it
#else
    return big5hk2008_block_decoder_available();
#endif
}

// UTF-8 with the block decoder (at the end of this file: its code comes
// after the plain loops', which it leaves where they were).
template <bool blocks_first>
void utf8_with_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                      std::size_t *outbytesleft);
bool utf8_blocks_chosen();

} // namespace

void big5hk2008_ucs2be_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft)
{
    convert_bulk<ucs2be_writer, UCS2BE_PLAIN>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

// Never inlined (the converter with the block decoder calls it for its
// stretches): one copy of these loops.
[[gnu::noinline]] void big5hk2008_utf8_bulk_convert(generic_state *st, const char **inbuf,
                                                    std::size_t *inbytesleft, char **outbuf,
                                                    std::size_t *outbytesleft)
{
    convert_bulk<utf8_writer, UNICODE_PLAIN>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

void big5hk2008_utf16be_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft)
{
    convert_bulk<utf16be_writer, UNICODE_PLAIN>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

void big5hk2008_utf16le_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft)
{
    convert_bulk<utf16le_writer, UNICODE_PLAIN>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

constexpr bulk_options UCS2BE_TWO_PASS = {true, false, true};
constexpr bulk_options UNICODE_TWO_PASS = {false, false, true};

generic_bulk_fn big5hk2008_ucs2be_bulk()
{
    if (two_pass_chosen())
        return two_pass_modes<ucs2be_writer, UCS2BE_TWO_PASS>::loops;
    return blocks_chosen() ? ucs2be_with_blocks : big5hk2008_ucs2be_bulk_convert;
}

generic_bulk_fn big5hk2008_utf8_bulk()
{
    return utf8_blocks_chosen() ? utf8_with_blocks<false> : big5hk2008_utf8_bulk_convert;
}

generic_bulk_fn big5hk2008_utf16be_bulk()
{
    if (two_pass_chosen())
        return two_pass_modes<utf16be_writer, UNICODE_TWO_PASS>::loops;
    return blocks_chosen() ? utf16be_with_blocks : big5hk2008_utf16be_bulk_convert;
}

generic_bulk_fn big5hk2008_utf16le_bulk()
{
    if (two_pass_chosen())
        return two_pass_modes<utf16le_writer, UNICODE_TWO_PASS>::loops;
    return blocks_chosen() ? utf16le_with_blocks : big5hk2008_utf16le_bulk_convert;
}

namespace {

// ---- UTF-8 with the block decoder --------------------------------------------

// Where the processor has AVX2, UTF-8's converter is one of two twins, on
// the plain loops or in the block decoder (decode_utf8_blocks.cpp), and
// installs the twin of the path it ends on as the state's bulk converter,
// so that the descriptor keeps its path from call to call.  The loops
// count their rounds over a sample of UTF8_SAMPLE bytes, then the plain
// converter runs uncounted for UTF8_STRETCH bytes (a count in every round
// cost real text 5% to 10%, and a copy of the loops of its own swung by a
// tenth with where the linker put it).  A sample hands the text to the decoder where its rounds are
// short (under UTF8_DENSE_ROUND bytes on average) and hold few two-byte
// characters (under UTF8_PAIR_BYTES_PER_ROUND bytes of them): there the
// loops mispredict their exits, while the decoder's cost per two-byte
// character is higher than theirs on long runs.  Two-byte bytes are told
// from the output: their forms add half as many bytes again.  The decoder
// keeps the text until its blocks show the opposite.  A call that ends
// with UTF8_DECIDING_BYTES or more of a sample decides by that part; with
// less input than that left, the loops finish without counting.
constexpr std::ptrdiff_t UTF8_SAMPLE = 1024;
constexpr std::ptrdiff_t UTF8_STRETCH = 65536;
constexpr std::ptrdiff_t UTF8_DENSE_ROUND = 64;
constexpr std::ptrdiff_t UTF8_PAIR_BYTES_PER_ROUND = 22;
constexpr std::ptrdiff_t UTF8_DECIDING_BYTES = 256;
constexpr std::ptrdiff_t UTF8_SMALL_DECIDING = 48;
constexpr std::ptrdiff_t UTF8_SMALL_PAIRS_PER_RUN = 4;
constexpr std::ptrdiff_t UTF8_SMALL_RUN_BYTES = 16;

// One round of the plain loops; false where it took nothing (a character
// of the step's, the end of the input or room).
[[gnu::always_inline]] inline bool utf8_round(cursor &c)
{
    const unsigned char *round_start = c.in;
    widen_ascii<utf8_writer>(c, nul_rule::character);
    convert_two_byte<utf8_writer>(c, nul_rule::character);
    return c.in != round_start || convert_beyond_bmp<utf8_writer>(c, nullptr);
}

bool utf8_dense(std::ptrdiff_t taken, std::ptrdiff_t written, unsigned rounds)
{
    const std::ptrdiff_t pair_bytes = 2 * (written - taken);
    const auto r = static_cast<std::ptrdiff_t>(rounds);
    return taken < UTF8_DENSE_ROUND * r && pair_bytes < UTF8_PAIR_BYTES_PER_ROUND * r;
}

template <bool blocks_first>
[[gnu::flatten]] void convert_utf8_with_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                               char **outbuf, std::size_t *outbytesleft)
{
    if (!applies<utf8_writer>(st))
        return;
    if (st->via_iconvstr != 0) { // whole strings are the plain loops'
        big5hk2008_utf8_bulk_convert(st, inbuf, inbytesleft, outbuf, outbytesleft);
        return;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(*inbuf);
    auto *out = reinterpret_cast<unsigned char *>(*outbuf);
    cursor c{in, in + *inbytesleft, out, out + *outbytesleft};
    bool blocks = blocks_first;
    for (;;) {
        if (blocks) {
            utf8_block_span s{c.in, c.in_end, c.out, c.out_end};
            const utf8_blocks_end why = big5hk2008_utf8_decode_blocks(s);
            c.in = s.in;
            c.out = s.out;
            // Before the step's character, the loops stop at once; near
            // the end of the input or room, they finish.
            if (why == utf8_blocks_end::sparse)
                blocks = false;
        }
        // Too little input left to decide by: the loops finish uncounted,
        // except in a small call that the loops take from its start: its
        // rounds, where they take UTF8_SMALL_DECIDING bytes or more up to
        // the end of the input, decide the path of the calls after it (so
        // that a caller feeding small pieces gets the decoder where the
        // text calls for it).  The first round is not counted: what is left
        // is the ASCII runs after two-byte characters, which the decoder's
        // own test of a block counts.  A piece hands the text over only
        // with fewer than UTF8_SMALL_PAIRS_PER_RUN two-byte characters per
        // run, fewer than the decoder's test of a short block keeps it
        // with, and only where its runs come every UTF8_SMALL_RUN_BYTES
        // bytes or more often (markup's few runs between long ASCII do not
        // hand over pieces of HTML): between the two the path does not
        // swing from call to call on one text (each swing costs a call on
        // the slower path).
        if (c.in_left() < static_cast<std::size_t>(UTF8_DECIDING_BYTES)) {
            if (blocks_first || c.in != in) {
                while (utf8_round(c)) {
                }
                break;
            }
            unsigned rounds = 0;
            while (utf8_round(c))
                ++rounds;
            // Two-byte characters are told from the output as above.
            const auto ascii_runs = static_cast<std::ptrdiff_t>(rounds) - 1;
            if (c.in - in >= UTF8_SMALL_DECIDING && c.in_left() < BIG5HK2008_PAIR_BYTES)
                blocks = ascii_runs >= 2 && (c.out - out) - (c.in - in) < UTF8_SMALL_PAIRS_PER_RUN * ascii_runs &&
                         c.in - in < UTF8_SMALL_RUN_BYTES * ascii_runs;
            break;
        }
        const unsigned char *const sample_in = c.in;
        const unsigned char *const sample_out = c.out;
        unsigned rounds = 0;
        bool stopped = false;
        while (c.in - sample_in < UTF8_SAMPLE) {
            if (!utf8_round(c)) {
                stopped = true;
                break;
            }
            ++rounds;
        }
        const std::ptrdiff_t taken = c.in - sample_in;
        if (!stopped || taken >= UTF8_DECIDING_BYTES)
            blocks = utf8_dense(taken, c.out - sample_out, rounds);
        if (stopped)
            break;
        if (blocks)
            continue;
        // A stretch without counting: the plain converter itself, on input
        // cut short.  Where only a character cut by that end stopped it,
        // the EINVAL it set for that end is undone and the loops go on.
        const bool cut = c.in_left() > static_cast<std::size_t>(UTF8_STRETCH);
        const char *ip = reinterpret_cast<const char *>(c.in);
        std::size_t il = cut ? static_cast<std::size_t>(UTF8_STRETCH) : c.in_left();
        char *op = reinterpret_cast<char *>(c.out);
        std::size_t ol = c.out_left();
        big5hk2008_utf8_bulk_convert(st, &ip, &il, &op, &ol);
        c.in = reinterpret_cast<const unsigned char *>(ip);
        c.out = reinterpret_cast<unsigned char *>(op);
        if (!cut || il >= BIG5HK2008_PAIR_BYTES)
            break;
        st->_errno = 0;
    }
    if (ends_inside_character(c))
        st->_errno = EINVAL;
    if (c.out != out)
        decide_byte_order(st->to_enc_udata);
    if (blocks != blocks_first)
        st->fast_convert = utf8_with_blocks<!blocks_first>;
    *inbuf = reinterpret_cast<const char *>(c.in);
    *inbytesleft = c.in_left();
    *outbuf = reinterpret_cast<char *>(c.out);
    *outbytesleft = c.out_left();
}

template <bool blocks_first>
void utf8_with_blocks(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                      std::size_t *outbytesleft)
{
    convert_utf8_with_blocks<blocks_first>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

// Whether a UTF-8 descriptor opened now gets the block decoder: where the
// processor has it, unless a test copy forces a path.
bool utf8_blocks_chosen()
{
#if defined(ICV_BULK_FORCE_PLAIN) || defined(ICV_BULK_FORCE_SSSE3)
    return false;
#elif defined(ICV_BULK_FORCE_AVX2)
    return true; // its tests skip on a processor without it
#else
    return big5hk2008_utf8_blocks_available();
#endif
}

} // namespace
