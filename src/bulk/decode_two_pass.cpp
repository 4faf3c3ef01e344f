// The two-pass decoder (decode_two_pass.h), one chunk of up to 1 KiB of
// input at a time:
//
//   pass 1  the words at the character starts (bulk/decode_starts.h), and
//           the rounds the plain loops would make of the chunk, which say
//           whether the text still calls for this path;
//   pass 2  one load from big5hk2008_block_units and one 16-bit store per
//           character, unrolled, no branch: the table is indexed by the
//           word itself and holds an ASCII byte's widened unit, a plain
//           character's unit, or one of two marks (the step's; beyond
//           U+FFFF), which no plain unit can be (checked where the table is
//           built);
//   scan    one vector pass over the units: in a chunk with the step's
//           mark the characters before it are taken (the offset of the
//           first marked one found by walking the starts again), the rest
//           is left to the caller; the units go out in the target's
//           byte order, "?" for the beyond-U+FFFF mark (UCS-2BE, counted),
//           or, for UTF-16, the surrogate pair from big5hk2008_utf16_pairs
//           in the groups of eight that hold such a character.
//
// This file alone is built with -mavx2 (src/CMakeLists.txt); everything in
// it has internal linkage and it calls no inline function of a header, so
// no AVX2 code can stand in for a function another file uses.

#include "bulk/decode_two_pass.h"

#include <cstddef>
#include <cstdint>

#if defined(__AVX2__) && defined(__BMI__) && defined(__POPCNT__)

#include <immintrin.h>

#include "bulk/decode_starts.h"
#include "encodings/BIG5-HKSCS2008_index.h"

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "native units are little-endian here");

constexpr std::size_t CHUNK = 1024;
constexpr std::size_t FIRST_CHUNK = 128;
constexpr std::size_t LANES = 16; // 16-bit units per vector
constexpr std::size_t GROUP = 8;  // units per UTF-16 group
constexpr std::size_t UNIT = 2;
constexpr std::size_t PAIR_BYTES = 2; // source bytes of a two-byte character
constexpr std::size_t SLACK = 64;
constexpr uint16_t MARK_STEP = BIG5HK2008_BLOCK_STEP;
constexpr uint16_t MARK_BEYOND_BMP = BIG5HK2008_BLOCK_BEYOND_BMP;
constexpr uint16_t QUESTION_MARK = 0x003F;
static_assert(ucs2_form::MAX < MARK_BEYOND_BMP && ucs2_form::MAX < MARK_STEP,
              "a mark the table's plain units can reach");

[[gnu::always_inline]] inline std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

struct chunk_buffers {
    alignas(32) uint16_t words[CHUNK + SLACK];
    alignas(32) uint16_t units[CHUNK + SLACK];
};

// Pass 2: n (a multiple of 8) table units.
void look_up(const uint16_t *words, std::size_t n, uint16_t *units)
{
    const uint16_t *table = big5hk2008_block_units.unit;
    for (std::size_t i = 0; i < n; i += 8) {
        units[i] = table[words[i]];
        units[i + 1] = table[words[i + 1]];
        units[i + 2] = table[words[i + 2]];
        units[i + 3] = table[words[i + 3]];
        units[i + 4] = table[words[i + 4]];
        units[i + 5] = table[words[i + 5]];
        units[i + 6] = table[words[i + 6]];
        units[i + 7] = table[words[i + 7]];
    }
}

struct marks {
    bool step;
    std::size_t beyond_bmp; // characters with the beyond-U+FFFF mark
};

marks scan(const uint16_t *units, std::size_t n)
{
    const __m256i step = _mm256_set1_epi16(static_cast<short>(MARK_STEP));
    const __m256i beyond = _mm256_set1_epi16(static_cast<short>(MARK_BEYOND_BMP));
    __m256i any_step = _mm256_setzero_si256();
    std::size_t beyond_bytes = 0;
    for (std::size_t i = 0; i < n; i += LANES) {
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(units + i));
        any_step = _mm256_or_si256(any_step, _mm256_cmpeq_epi16(v, step));
        beyond_bytes += static_cast<std::size_t>(
            __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, beyond)))));
    }
    return {_mm256_testz_si256(any_step, any_step) == 0, beyond_bytes / UNIT};
}

