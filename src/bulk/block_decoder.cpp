// Block decoder: one 32-byte window at a time, without a branch per
// character.  The window's high bytes are found with a vector compare; the
// lead bytes follow from their runs (a lead is a high byte whose
// predecessor is no lead, so within a run they alternate from its first
// byte), and with them the character starts.  The starts are walked with
// bit scans: each start's two bytes, loaded as one 16-bit word, index the
// table, and its unit goes straight into a vector lane, eight lanes to a
// 16-byte store.  A window always begins at a character start, so nothing
// is carried from one window to the next except a lead at its last byte,
// which the next window begins with.
//
// The table (big5hk2008_block_units, read-only data built while compiling)
// holds the unit of every character it converts, and two marks: beyond
// U+FFFF ("?" when allowed, counted) and the step's (everything else:
// illegal or unmapped codes, composed characters, bytes that begin no
// character).
//
// The decoder needs SSSE3, BMI1 and POPCNT, which are asked for at run
// time; without them the bulk converter keeps to its plain loops.

#include "bulk/block_decoder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define ICV_BLOCK_DECODER_X86 1
#endif

#include "encodings/BIG5-HKSCS2008_index.h"
#include "generic_iconv/icv_assert.h"

#if defined(ICV_BLOCK_DECODER_X86)

// The decoder's functions are built for SSSE3 (the byte swap), BMI1 (the
// scan of starts: one instruction to clear the lowest, one to find it)
// and POPCNT (characters per window), and run only where the processor
// has all three.
#define ICV_SSSE3 __attribute__((target("ssse3,bmi,popcnt")))

