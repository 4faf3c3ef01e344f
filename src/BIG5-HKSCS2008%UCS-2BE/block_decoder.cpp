// Block decoder: one 32-byte window at a time, without a branch per
// character.  The window's bytes are classified with vector compares; the
// lead bytes follow from the runs of high bytes (a lead is a high byte
// whose predecessor is no lead, so within a run they alternate from its
// first byte); every character start then gives one table index (for ASCII
// the byte itself, for a pair lead << 8 | trail), and eight table loads at a
// time make one 16-byte store.  A window always begins at a character
// start, so nothing is carried from one window to the next except a lead
// at its last byte, which the next window begins with.
//
// The table holds the big-endian-to-be unit of every character it
// converts, and two marks: beyond U+FFFF ("?" when allowed, counted) and
// the step's (everything else: illegal or unmapped codes, composed
// characters, bytes that begin no character).

#include "BIG5-HKSCS2008%UCS-2BE/block_decoder.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/BIG5-HKSCS2008_index.h"
#include "generic_iconv/icv_assert.h"

#if defined(__SSE2__)

namespace {

constexpr std::size_t WINDOW = 32;
constexpr std::size_t UCS2_UNIT = 2;
constexpr std::size_t GROUP = 8; // table loads per 16-byte store
constexpr unsigned char ASCII_END = 0x80;
constexpr uint16_t MARK_STEP = 0xFFFF;
constexpr uint16_t MARK_BEYOND_BMP = 0xFFFE;
constexpr uint16_t QUESTION_MARK = 0x003F;
constexpr uint64_t EVEN_POSITIONS = 0x5555555555555555ull;
constexpr uint64_t ODD_POSITIONS = ~EVEN_POSITIONS;
constexpr unsigned INDEX_SPACE = 1u << 16;

// Native-order units by table index; see the file comment.
struct block_table {
    uint16_t unit[INDEX_SPACE];

    block_table() : unit{}
    {
        for (uint16_t &u : unit)
            u = MARK_STEP;
        for (unsigned b = 0; b < ASCII_END; ++b)
            unit[b] = static_cast<uint16_t>(b);
        for (unsigned row = 0; row < BIG5HK_INDEX_LEADS; ++row) {
            for (unsigned column = 0; column < BIG5HK_INDEX_TRAILS; ++column) {
                const uint32_t slot = big5hk2008_direct_index.slot[row * BIG5HK_INDEX_TRAILS + column];
                const unsigned code = (row + BIG5HK_INDEX_LEAD_MIN) << 8 | (column + BIG5HK_INDEX_TRAIL_MIN);
                unit[code] = classify(slot);
            }
        }
    }

    static uint16_t classify(uint32_t slot)
    {
        const uint32_t v = slot & BIG5HK_INDEX_VALUE_MASK;
        const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
        if (v == 0 || (slot & BIG5HK_INDEX_COMPOSED) != 0 || surrogate)
            return MARK_STEP;
        if (v <= BIG5HK_BMP_PLAIN_MAX)
            return static_cast<uint16_t>(v);
        if (v > 0xFFFF)
            return MARK_BEYOND_BMP;
        return MARK_STEP;
    }
};

const block_table table;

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

// One table index per character start: the byte for ASCII, lead << 8 |
// trail for a pair.  Reads in[p + 1] for the window's last start, so the
// caller keeps a byte past the window readable.
unsigned compress_indices(const unsigned char *in, uint64_t starts, uint16_t *idx)
{
    unsigned k = 0;
    for (uint64_t m = starts; m != 0; m &= m - 1) {
        const auto p = static_cast<unsigned>(__builtin_ctzll(m));
        const unsigned first = in[p];
        const unsigned pair = first << 8 | in[p + 1];
        idx[k++] = static_cast<uint16_t>(pair >> ((~first >> 4) & 8));
    }
    return k;
}

__m128i gather(const uint16_t *idx)
{
    const uint16_t *u = table.unit;
    return _mm_set_epi16(static_cast<short>(u[idx[7]]), static_cast<short>(u[idx[6]]),
                         static_cast<short>(u[idx[5]]), static_cast<short>(u[idx[4]]),
                         static_cast<short>(u[idx[3]]), static_cast<short>(u[idx[2]]),
                         static_cast<short>(u[idx[1]]), static_cast<short>(u[idx[0]]));
}

__m128i to_big_endian(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

// The starting position of character j of the window.
unsigned start_of(uint64_t starts, unsigned j)
{
    for (unsigned i = 0; i < j; ++i)
        starts &= starts - 1;
    return static_cast<unsigned>(__builtin_ctzll(starts));
}

enum class group_result { stored, stopped };

// Eight characters from idx[0..7] to dst.  Lanes below `skip` were stored
// and counted by the group before (the last group of a window overlaps
// it).  On a lane that is the step's, stores the lanes before it exactly
// and reports in *stop_lane where it stopped.
group_result put_group(const uint16_t *idx, unsigned char *dst, unsigned skip, block_span &s, unsigned *stop_lane)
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
        s.non_identical += static_cast<unsigned>(__builtin_popcount(beyond_bits & new_lanes));
        return group_result::stored;
    }
    const auto lane = static_cast<unsigned>(__builtin_ctz(step_bits)) / UCS2_UNIT;
    alignas(16) unsigned char scratch[GROUP * UCS2_UNIT];
    _mm_store_si128(reinterpret_cast<__m128i *>(scratch), units);
    std::memcpy(dst, scratch, lane * UCS2_UNIT);
    const unsigned below_stop = (1u << (UCS2_UNIT * lane)) - 1;
    if (s.substitute_beyond_bmp)
        s.non_identical += static_cast<unsigned>(__builtin_popcount(beyond_bits & new_lanes & below_stop));
    *stop_lane = lane;
    return group_result::stopped;
}

