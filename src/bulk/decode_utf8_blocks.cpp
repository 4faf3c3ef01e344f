// Block decoder of BIG5-HKSCS2008%UTF-8: 64 bytes at a time, without a
// branch per switch between ASCII and two-byte characters.
//
// Pass 1 finds a block's lead bytes (it begins at a character start) with
// two vector compares and mask arithmetic on runs of high bytes: in a run
// that begins at a character start, leads and trails alternate from its
// first byte.  Pass 2 walks the leads with bit scans: the ASCII run before
// a lead is copied sixteen bytes at a time (one copy for runs up to
// sixteen bytes, whatever their length) and the output advanced by its
// length; the lead and its trail (the code) index the pre-encoded table
// the plain loops use
// (big5hk2008_utf8_units), whose entry is stored whole (four bytes) and the
// output advanced by its length.  The block ends after its last two-byte
// character (the ASCII after it begins the next block); blocks without
// high bytes are copied.  The only branch per character is the one on a
// length of 0, taken for characters beyond U+FFFF (their four bytes from
// the table of surrogate pairs, which holds nothing for any other code) and
// for the step's characters (where the decoder stops).
//
// Built with AVX2 (this file alone, per-source options); runs only where
// big5hk2008_utf8_blocks_available() said so.  It calls no inline function
// of another header, so that no copy built with AVX2 can stand in for the
// one other files use.

#include "bulk/decode_utf8_blocks.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The tables are this module's own (hidden) data: addressed directly, not
// through the global offset table (whose loads the loop repeated).
#pragma GCC visibility push(hidden)
#include "encodings/BIG5-HKSCS2008_index.h"
#pragma GCC visibility pop

#if defined(__x86_64__) && defined(__AVX2__) && defined(__BMI__) && defined(__BMI2__) && defined(__POPCNT__)
#include <immintrin.h>

namespace {

constexpr std::size_t BLOCK = 64;
constexpr unsigned PAIR = 2;
// ASCII runs are copied sixteen bytes at a time: the last copy of a run
// that ends at the block's last lead reads up to COPY - 1 bytes past the
// block.
constexpr unsigned COPY = 16;
constexpr std::size_t READ_AHEAD = COPY;
// Output of a block at most: two bytes per input byte (four for a two-byte
// character), two more for a lead at its last byte (its trail lies past
// it), and the last copy's or entry's store.
constexpr std::size_t BLOCK_ROOM = 2 * BLOCK + 2 * PAIR + COPY;
constexpr unsigned BEYOND_BMP_BYTES = 4;
static_assert(BIG5HK2008_UTF8_ENTRY_BYTES == 4);
constexpr uint64_t EVEN_POSITIONS = 0x5555555555555555ull;
constexpr uint64_t ODD_POSITIONS = ~EVEN_POSITIONS;

// The decoder hands back after SPARSE_BLOCKS blocks in a row that each hold
// at most one run of ASCII, or LOOP_PAIRS_PER_ROUND two-byte characters or
// more per run: there the plain loops' branches are predicted well enough
// that their lower cost per two-byte character wins (the loops' sample
// asks the same of the text before they hand it over, decode_bulk.cpp).
constexpr unsigned SPARSE_BLOCKS = 4;
constexpr unsigned LOOP_PAIRS_PER_ROUND = 11;

[[gnu::always_inline]] inline uint64_t high_bytes(const unsigned char *in)
{
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + BLOCK / 2));
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lo))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << (BLOCK / 2);
}

[[gnu::always_inline]] inline void copy_block(const unsigned char *in, unsigned char *out)
{
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + BLOCK / 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + BLOCK / 2), hi);
}

[[gnu::always_inline]] inline void copy16(unsigned char *out, const unsigned char *in)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
}

// Lead bytes of a block whose first byte is a character start, from the
// mask of its high bytes: in each run of high bytes, those at an even
// distance from the run's first byte.
[[gnu::always_inline]] inline uint64_t lead_positions(uint64_t high)
{
    const uint64_t run_starts = high & ~(high << 1);
    // Adding a run's first bit clears the run: what stays set is the runs
    // that begin at odd positions.
    const uint64_t odd_runs = high & (high + (run_starts & EVEN_POSITIONS));
    const uint64_t even_runs = high & ~odd_runs;
    return (even_runs & EVEN_POSITIONS) | (odd_runs & ODD_POSITIONS);
}