namespace {

constexpr std::size_t WINDOW = 32;
constexpr std::size_t UCS2_UNIT = 2;
constexpr std::size_t PAIR_BYTES = 2; // source bytes of a two-byte character
constexpr unsigned GROUP = 8;           // table loads per 16-byte store
constexpr unsigned MIN_CHARACTERS = WINDOW / 2; // a window of 31 or 32 bytes holds 16 characters at least
constexpr uint16_t MARK_STEP = BIG5HK2008_BLOCK_STEP;
constexpr uint16_t MARK_BEYOND_BMP = BIG5HK2008_BLOCK_BEYOND_BMP;
constexpr uint64_t EVEN_POSITIONS = 0x5555555555555555ull;
constexpr uint64_t ODD_POSITIONS = ~EVEN_POSITIONS;
constexpr uint64_t WINDOW_BITS = (uint64_t{1} << WINDOW) - 1;
// The decoder stays while the text switches often between ASCII and
// two-byte characters: it hands back to the plain loops (decode_bulk.cpp
// decides when to come in) after LONG_WINDOWS windows in a row that each
// lie wholly within one run of two-byte characters, or hold fewer than
// MIN_PAIRS of them (mostly ASCII: the loops widen it sixteen bytes at a
// time).  One mask, a conditional move and one branch a window: two
// branches, or counting runs over stretches of windows, cost dense text up
// to a fifth of its speed.
constexpr unsigned MIN_PAIRS = 4;
constexpr unsigned LONG_WINDOWS = 2;

// Lead bytes of a window that begins at a character start, from the mask
// of its high bytes: in each run of high bytes, those at an even distance
// from the run's first byte.
uint64_t lead_positions(uint64_t high)
{
    const uint64_t run_starts = high & ~(high << 1);
    // Adding a run's first bit clears the run: what stays set is the runs
    // that begin at odd positions.
    const uint64_t odd_runs = high & (high + (run_starts & EVEN_POSITIONS));
    const uint64_t even_runs = high & ~odd_runs;
    return (even_runs & EVEN_POSITIONS) | (odd_runs & ODD_POSITIONS);
}

ICV_SSSE3 unsigned characters_of(uint64_t starts) { return static_cast<unsigned>(__builtin_popcountll(starts)); }

// Positions past the window's last character: the scan of starts goes on
// into these bits, so a lane past the last character reads a byte pair
// just past the window (its unit is ignored).  Such lanes number fewer
// than a group, so the input must reach READ_AHEAD bytes further than the
// window and the pair of its last position.
constexpr uint64_t PAST_THE_WINDOW = ~WINDOW_BITS;
constexpr std::size_t READ_AHEAD = GROUP;

// The table unit of the character at the next start; clears that start.
[[gnu::always_inline]] ICV_SSSE3 inline uint16_t next_unit(const unsigned char *in, uint64_t &starts)
{
    const auto at = static_cast<unsigned>(__builtin_ctzll(starts));
    starts &= starts - 1;
    // The two bytes as first | second << 8: the table's index.
    uint16_t index;
    std::memcpy(&index, in + at, sizeof index);
    if constexpr (std::endian::native == std::endian::big)
        index = __builtin_bswap16(index);
    return big5hk2008_block_units.unit[index];
}

// The units of the next eight characters.
[[gnu::always_inline]] ICV_SSSE3 inline __m128i gather(const unsigned char *in, uint64_t &starts)
{
    __m128i v = _mm_cvtsi32_si128(next_unit(in, starts));
    v = _mm_insert_epi16(v, next_unit(in, starts), 1);
    v = _mm_insert_epi16(v, next_unit(in, starts), 2);
    v = _mm_insert_epi16(v, next_unit(in, starts), 3);
    v = _mm_insert_epi16(v, next_unit(in, starts), 4);
    v = _mm_insert_epi16(v, next_unit(in, starts), 5);
    v = _mm_insert_epi16(v, next_unit(in, starts), 6);
    v = _mm_insert_epi16(v, next_unit(in, starts), 7);
    return v;
}

// Native units in the target's byte order.
template <bool little_endian> ICV_SSSE3 __m128i ordered(__m128i v)
{
    if constexpr (little_endian)
        return v;
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm_shuffle_epi8(v, swap);
}

// The two marks are the two largest units: with the low bit set both are
// all ones, which no plain unit is.
static_assert(MARK_STEP == 0xFFFF && MARK_BEYOND_BMP == (MARK_STEP ^ 1));

ICV_SSSE3 __m128i marked_lanes(__m128i v)
{
    const __m128i ones = _mm_set1_epi16(-1);
    return _mm_cmpeq_epi16(_mm_or_si128(v, _mm_set1_epi16(1)), ones);
}

// One bit per 16-bit lane of a and b (a's lanes first) for lanes of all
// ones.
ICV_SSSE3 uint32_t lane_bits(__m128i a, __m128i b)
{
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
}

// The starting position of character j of the window.
unsigned start_of(uint64_t starts, unsigned j)
{
    for (unsigned i = 0; i < j; ++i)
        starts &= starts - 1;
    return static_cast<unsigned>(__builtin_ctzll(starts));
}

constexpr unsigned GROUPS = WINDOW / GROUP;

struct window {
    uint64_t starts;     // character starts
    std::size_t length;  // bytes it consumes when whole
    unsigned characters; // lanes holding a character
    __m128i units[GROUPS];
};

// Lanes of the window's characters, one bit each.
uint32_t character_lanes(unsigned characters)
{
    return characters == WINDOW ? ~uint32_t{0} : (uint32_t{1} << characters) - 1;
}

// Where the decoder stands; kept in locals while it runs, so that stores
// of output need not be taken to change it.
struct position {
    const unsigned char *in;
    unsigned char *out;
    std::size_t non_identical;
};

// A window that holds a mark: its characters up to the first that is the
// step's, characters beyond U+FFFF as "?" where allowed (counted by their
// source bytes, as the step counts them).  Stores whole groups at out
// (the room for the window was checked) and returns the number of
// characters before the stop, or all of them.
struct marked_result {
    unsigned end;
    std::size_t non_identical;
};

template <bool little_endian>
[[gnu::noinline]] ICV_SSSE3 marked_result finish_marked(const window &w, unsigned char *out, bool substitute)
{
    const __m128i step_mark = _mm_set1_epi16(static_cast<short>(MARK_STEP));
    const __m128i beyond_mark = _mm_set1_epi16(static_cast<short>(MARK_BEYOND_BMP));
    __m128i beyond[GROUPS];
    __m128i step[GROUPS];
    for (unsigned g = 0; g < GROUPS; ++g) {
        beyond[g] = _mm_cmpeq_epi16(w.units[g], beyond_mark);
        step[g] = _mm_cmpeq_epi16(w.units[g], step_mark);
    }
    // Lanes past the last character hold whatever their scan read.
    const uint32_t lanes = character_lanes(w.characters);
    const uint32_t beyond_lanes =
        (lane_bits(beyond[0], beyond[1]) | lane_bits(beyond[2], beyond[3]) << (2 * GROUP)) & lanes;
    uint32_t step_lanes = (lane_bits(step[0], step[1]) | lane_bits(step[2], step[3]) << (2 * GROUP)) & lanes;
    if (!substitute)
        step_lanes |= beyond_lanes;
    const unsigned end = step_lanes != 0 ? static_cast<unsigned>(__builtin_ctz(step_lanes)) : w.characters;
    ICV_ASSERT(end <= w.characters, "end <= w.characters");
    const uint32_t before_end = end == WINDOW ? ~uint32_t{0} : (uint32_t{1} << end) - 1;
    const __m128i question = _mm_set1_epi16(QUESTION_MARK);
    for (unsigned g = 0; g < GROUPS; ++g) {
        const __m128i u = _mm_or_si128(_mm_andnot_si128(beyond[g], w.units[g]), _mm_and_si128(beyond[g], question));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + UCS2_UNIT * GROUP * g), ordered<little_endian>(u));
    }
    return {end, PAIR_BYTES * static_cast<std::size_t>(__builtin_popcount(beyond_lanes & before_end))};
}