// A window without high bytes: widened directly.
void widen_window(const unsigned char *in, unsigned char *out)
{
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t half = 0; half < WINDOW; half += WINDOW / 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + half));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + UCS2_UNIT * half), _mm_unpacklo_epi8(zero, v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + UCS2_UNIT * half + sizeof v),
                         _mm_unpackhi_epi8(zero, v));
    }
}

uint64_t high_bytes(const unsigned char *in)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + WINDOW / 2));
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lo))) |
           static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hi))) << (WINDOW / 2);
}

} // namespace

bool big5hk2008_block_decoder_available() { return true; }

void big5hk2008_decode_blocks(block_span &s)
{
    // A window needs one byte past it readable (compress_indices) and room
    // for a unit per byte.
    while (static_cast<std::size_t>(s.in_end - s.in) > WINDOW &&
           static_cast<std::size_t>(s.out_end - s.out) >= WINDOW * UCS2_UNIT) {
        const uint64_t high = high_bytes(s.in);
        if (high == 0) {
            widen_window(s.in, s.out);
            s.in += WINDOW;
            s.out += WINDOW * UCS2_UNIT;
            continue;
        }
        const uint64_t leads = lead_positions(high);
        // A lead at the last byte begins the next window.
        const uint64_t cut = leads >> (WINDOW - 1) & 1;
        const std::size_t length = WINDOW - cut;
        const uint64_t starts = ~(leads << 1) & ((uint64_t{1} << length) - 1);
        uint16_t idx[WINDOW];
        const unsigned k = compress_indices(s.in, starts, idx);
        ICV_ASSERT(k >= GROUP, "k >= GROUP");

        unsigned stop_lane = 0;
        unsigned g = 0;
        bool stopped = false;
        for (; g + GROUP <= k; g += GROUP) {
            if (put_group(idx + g, s.out + UCS2_UNIT * g, 0, s, &stop_lane) == group_result::stopped) {
                stopped = true;
                break;
            }
        }
        if (!stopped && g < k) {
            // The last group ends at the last character and overlaps the
            // one before, so no store reaches past the window's output.
            const unsigned last = k - GROUP;
            if (put_group(idx + last, s.out + UCS2_UNIT * last, g - last, s, &stop_lane) ==
                group_result::stopped) {
                stopped = true;
                g = last;
            }
        }
        if (stopped) {
            const unsigned j = g + stop_lane;
            s.in += start_of(starts, j);
            s.out += UCS2_UNIT * j;
            return;
        }
        s.in += length;
        s.out += UCS2_UNIT * k;
    }
}

#else

bool big5hk2008_block_decoder_available() { return false; }

void big5hk2008_decode_blocks(block_span &) {}

#endif