// The number of UTF-8 bytes of an entry of big5hk2008_utf8_units (its
// last byte), 0 for every code that is not a plain BMP character.
[[gnu::always_inline]] inline std::size_t entry_length(uint32_t entry)
{
    if constexpr (std::endian::native == std::endian::little)
        return entry >> (8 * BIG5HK2008_UTF8_LENGTH_AT);
    else
        return entry & 0xFF;
}

// The four UTF-8 bytes of the character beyond U+FFFF at `lead` (its
// trail after it), from its surrogate pair, and the output after them; null
// where the character is the step's.  Out of line: the loop keeps its
// registers.
[[gnu::noinline]] unsigned char *store_beyond_bmp(unsigned char *out, const unsigned char *lead)
{
    const unsigned code = static_cast<unsigned>(lead[0]) << 8 | lead[1];
    const uint16_t *pair = big5hk2008_utf16_pairs.pair[code - BIG5HK2008_PAIRS_CODE_MIN];
    if (pair[0] == 0) // exactly the characters beyond U+FFFF have a pair
        return nullptr;
    const uint32_t v = utf16_form::SUPPLEMENTARY_MIN +
                       ((static_cast<uint32_t>(pair[0]) - utf16_form::HIGH_SURROGATE_MIN)
                        << utf16_form::SURROGATE_PAYLOAD_BITS) +
                       (static_cast<uint32_t>(pair[1]) - utf16_form::LOW_SURROGATE_MIN);
    out[0] = static_cast<unsigned char>(0xF0 | v >> 18);
    out[1] = static_cast<unsigned char>(0x80 | (v >> 12 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (v >> 6 & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return out + BEYOND_BMP_BYTES;
}

} // namespace

namespace {

// Why a block's walk stopped.
enum class block_end { done, step };

// Walks a block's leads (at least one) from `blk`, a character start: the
// ASCII run before each lead copied sixteen bytes at a time, the character
// from the tables.  The block ends after its last two-byte character (the
// ASCII after it begins the next); `*next` and `*o` are left after it, or
// before the step's character.  Reads up to READ_AHEAD bytes past the
// block's last lead.
[[gnu::always_inline]] inline block_end walk_leads(const unsigned char *blk, uint64_t m, const unsigned char **next_at,
                                                   unsigned char **o_at)
{
    const unsigned char *next = blk; // the byte after the last two-byte character
    unsigned char *o = *o_at;
    do {
        const unsigned char *lead = blk + _tzcnt_u64(m);
        m = _blsr_u64(m);
        const auto run = static_cast<std::size_t>(lead - next);
        copy16(o, next);
        if (run > COPY) [[unlikely]] {
            for (std::size_t k = COPY; k < run; k += COPY)
                copy16(o + k, next + k);
        }
        o += run;
        const std::size_t code = std::size_t{lead[0]} << 8 | lead[1];
        uint32_t entry;
        std::memcpy(&entry, big5hk2008_utf8_units.entry[code], sizeof entry);
        const std::size_t len = entry_length(entry);
        if (len == 0) [[unlikely]] {
            unsigned char *const after = store_beyond_bmp(o, lead);
            if (after == nullptr) {
                *next_at = lead;
                *o_at = o;
                return block_end::step;
            }
            next = lead + PAIR;
            o = after;
            continue;
        }
        next = lead + PAIR;
        std::memcpy(o, &entry, sizeof entry);
        o += len;
    } while (m != 0);
    *next_at = next;
    *o_at = o;
    return block_end::done;
}

// A block's sparseness as the loop below counts it.
[[gnu::always_inline]] inline bool sparse_block(uint64_t high, uint64_t leads, unsigned pairs_per_round)
{
    const uint64_t ascii = ~(leads << 1) & ~high;
    const auto rounds = static_cast<unsigned>(_mm_popcnt_u64(ascii & ~(ascii << 1)));
    const auto pairs = static_cast<unsigned>(_mm_popcnt_u64(leads));
    return rounds <= 1 || pairs >= pairs_per_round * rounds;
}

// Input shorter than a block and its read-ahead (a small call, or the end
// of a large one): SHORT_MIN bytes or more of it are copied into a block
// padded with NUL (ASCII, so no lead lies past the input), whose copy reads
// nothing past the input.  A lead at the input's last byte (its trail cut
// off by the end) is left to the loops, as is the ASCII after the last
// two-byte character.  Where such a block ends a small call (under
// SMALL_INPUT bytes, too few for the test of SPARSE_BLOCKS blocks in a row,
// as the loops count a sample only in larger ones), it hands the text back
// to the loops with SHORT_PAIRS_PER_ROUND two-byte
// characters per ASCII run or more: at 64 bytes the decoder's set-up and
// copy cost more than the loops' mispredictions there (the loops take a
// small call's text over with fewer, decode_bulk.cpp).
constexpr std::size_t SHORT_MIN = 16;
constexpr unsigned SHORT_PAIRS_PER_ROUND = 8;
constexpr std::size_t SMALL_INPUT = 256;

[[gnu::noinline]] utf8_blocks_end decode_short_block(utf8_block_span &s, const unsigned char *in, unsigned char *out,
                                                     bool small_call, utf8_blocks_end why)
{
    const auto n = static_cast<std::size_t>(s.in_end - in);
    // At most two output bytes per input byte, the last store's overhang.
    if (n < SHORT_MIN || static_cast<std::size_t>(s.out_end - out) < 2 * n + 2 * PAIR + COPY) {
        s.in = in;
        s.out = out;
        return why;
    }
    alignas(32) unsigned char blk[BLOCK + READ_AHEAD] = {};
    std::memcpy(blk, in, n);
    const uint64_t high = high_bytes(blk);
    uint64_t leads = high == 0 ? 0 : lead_positions(high);
    if (n <= BLOCK)
        leads &= ~(uint64_t{1} << (n - 1)); // its trail lies past the input
    if (small_call && (leads == 0 || sparse_block(high, leads, SHORT_PAIRS_PER_ROUND)))
        why = utf8_blocks_end::sparse;
    if (leads == 0) {
        s.in = in;
        s.out = out;
        return why;
    }
    const unsigned char *next;
    unsigned char *o = out;
    const block_end e = walk_leads(blk, leads, &next, &o);
    s.in = in + (next - blk);
    s.out = o;
    return e == block_end::step ? utf8_blocks_end::step : why;
}

} // namespace

utf8_blocks_end big5hk2008_utf8_decode_blocks(utf8_block_span &s)
{
    const unsigned char *in = s.in;
    unsigned char *out = s.out;
    unsigned sparse = 0;
    utf8_blocks_end why = utf8_blocks_end::input_or_room;
    while (static_cast<std::size_t>(s.in_end - in) >= BLOCK + READ_AHEAD &&
           static_cast<std::size_t>(s.out_end - out) >= BLOCK_ROOM) {
        const uint64_t high = high_bytes(in);
        if (high == 0) {
            copy_block(in, out);
            in += BLOCK;
            out += BLOCK;
            if (++sparse >= SPARSE_BLOCKS) {
                why = utf8_blocks_end::sparse;
                break;
            }
            continue;
        }
        const uint64_t leads = lead_positions(high);
        sparse = sparse_block(high, leads, LOOP_PAIRS_PER_ROUND) ? sparse + 1 : 0;
        const unsigned char *next;
        if (walk_leads(in, leads, &next, &out) == block_end::step) {
            s.in = next;
            s.out = out;
            return utf8_blocks_end::step;
        }
        in = next;
        if (sparse >= SPARSE_BLOCKS) {
            why = utf8_blocks_end::sparse;
            break;
        }
    }
    if (why == utf8_blocks_end::input_or_room && static_cast<std::size_t>(s.in_end - in) < BLOCK + READ_AHEAD)
        return decode_short_block(s, in, out, static_cast<std::size_t>(s.in_end - s.in) < SMALL_INPUT, why);
    s.in = in;
    s.out = out;
    return why;
}

#else

utf8_blocks_end big5hk2008_utf8_decode_blocks(utf8_block_span &) { return utf8_blocks_end::input_or_room; }

#endif
