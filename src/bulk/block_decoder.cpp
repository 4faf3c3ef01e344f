// Block decoder: one 32-byte window at a time, without a branch per
// character.  The window's bytes are classified with vector compares; the
// lead bytes follow from the runs of high bytes (a lead is a high byte
// whose predecessor is no lead, so within a run they alternate from its
// first byte).  Every position gets its table index in vector registers
// (for ASCII the byte itself, for a pair lead << 8 | trail), the indices of
// the character starts are compressed with byte shuffles, and eight table
// loads at a time make one 16-byte store.  A window always begins at a
// character start, so nothing is carried from one window to the next
// except a lead at its last byte, which the next window begins with.
//
// The table (big5hk2008_block_units, read-only data built while compiling)
// holds the unit of every character it converts, and two marks: beyond
// U+FFFF ("?" when allowed, counted) and the step's (everything else:
// illegal or unmapped codes, composed characters, bytes that begin no
// character).
//
// The shuffles need SSSE3, which is chosen at run time; without it the
// bulk converter keeps to its plain loops.

#include "bulk/block_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define ICV_BLOCK_DECODER_X86 1
#endif

#include "encodings/BIG5-HKSCS2008_index.h"
#include "generic_iconv/icv_assert.h"

#if defined(ICV_BLOCK_DECODER_X86)

// The decoder's functions are built for SSSE3 and run only where the
// processor has it.
#define ICV_SSSE3 __attribute__((target("ssse3")))

namespace {

constexpr std::size_t WINDOW = 32;
constexpr std::size_t UCS2_UNIT = 2;
constexpr unsigned GROUP = 8;           // table loads per 16-byte store
constexpr unsigned MIN_CHARACTERS = WINDOW / 2; // a window of 31 or 32 bytes holds 16 characters at least
constexpr uint16_t MARK_STEP = BIG5HK_BLOCK_STEP;
constexpr uint16_t MARK_BEYOND_BMP = BIG5HK_BLOCK_BEYOND_BMP;
constexpr uint16_t QUESTION_MARK = 0x003F;
constexpr uint64_t EVEN_POSITIONS = 0x5555555555555555ull;
constexpr uint64_t ODD_POSITIONS = ~EVEN_POSITIONS;
constexpr uint64_t WINDOW_BITS = (uint64_t{1} << WINDOW) - 1;
constexpr unsigned LANE_MASKS = 1u << GROUP;
constexpr unsigned char SHUFFLE_ZERO = 0x80;
// Runs of two-byte characters a window must hold for the decoder to take
// it (see big5hk2008_decode_blocks).
constexpr unsigned MIN_RUNS = 4;

// For each set of eight lanes, the byte shuffle that moves the 16-bit
// lanes of the set to the front in order, and the size of the set.
struct compress_tables {
    alignas(16) unsigned char shuffle[LANE_MASKS][GROUP * UCS2_UNIT];
    unsigned char count[LANE_MASKS];

    constexpr compress_tables() : shuffle{}, count{}
    {
        for (unsigned mask = 0; mask < LANE_MASKS; ++mask) {
            unsigned k = 0;
            for (unsigned lane = 0; lane < GROUP; ++lane) {
                if ((mask >> lane & 1) == 0)
                    continue;
                shuffle[mask][UCS2_UNIT * k] = static_cast<unsigned char>(UCS2_UNIT * lane);
                shuffle[mask][UCS2_UNIT * k + 1] = static_cast<unsigned char>(UCS2_UNIT * lane + 1);
                ++k;
            }
            for (unsigned j = UCS2_UNIT * k; j < GROUP * UCS2_UNIT; ++j)
                shuffle[mask][j] = SHUFFLE_ZERO;
            count[mask] = static_cast<unsigned char>(k);
        }
    }
};

constexpr compress_tables compress;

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

// Table indices of eight positions: the byte where it is ASCII, else the
// byte and the next one as a pair.
ICV_SSSE3 __m128i indices(__m128i bytes, __m128i next, bool high_half)
{
    const __m128i pair = high_half ? _mm_unpackhi_epi8(next, bytes) : _mm_unpacklo_epi8(next, bytes);
    const __m128i lead = _mm_srai_epi16(pair, 15);
    return _mm_or_si128(_mm_and_si128(lead, pair), _mm_andnot_si128(lead, _mm_srli_epi16(pair, 8)));
}

// Appends the indices of the lanes set in `starts` (eight bits) at idx + k.
ICV_SSSE3 unsigned append(uint16_t *idx, unsigned k, __m128i lanes, unsigned starts)
{
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i *>(compress.shuffle[starts]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(idx + k), _mm_shuffle_epi8(lanes, order));
    return k + compress.count[starts];
}

// One table index per character start of the window; returns their number.
ICV_SSSE3 unsigned compress_indices(const unsigned char *in, uint64_t starts, uint16_t *idx)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + WINDOW / 2));
    const __m128i lo_next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 1));
    const __m128i hi_next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + WINDOW / 2 + 1));
    const auto bits = static_cast<unsigned>(starts);
    unsigned k = 0;
    k = append(idx, k, indices(lo, lo_next, false), bits & 0xFF);
    k = append(idx, k, indices(lo, lo_next, true), bits >> 8 & 0xFF);
    k = append(idx, k, indices(hi, hi_next, false), bits >> 16 & 0xFF);
    k = append(idx, k, indices(hi, hi_next, true), bits >> 24 & 0xFF);
    return k;
}

