// Block decoder of BIG5-HKSCS2008%UTF-8: 64 bytes at a time, without a
// branch per switch between ASCII and two-byte characters.
//
// Pass 1 finds a block's character starts with two vector compares: the
// high bytes' mask, and from it the lead bytes by mask arithmetic on runs
// of high bytes (in a run that begins at a character start, leads and
// trails alternate from its first byte; a lead at the block's last byte
// carries one bit into the next block, whose first byte is its trail).
// Pass 2 walks the starts with bit scans: the two bytes at a start, loaded
// as one little-endian word, index the block units table (ASCII bytes give
// their own unit whatever follows them); the unit indexes the table of
// UTF-8 forms, whose entry is stored whole (four bytes) and the output
// advanced by its length.  The only branch per character is the one on the
// mark bit of that length, taken for characters beyond U+FFFF (their four
// bytes from the table of surrogate pairs) and for the step's characters
// (where the decoder stops).  Blocks without high bytes are copied.
//
// Built with AVX2 (this file alone, per-source options); runs only where
// big5hk2008_utf8_blocks_available() said so.  It calls no inline function
// of another header, so that no copy built with AVX2 can stand in for the
// one other files use.

#include "bulk/decode_utf8_blocks.h"

#include <cstring>

#include "encodings/BIG5-HKSCS2008_index.h"

#if defined(__AVX2__) && defined(__BMI__) && defined(__BMI2__) && defined(__POPCNT__)
#include <immintrin.h>

namespace {

constexpr std::size_t BLOCK = 64;
// The trail of a lead at the block's last byte lies past the block.
constexpr std::size_t READ_AHEAD = 1;
// Output of a block at most: two bytes per input byte (four for a two-byte
// character), one more for a lead at its last byte, and the last entry's
// store.
constexpr std::size_t BLOCK_ROOM = 2 * BLOCK + 2 + UTF8_BLOCK_ENTRY_BYTES;
constexpr uint64_t EVEN_POSITIONS = 0x5555555555555555ull;
constexpr uint64_t ODD_POSITIONS = ~EVEN_POSITIONS;

// The decoder hands back after SPARSE_BLOCKS blocks in a row with at most
// SPARSE_ROUNDS runs of ASCII each (or none at all): there the plain loops'
// runs are long enough that their branches are predicted.
constexpr unsigned SPARSE_ROUNDS = 1;
constexpr unsigned SPARSE_BLOCKS = 4;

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

// The four UTF-8 bytes of the character beyond U+FFFF at `at` (a lead,
// its trail after it), from its surrogate pair.
[[gnu::always_inline]] inline void store_beyond_bmp(unsigned char *out, const unsigned char *at)
{
    const unsigned code = static_cast<unsigned>(at[0]) << 8 | at[1];
    const uint16_t *pair = big5hk2008_utf16_pairs.pair[code - BIG5HK_PAIRS_CODE_MIN];
    const uint32_t v = utf16_form::SUPPLEMENTARY_MIN +
                       ((static_cast<uint32_t>(pair[0]) - utf16_form::HIGH_SURROGATE_MIN)
                        << utf16_form::SURROGATE_PAYLOAD_BITS) +
                       (static_cast<uint32_t>(pair[1]) - utf16_form::LOW_SURROGATE_MIN);
    out[0] = static_cast<unsigned char>(0xF0 | v >> 18);
    out[1] = static_cast<unsigned char>(0x80 | (v >> 12 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (v >> 6 & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
}

} // namespace

utf8_blocks_end big5hk2008_utf8_decode_blocks(utf8_block_span &s)
{
    const unsigned char *in = s.in;
    unsigned char *out = s.out;
    uint64_t carry = 0; // the block's first byte is the trail of the last one's last lead
    unsigned sparse = 0;
    utf8_blocks_end why = utf8_blocks_end::input_or_room;
    while (static_cast<std::size_t>(s.in_end - in) >= BLOCK + READ_AHEAD &&
           static_cast<std::size_t>(s.out_end - out) >= BLOCK_ROOM) {
        uint64_t high = high_bytes(in);
        if ((high | carry) == 0) {
            copy_block(in, out);
            in += BLOCK;
            out += BLOCK;
            if (++sparse >= SPARSE_BLOCKS) {
                why = utf8_blocks_end::sparse;
                break;
            }
            continue;
        }
        high &= ~carry;
        const uint64_t leads = lead_positions(high);
        const uint64_t starts = ~(leads << 1 | carry);
        const uint64_t ascii = starts & ~high;
        const auto rounds = static_cast<unsigned>(_mm_popcnt_u64(ascii & ~(ascii << 1)));
        sparse = rounds <= SPARSE_ROUNDS ? sparse + 1 : 0;

        uint64_t m = starts;
        unsigned char *o = out;
        do {
            const auto at = static_cast<unsigned>(_tzcnt_u64(m));
            m = _blsr_u64(m);
            uint16_t word; // the byte at the start first: the table's index
            std::memcpy(&word, in + at, sizeof word);
            const uint16_t unit = big5hk2008_block_units.unit[word];
            const unsigned char *form = big5hk2008_utf8_unit_forms.entry[unit];
            const unsigned len = form[UTF8_BLOCK_LENGTH_AT];
            if ((len & UTF8_BLOCK_MARK_LENGTH) != 0) [[unlikely]] {
                if (unit != BIG5HK_BLOCK_BEYOND_BMP) {
                    s.in = in + at;
                    s.out = o;
                    return utf8_blocks_end::step;
                }
                store_beyond_bmp(o, in + at);
                o += UTF8_BLOCK_MARK_LENGTH;
                continue;
            }
            std::memcpy(o, form, UTF8_BLOCK_ENTRY_BYTES);
            o += len;
        } while (m != 0);
        out = o;
        carry = leads >> (BLOCK - 1);
        in += BLOCK;
        if (sparse >= SPARSE_BLOCKS) {
            why = utf8_blocks_end::sparse;
            break;
        }
    }
    // A lead at the last block's end took its trail, the next byte.
    s.in = in + carry;
    s.out = out;
    return why;
}

#else

utf8_blocks_end big5hk2008_utf8_decode_blocks(utf8_block_span &) { return utf8_blocks_end::input_or_room; }

#endif