// A window without high bytes: widened directly.
template <bool little_endian> ICV_SSSE3 void widen_window(const unsigned char *in, unsigned char *out)
{
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t half = 0; half < WINDOW; half += WINDOW / 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + half));
        const __m128i first = little_endian ? _mm_unpacklo_epi8(v, zero) : _mm_unpacklo_epi8(zero, v);
        const __m128i second = little_endian ? _mm_unpackhi_epi8(v, zero) : _mm_unpackhi_epi8(zero, v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + UCS2_UNIT * half), first);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + UCS2_UNIT * half + sizeof v), second);
    }
}

ICV_SSSE3 uint64_t high_bytes(const unsigned char *in)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + WINDOW / 2));
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lo))) |
           static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hi))) << (WINDOW / 2);
}

enum class window_result {
    plain,   // converted whole, no mark in it
    marked,  // converted whole, with characters beyond U+FFFF as "?"
    stopped, // stopped before a character of the step's
};

// Converts one window that holds high bytes; where it stops before a
// character of the step's, p points at it.  Its output, a unit per
// character, is stored in whole groups of eight, which the room for a unit
// per byte of the window holds.
template <bool little_endian>
[[gnu::always_inline]] ICV_SSSE3 inline window_result decode_window(position &p, uint64_t leads, bool substitute)
{
    window w;
    // A lead at the last byte begins the next window.
    const uint64_t cut = leads >> (WINDOW - 1) & 1;
    w.length = WINDOW - cut;
    w.starts = ~(leads << 1) & ((uint64_t{1} << w.length) - 1);
    w.characters = characters_of(w.starts);
    ICV_ASSERT(w.characters >= MIN_CHARACTERS && w.characters <= WINDOW,
               "w.characters >= MIN_CHARACTERS && w.characters <= WINDOW");

    // A window holds 16 characters at least, most often fewer than 25.
    uint64_t scan = w.starts | PAST_THE_WINDOW;
    w.units[0] = gather(p.in, scan);
    w.units[1] = gather(p.in, scan);
    w.units[2] = gather(p.in, scan);
    w.units[3] = w.characters > 3 * GROUP ? gather(p.in, scan) : _mm_setzero_si128();
    const uint32_t marks = (lane_bits(marked_lanes(w.units[0]), marked_lanes(w.units[1])) |
                            lane_bits(marked_lanes(w.units[2]), marked_lanes(w.units[3])) << (2 * GROUP)) &
                           character_lanes(w.characters);
    if (marks != 0) [[unlikely]] {
        const marked_result r = finish_marked<little_endian>(w, p.out, substitute);
        p.non_identical += r.non_identical;
        p.out += UCS2_UNIT * r.end;
        if (r.end < w.characters) {
            p.in += start_of(w.starts, r.end);
            return window_result::stopped;
        }
        p.in += w.length;
        return window_result::marked;
    }
    for (unsigned g = 0; g < GROUPS; ++g)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p.out + UCS2_UNIT * GROUP * g), ordered<little_endian>(w.units[g]));
    p.in += w.length;
    p.out += UCS2_UNIT * w.characters;
    return window_result::plain;
}