// The first unit with the step's mark (or, with refuse_beyond, the
// beyond-U+FFFF one): units past n are NUL's.
std::size_t first_mark(const uint16_t *units, std::size_t n, bool refuse_beyond)
{
    const __m256i step = _mm256_set1_epi16(static_cast<short>(MARK_STEP));
    const __m256i beyond = refuse_beyond ? _mm256_set1_epi16(static_cast<short>(MARK_BEYOND_BMP)) : step;
    for (std::size_t i = 0; i < n; i += LANES) {
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(units + i));
        const auto lanes = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi16(v, step), _mm256_cmpeq_epi16(v, beyond))));
        if (lanes != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(lanes)) / UNIT;
    }
    return n;
}

// Beyond-U+FFFF marks among the first k units.
std::size_t beyond_marks(const uint16_t *units, std::size_t k)
{
    const __m256i beyond = _mm256_set1_epi16(static_cast<short>(MARK_BEYOND_BMP));
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < k; i += LANES) {
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(units + i));
        auto lanes = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, beyond)));
        if (k - i < LANES)
            lanes &= (1u << (UNIT * (k - i))) - 1;
        bytes += static_cast<std::size_t>(__builtin_popcount(lanes));
    }
    return bytes / UNIT;
}

template <big5hk2008_unit_form F> __m256i ordered(__m256i v)
{
    if constexpr (F == big5hk2008_unit_form::utf16le)
        return v;
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                          6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm256_shuffle_epi8(v, swap);
}

// The units of a chunk without surrogate pairs to write (UCS-2BE's "?"
// beyond U+FFFF): 2n bytes at out, of which `room` bytes may be stored.
template <big5hk2008_unit_form F, bool substitute>
void store_units(const uint16_t *units, std::size_t n, unsigned char *out, std::size_t room)
{
    const __m256i beyond = _mm256_set1_epi16(static_cast<short>(MARK_BEYOND_BMP));
    const __m256i question = _mm256_set1_epi16(QUESTION_MARK);
    const bool whole = room >= UNIT * round_up(n, LANES);
    for (std::size_t i = 0; i < n; i += LANES) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(units + i));
        if constexpr (substitute)
            v = _mm256_blendv_epi8(v, question, _mm256_cmpeq_epi16(v, beyond));
        v = ordered<F>(v);
        if (whole || i + LANES <= n) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + UNIT * i), v);
        } else {
            alignas(32) unsigned char last[LANES * UNIT];
            _mm256_store_si256(reinterpret_cast<__m256i *>(last), v);
            __builtin_memcpy(out + UNIT * i, last, UNIT * (n - i));
        }
    }
}

// The scan and the store in one pass, where the room holds whole vectors:
// UCS-2BE's "?" written for every beyond-U+FFFF mark (the chunk is left
// where it may not be), UTF-16's pairs written afterwards over it.
template <big5hk2008_unit_form F> marks scan_and_store(const uint16_t *units, std::size_t n, unsigned char *out)
{
    const __m256i step = _mm256_set1_epi16(static_cast<short>(MARK_STEP));
    const __m256i beyond = _mm256_set1_epi16(static_cast<short>(MARK_BEYOND_BMP));
    const __m256i question = _mm256_set1_epi16(QUESTION_MARK);
    __m256i any_step = _mm256_setzero_si256();
    std::size_t beyond_bytes = 0;
    for (std::size_t i = 0; i < n; i += LANES) {
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i *>(units + i));
        any_step = _mm256_or_si256(any_step, _mm256_cmpeq_epi16(v, step));
        const __m256i b = _mm256_cmpeq_epi16(v, beyond);
        beyond_bytes += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(b))));
        if constexpr (F == big5hk2008_unit_form::ucs2be)
            v = _mm256_blendv_epi8(v, question, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + UNIT * i), ordered<F>(v));
    }
    return {_mm256_testz_si256(any_step, any_step) == 0, beyond_bytes / UNIT};
}