ICV_SSSE3 __m128i gather(const uint16_t *idx)
{
    const uint16_t *u = big5hk2008_block_units.unit;
    const uint64_t low = uint64_t{u[idx[0]]} | uint64_t{u[idx[1]]} << 16 | uint64_t{u[idx[2]]} << 32 |
                         uint64_t{u[idx[3]]} << 48;
    const uint64_t high = uint64_t{u[idx[4]]} | uint64_t{u[idx[5]]} << 16 | uint64_t{u[idx[6]]} << 32 |
                          uint64_t{u[idx[7]]} << 48;
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

ICV_SSSE3 __m128i to_big_endian(__m128i v)
{
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm_shuffle_epi8(v, swap);
}

// The starting position of character j of the window.
unsigned start_of(uint64_t starts, unsigned j)
{
    for (unsigned i = 0; i < j; ++i)
        starts &= starts - 1;
    return static_cast<unsigned>(__builtin_ctzll(starts));
}

// Set bits of a 16-bit mask, without a branch (the baseline instruction
// set has no population count).
unsigned count_bits(unsigned bits)
{
    bits = bits - (bits >> 1 & 0x5555u);
    bits = (bits & 0x3333u) + (bits >> 2 & 0x3333u);
    bits = (bits + (bits >> 4)) & 0x0F0Fu;
    return (bits + (bits >> 8)) & 0x1Fu;
}

enum class group_result { stored, stopped };

// Eight characters from idx[0..7] to dst.  Lanes below `skip` were stored
// and counted by the group before (groups near a window's end overlap the
// one before rather than reach past the last character).  On a lane that
// is the step's, stores the lanes before it exactly and reports in
// *stop_lane where it stopped.
[[gnu::always_inline]] ICV_SSSE3 inline group_result put_group(const uint16_t *idx, unsigned char *dst,
                                                               unsigned skip, block_span &s, unsigned *stop_lane)
{
    const __m128i v = gather(idx);
    const __m128i beyond = _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(MARK_BEYOND_BMP)));
    __m128i step = _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(MARK_STEP)));
    if (!s.substitute_beyond_bmp)
        step = _mm_or_si128(step, beyond);
    const auto beyond_bits = static_cast<unsigned>(_mm_movemask_epi8(beyond));
    const auto step_bits = static_cast<unsigned>(_mm_movemask_epi8(step));
    const unsigned new_lanes = ~((1u << (UCS2_UNIT * skip)) - 1);
    const __m128i units = to_big_endian(_mm_or_si128(_mm_andnot_si128(beyond, v),
                                                     _mm_and_si128(beyond, _mm_set1_epi16(QUESTION_MARK))));
    if (step_bits == 0) [[likely]] {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), units);
        s.non_identical += count_bits(beyond_bits & new_lanes);
        return group_result::stored;
    }
    const auto lane = static_cast<unsigned>(__builtin_ctz(step_bits)) / UCS2_UNIT;
    alignas(16) unsigned char scratch[GROUP * UCS2_UNIT];
    _mm_store_si128(reinterpret_cast<__m128i *>(scratch), units);
    std::memcpy(dst, scratch, lane * UCS2_UNIT);
    const unsigned below_stop = (1u << (UCS2_UNIT * lane)) - 1;
    if (s.substitute_beyond_bmp)
        s.non_identical += count_bits(beyond_bits & new_lanes & below_stop);
    *stop_lane = lane;
    return group_result::stopped;
}