// In text with characters beyond U+FFFF, the decoder keeps every window
// until this many in a row hold none.
constexpr unsigned QUIET_WINDOWS = 8;

template <bool little_endian, bool beyond_bmp_text> ICV_SSSE3 void decode_blocks(block_span &s)
{
    position p{s.in, s.out, 0};
    unsigned quiet = 0;
    unsigned long_windows = 0;
    // A window needs the pair of its last position and the scan's read
    // ahead readable, and room for a unit per byte.
    while (static_cast<std::size_t>(s.in_end - p.in) > WINDOW + READ_AHEAD &&
           static_cast<std::size_t>(s.out_end - p.out) >= WINDOW * UCS2_UNIT) {
        if (beyond_bmp_text && quiet >= QUIET_WINDOWS)
            break;
        const uint64_t high = high_bytes(p.in);
        if (high == 0) {
            widen_window<little_endian>(p.in, p.out);
            p.in += WINDOW;
            p.out += WINDOW * UCS2_UNIT;
            if constexpr (beyond_bmp_text)
                ++quiet;
            continue;
        }
        const uint64_t leads = lead_positions(high);
        // A window in which no run of two-byte characters begins (after
        // its first byte) lies within one run.
        const uint64_t pair_bytes = (leads | leads << 1) & WINDOW_BITS;
        const unsigned long_window =
            ((pair_bytes & ~(pair_bytes << 1 | 1)) == 0) | (characters_of(pair_bytes) < PAIR_BYTES * MIN_PAIRS);
        long_windows = long_window != 0 ? long_windows + 1 : 0;
        if (!beyond_bmp_text && long_windows >= LONG_WINDOWS)
            break;
        const window_result r = decode_window<little_endian>(p, leads, s.substitute_beyond_bmp);
        if (r == window_result::stopped)
            break;
        if constexpr (beyond_bmp_text)
            quiet = r == window_result::marked ? 0 : quiet + 1;
    }
    s.in = p.in;
    s.out = p.out;
    s.non_identical += p.non_identical;
}

} // namespace

bool big5hk2008_block_decoder_available()
{
    return __builtin_cpu_supports("ssse3") != 0 && __builtin_cpu_supports("bmi") != 0 &&
           __builtin_cpu_supports("popcnt") != 0;
}

ICV_SSSE3 void big5hk2008_decode_blocks(block_span &s)
{
    if (s.little_endian) {
        if (s.beyond_bmp_text)
            decode_blocks<true, true>(s);
        else
            decode_blocks<true, false>(s);
    } else {
        if (s.beyond_bmp_text)
            decode_blocks<false, true>(s);
        else
            decode_blocks<false, false>(s);
    }
}

#else

bool big5hk2008_block_decoder_available() { return false; }

void big5hk2008_decode_blocks(block_span &) {}

#endif