template <big5hk2008_unit_form F> void store_unit(unsigned char *out, uint16_t u)
{
    if constexpr (F == big5hk2008_unit_form::utf16le) {
        out[0] = static_cast<unsigned char>(u);
        out[1] = static_cast<unsigned char>(u >> 8);
    } else {
        out[0] = static_cast<unsigned char>(u >> 8);
        out[1] = static_cast<unsigned char>(u);
    }
}

// The surrogate pair of the character whose word is w (lead | trail << 8).
// Any word gives a pair of the table (the lead's high bit is dropped), so
// that a store for no character reads nothing outside it.
template <big5hk2008_unit_form F> void store_pair(unsigned char *out, unsigned w)
{
    constexpr unsigned LOW_BITS = BIG5HK2008_PAIRS_CODES - 1;
    static_assert(BIG5HK2008_PAIRS_CODES == BIG5HK2008_PAIRS_CODE_MIN && (BIG5HK2008_PAIRS_CODES & LOW_BITS) == 0);
    // Both units in one load and one store: native units, high first.
    uint32_t units;
    __builtin_memcpy(&units, big5hk2008_utf16_pairs.pair[((w & 0xFF) << 8 | w >> 8) & LOW_BITS], sizeof units);
    if constexpr (F != big5hk2008_unit_form::utf16le) {
        units = __builtin_bswap32(units); // the low unit's bytes swapped first
        units = units >> 16 | units << 16;
    }
    __builtin_memcpy(out, &units, sizeof units);
}

// Eight bits to the odd positions of sixteen.
unsigned to_odd_bits(unsigned m)
{
    m = (m | m << 4) & 0x0F0F;
    m = (m | m << 2) & 0x3333;
    m = (m | m << 1) & 0x5555;
    return m << 1;
}

// UTF-16 units of a chunk with characters beyond U+FFFF, in groups of
// eight, without a branch per group: each unit widened to itself and a
// zero unit, packed with pass 1's compress table to the units and, after
// each mark, the zero; then the mark's surrogate pair from
// big5hk2008_utf16_pairs stored over the two.  The room holds the output
// and 32 bytes more.
template <big5hk2008_unit_form F>
unsigned char *store_with_pairs(const uint16_t *words, const uint16_t *units, std::size_t n, unsigned char *out)
{
    const __m256i beyond32 = _mm256_set1_epi32(MARK_BEYOND_BMP);
    for (std::size_t i = 0; i < n; i += GROUP) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(units + i));
        const std::size_t in_group = n - i < GROUP ? n - i : GROUP;
        // Each unit widened to itself and a zero unit, the zero kept only
        // after a mark; the marks' surrogate pairs are stored over them.
        const __m256i unit = _mm256_cvtepu16_epi32(v);
        const __m256i is_pair = _mm256_cmpeq_epi32(unit, beyond32);
        const auto pair_lanes = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(is_pair)));
        const __m256i widened = ordered<F>(unit);
        // Lanes past the group's characters are dropped as well.
        const unsigned lanes = (1u << (2 * in_group)) - 1;
        const unsigned keep = (0x5555u | to_odd_bits(pair_lanes)) & lanes;
        const unsigned keep_lo = keep & 0xFF;
        const unsigned keep_hi = keep >> 8;
        unsigned char *const group_out = out;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm_shuffle_epi8(_mm256_castsi256_si128(widened),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                                              big5hk2008_compress_table.control[keep_lo]))));
        out += UNIT * static_cast<unsigned>(__builtin_popcount(keep_lo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm_shuffle_epi8(_mm256_extracti128_si256(widened, 1),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                                              big5hk2008_compress_table.control[keep_hi]))));
        out += UNIT * static_cast<unsigned>(__builtin_popcount(keep_hi));
        // The first mark without a branch (where there is none, a pair
        // goes just past the group, where the next group's output or the
        // scratch past the result lies); the others, seldom, in a loop.
        const auto first = static_cast<unsigned>(__builtin_ctz(pair_lanes | 1u << GROUP));
        store_pair<F>(group_out + UNIT * first, words[i + first]);
        for (unsigned m = pair_lanes & (pair_lanes - 1); m != 0; m &= m - 1) [[unlikely]] {
            const auto j = static_cast<unsigned>(__builtin_ctz(m));
            // Its output follows j units and a low surrogate per mark before it.
            const unsigned at = j + static_cast<unsigned>(__builtin_popcount(pair_lanes & ((1u << j) - 1)));
            store_pair<F>(group_out + UNIT * at, words[i + j]);
        }
    }
    return out;
}