// A window without high bytes: widened directly.
ICV_SSSE3 void widen_window(const unsigned char *in, unsigned char *out)
{
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t half = 0; half < WINDOW; half += WINDOW / 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + half));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + UCS2_UNIT * half), _mm_unpacklo_epi8(zero, v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + UCS2_UNIT * half + sizeof v),
                         _mm_unpackhi_epi8(zero, v));
    }
}

ICV_SSSE3 uint64_t high_bytes(const unsigned char *in)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + WINDOW / 2));
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lo))) |
           static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hi))) << (WINDOW / 2);
}

// Converts one window that holds high bytes; returns false where it
// stopped before a character of the step's (s then points at it).
ICV_SSSE3 bool decode_window(block_span &s, uint64_t leads)
{
    // A lead at the last byte begins the next window.
    const uint64_t cut = leads >> (WINDOW - 1) & 1;
    const std::size_t length = WINDOW - cut;
    const uint64_t starts = ~(leads << 1) & ((uint64_t{1} << length) - 1);
    uint16_t idx[WINDOW + GROUP];
    const unsigned k = compress_indices(s.in, starts, idx);
    ICV_ASSERT(k >= MIN_CHARACTERS && k <= WINDOW, "k >= MIN_CHARACTERS && k <= WINDOW");

    // Groups at 0, 8, 16, 24 while characters are left, the last moved
    // back to end at the last character: no store past the window's output.
    unsigned covered = 0;
    for (unsigned i = 0; covered < k; ++i) {
        const unsigned at = std::min(GROUP * i, k - GROUP);
        unsigned stop_lane = 0;
        if (put_group(idx + at, s.out + UCS2_UNIT * at, covered - at, s, &stop_lane) == group_result::stopped) {
            const unsigned j = at + stop_lane;
            s.in += start_of(starts, j);
            s.out += UCS2_UNIT * j;
            return false;
        }
        covered = std::min(GROUP * (i + 1), k);
    }
    s.in += length;
    s.out += UCS2_UNIT * k;
    return true;
}

// Whether the mask of run starts holds `wanted` runs at least.
bool has_runs(uint64_t starts, unsigned wanted)
{
    for (unsigned n = 0; n < wanted; ++n) {
        if (starts == 0)
            return false;
        starts &= starts - 1;
    }
    return true;
}

} // namespace

bool big5hk2008_block_decoder_available() { return __builtin_cpu_supports("ssse3") != 0; }

ICV_SSSE3 void big5hk2008_decode_blocks(block_span &s)
{
    // A window needs one byte past it readable (the pair of its last
    // position) and room for a unit per byte.
    while (static_cast<std::size_t>(s.in_end - s.in) > WINDOW &&
           static_cast<std::size_t>(s.out_end - s.out) >= WINDOW * UCS2_UNIT) {
        const uint64_t high = high_bytes(s.in);
        if (high == 0) {
            widen_window(s.in, s.out);
            s.in += WINDOW;
            s.out += WINDOW * UCS2_UNIT;
            continue;
        }
        // A window with fewer runs of two-byte characters than this
        // switches between the plain ASCII and two-byte loops a few times
        // only, and they convert runs with fewer instructions per
        // character: theirs.
        const uint64_t leads = lead_positions(high);
        const uint64_t pair_bytes = (leads | leads << 1) & WINDOW_BITS;
        if (!has_runs(pair_bytes & ~(pair_bytes << 1), MIN_RUNS)) {
            s.loops_until = s.in + WINDOW;
            return;
        }
        if (!decode_window(s, leads))
            return;
    }
}

#else

bool big5hk2008_block_decoder_available() { return false; }

void big5hk2008_decode_blocks(block_span &) {}

#endif