// A chunk whose starts pass 1 found (f, over `length` bytes at s.in) taken:
// pass 2, the scan and the stores, up to a character of the step's.
// Returns false where the call stops at it (s.stop says why).
// pairs_before: UTF-16 text whose last chunk held surrogate pairs (its
// next one is scanned before it is stored, its pairs written by groups).
template <big5hk2008_unit_form F>
[[gnu::always_inline]] inline bool take_chunk(two_pass_span &s, uint16_t *words, uint16_t *units,
                                              std::size_t length, const big5hk2008_starts::found &f,
                                              bool &pairs_before)
{
    const std::size_t n = f.characters;
    if (n == 0) {
        s.stop = two_pass_stop::end;
        return false;
    }
    // Past the last word, words of ASCII NUL, and past the last unit
    // looked up, units of NUL: no marks.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(words + n), _mm256_setzero_si256());
    const std::size_t looked_up = round_up(n, 8);
    look_up(words, looked_up, units);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(units + looked_up), _mm256_setzero_si256());
    const auto room = static_cast<std::size_t>(s.out_end - s.out);
    // Where the room holds whole vectors the units go out as they are
    // scanned (output past the result is scratch, should the chunk
    // be left after all).
    const bool stored = room >= UNIT * round_up(n, LANES) && !pairs_before;
    const marks m = stored ? scan_and_store<F>(units, n, s.out) : scan(units, round_up(n, LANES));
    // A character of the step's (or one beyond U+FFFF that UCS-2BE may
    // not write as "?"): the chunk's characters before it are taken.
    const bool refuse_beyond = F == big5hk2008_unit_form::ucs2be && !s.substitute_beyond_bmp;
    std::size_t taken = n;
    std::size_t consumed = f.consumed;
    std::size_t beyond_bmp = m.beyond_bmp;
    const bool stopped = m.step || (refuse_beyond && beyond_bmp != 0);
    if (stopped) {
        taken = first_mark(units, n, refuse_beyond);
        if (taken == 0) {
            s.stop = two_pass_stop::step;
            return false;
        }
        consumed = big5hk2008_starts::offset_of_character(s.in, length, taken);
        beyond_bmp = beyond_marks(units, taken);
    }
    const bool pairs = F != big5hk2008_unit_form::ucs2be && beyond_bmp != 0;
    const std::size_t out_bytes = UNIT * taken + (pairs ? UNIT * beyond_bmp : 0);
    // A group of pairs stores 32 bytes, wherever its output ends.
    if (room < out_bytes + (pairs ? 2 * GROUP * UNIT : 0)) {
        s.stop = two_pass_stop::end;
        return false;
    }
    if (F == big5hk2008_unit_form::ucs2be)
        s.non_identical += PAIR_BYTES * beyond_bmp;
    if (pairs) {
        store_with_pairs<F>(words, units, taken, s.out);
    } else if (!stored) {
        if (F == big5hk2008_unit_form::ucs2be && beyond_bmp != 0)
            store_units<F, true>(units, taken, s.out, room);
        else
            store_units<F, false>(units, taken, s.out, room);
    }
    s.in += consumed;
    s.out += out_bytes;
    pairs_before = pairs;
    if (stopped) {
        s.stop = two_pass_stop::step;
        return false;
    }
    return true;
}

template <big5hk2008_unit_form F> void decode(two_pass_span &s, two_pass_density leave)
{
    chunk_buffers b;
    bool pairs_before = false;
    // The first chunk of a call is short, and each next one twice as long
    // up to CHUNK: a call that the step's characters end soon (they come
    // every few hundred bytes in some text) walks little past them.
    std::size_t chunk = FIRST_CHUNK;
    for (;;) {
        const auto in_left = static_cast<std::size_t>(s.in_end - s.in);
        const std::size_t length = in_left < chunk ? in_left : chunk;
        const big5hk2008_starts::found f = big5hk2008_starts::find_starts(s.in, length, in_left, b.words);
        if (!take_chunk<F>(s, b.words, b.units, length, f, pairs_before))
            return;
        // A short last chunk says little of the text.
        if (length < chunk) {
            s.stop = two_pass_stop::end;
            return;
        }
        if (!big5hk2008_rounds_are_dense(f.rounds, f.ascii, f.consumed - f.ascii, leave)) {
            s.stop = two_pass_stop::sparse;
            return;
        }
        chunk = chunk < CHUNK ? 2 * chunk : CHUNK;
    }
}

// Input shorter than the first chunk (small calls: 64 bytes, or 65 with a
// lead carried from the call before): the one chunk it is, as decode()
// takes it, from one whole block and one short one at most, with buffers of
// its size and without the chunk loop's state, whose set-up such a call
// would pay for nothing.
template <big5hk2008_unit_form F> [[gnu::noinline, gnu::flatten]] void decode_small(two_pass_span &s)
{
    using big5hk2008_starts::BLOCK;
    static_assert(FIRST_CHUNK <= 2 * BLOCK, "a small call is two blocks at most");
    alignas(32) uint16_t words[FIRST_CHUNK + SLACK];
    alignas(32) uint16_t units[FIRST_CHUNK + SLACK];
    const auto in_left = static_cast<unsigned>(s.in_end - s.in);
    big5hk2008_starts::walk w;
    const auto whole_block = [&](bool has_next) {
        big5hk2008_starts::walk_block(w, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.in)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.in + 32)), BLOCK,
                                      has_next ? s.in[BLOCK] : 0, has_next, words);
    };
    if (in_left == BLOCK) {
        whole_block(false);
    } else if (in_left < BLOCK) {
        big5hk2008_starts::walk_short_block(w, s.in, in_left, words);
    } else {
        // A lead at the block's end takes its trail from the short block.
        whole_block(true);
        big5hk2008_starts::walk_short_block(w, s.in + BLOCK, in_left - BLOCK, words);
    }
    bool pairs_before = false;
    if (take_chunk<F>(s, words, units, in_left, w.f, pairs_before))
        s.stop = two_pass_stop::end;
}

} // namespace

extern const bool big5hk2008_two_pass_built = true;

template <big5hk2008_unit_form F> void big5hk2008_decode_two_pass(two_pass_span &s, two_pass_density leave)
{
    if (static_cast<std::size_t>(s.in_end - s.in) < FIRST_CHUNK)
        decode_small<F>(s);
    else
        decode<F>(s, leave);
}

#else

extern const bool big5hk2008_two_pass_built = false;

template <big5hk2008_unit_form F> void big5hk2008_decode_two_pass(two_pass_span &s, two_pass_density)
{
    s.stop = two_pass_stop::step;
}

#endif

template void big5hk2008_decode_two_pass<big5hk2008_unit_form::ucs2be>(two_pass_span &, two_pass_density);
template void big5hk2008_decode_two_pass<big5hk2008_unit_form::utf16be>(two_pass_span &, two_pass_density);
template void big5hk2008_decode_two_pass<big5hk2008_unit_form::utf16le>(two_pass_span &, two_pass_density);
