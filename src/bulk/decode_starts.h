// Pass 1 of the two-pass decoders: the character starts of a stretch of
// BIG5-HKSCS2008 input and the little-endian 16-bit word at each start
// (first | second << 8, the index of the decoders' tables), packed into an
// array, 64 bytes at a time and without a branch per character.  Shared by
// the decoders of every target form; only translation units built for AVX2
// include it (the compress table it reads is data, built while compiling,
// in decode_starts_table.cpp).
//
// A position is a character start unless the byte before it is a lead; a
// lead is a byte of 0x80 or more at a start (whether it is a valid lead is
// the tables' business: every word that is no plain character maps to the
// step's mark).  Within a run of such bytes the leads are therefore at an
// even distance from the run's first byte, which is a start, except where
// the stretch's block begins with a trail (the one-bit carry from the
// block before).  It reads nothing outside [in, in + available).
#pragma once

#if !defined(__AVX2__) || !defined(__BMI__) || !defined(__POPCNT__)
#error "decode_starts.h is for translation units built for AVX2, BMI1 and POPCNT"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "generic_iconv/icv_assert.h"

// For each mask of 8 16-bit lanes, the byte shuffle that packs the lanes
// whose bit is set to the front, in order (the rest zero).
struct big5hk2008_compress_controls {
    unsigned char control[256][16];
};
extern const big5hk2008_compress_controls big5hk2008_compress_table;

// Everything below has internal linkage: built for AVX2, no copy of it may
// stand in for a function of a file built without.
namespace big5hk2008_starts {
namespace {

inline constexpr std::size_t BLOCK = 64;

// What pass 1 found in a stretch.
struct found {
    std::size_t consumed;    // bytes of the characters whose words were written
    std::size_t characters;  // words written
    std::size_t rounds;      // ASCII characters that follow a two-byte character
    std::size_t ascii;       // ASCII characters
};

// Lead bytes among the high bytes of a block whose first byte is a start.
inline uint64_t lead_positions(uint64_t high)
{
    constexpr uint64_t EVEN = 0x5555555555555555ull;
    const uint64_t run_starts = high & ~(high << 1);
    // Adding a run's first bit clears the run: what stays set are the runs
    // that begin at odd positions.
    const uint64_t odd_runs = high & (high + (run_starts & EVEN));
    const uint64_t even_runs = high & ~odd_runs;
    return (even_runs & EVEN) | (odd_runs & ~EVEN);
}

// The 8 words of one 128-bit half of v whose lanes are set in mask, packed
// at out; returns the count.
template <int half> [[gnu::always_inline]] inline unsigned pack_half(__m256i shuffled, unsigned mask, uint16_t *out)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_extracti128_si256(shuffled, half));
    return static_cast<unsigned>(__builtin_popcount(mask));
}

[[gnu::always_inline]] inline __m256i controls(unsigned low_mask, unsigned high_mask)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(big5hk2008_compress_table.control[low_mask]));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(big5hk2008_compress_table.control[high_mask]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// One block of 64 bytes (v0: bytes 0..31, v1: 32..63; next: byte 64, or
// 0 where there is none): the words at the starts in `starts` packed at
// out (which takes 64 words and 8 of slack).  Returns the count.
[[gnu::always_inline]] inline std::size_t pack_words(__m256i v0, __m256i v1, unsigned next, uint64_t starts, uint16_t *out)
{
    // Each byte beside the one after it: the block shifted by one byte.
    const __m256i v0_next = _mm256_alignr_epi8(_mm256_permute2x128_si256(v0, v1, 0x21), v0, 1);
    const __m256i carry = _mm256_castsi128_si256(_mm_cvtsi32_si128(static_cast<int>(next)));
    const __m256i v1_next = _mm256_alignr_epi8(_mm256_permute2x128_si256(v1, carry, 0x21), v1, 1);
    // Words 0-7 | 16-23, 8-15 | 24-31, 32-39 | 48-55, 40-47 | 56-63.
    const __m256i w0 = _mm256_unpacklo_epi8(v0, v0_next);
    const __m256i w1 = _mm256_unpackhi_epi8(v0, v0_next);
    const __m256i w2 = _mm256_unpacklo_epi8(v1, v1_next);
    const __m256i w3 = _mm256_unpackhi_epi8(v1, v1_next);
    const auto m = [starts](unsigned group) { return static_cast<unsigned>(starts >> (8 * group)) & 0xFF; };
    const __m256i p0 = _mm256_shuffle_epi8(w0, controls(m(0), m(2)));
    const __m256i p1 = _mm256_shuffle_epi8(w1, controls(m(1), m(3)));
    const __m256i p2 = _mm256_shuffle_epi8(w2, controls(m(4), m(6)));
    const __m256i p3 = _mm256_shuffle_epi8(w3, controls(m(5), m(7)));
    uint16_t *at = out;
    at += pack_half<0>(p0, m(0), at);
    at += pack_half<0>(p1, m(1), at);
    at += pack_half<1>(p0, m(2), at);
    at += pack_half<1>(p1, m(3), at);
    at += pack_half<0>(p2, m(4), at);
    at += pack_half<0>(p3, m(5), at);
    at += pack_half<1>(p2, m(6), at);
    at += pack_half<1>(p3, m(7), at);
    return static_cast<std::size_t>(at - out);
}

inline uint64_t high_mask(__m256i v0, __m256i v1)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v0))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v1))) << 32;
}

// Where pass 1 stands between blocks.
struct walk {
    found f{0, 0, 0, 0};
    uint64_t carry = 0;     // the block begins with a trail
    uint64_t last_trail = 0; // the byte before the block is a trail
};

// One block of `bytes` bytes (v0, v1; the rest of the lanes 0) followed by
// `next` (0 where the input ends there, has_next false).  Returns false
// where a lead at its last byte has no trail in the input: the walk ends
// before that lead.
[[gnu::always_inline]] inline bool walk_block(walk &w, __m256i v0, __m256i v1, unsigned bytes, unsigned next,
                                              bool has_next, uint16_t *out)
{
    const uint64_t valid = bytes == BLOCK ? ~uint64_t{0} : (uint64_t{1} << bytes) - 1;
    const uint64_t high = high_mask(v0, v1) & valid;
    const uint64_t leads = lead_positions(high & ~w.carry);
    const uint64_t trails = (leads << 1 | w.carry) & valid;
    uint64_t starts = ~trails & valid;
    // The shape, as the plain loops would meet it: their rounds (an ASCII
    // run and a two-byte run) end where an ASCII character follows a
    // two-byte one.
    const uint64_t ascii = starts & ~high;
    w.f.rounds += static_cast<std::size_t>(__builtin_popcountll(ascii & (trails << 1 | w.last_trail)));
    w.f.ascii += static_cast<std::size_t>(__builtin_popcountll(ascii));
    w.last_trail = trails >> 63;
    // A lead at the block's last byte takes the byte after as its trail.
    const uint64_t cut = leads >> (bytes - 1) & 1;
    const bool whole = cut == 0 || has_next;
    if (!whole)
        starts &= ~(uint64_t{1} << (bytes - 1));
    w.f.characters += pack_words(v0, v1, next, starts, out + w.f.characters);
    w.f.consumed += bytes - (whole ? 0 : 1);
    w.carry = whole ? cut : 0;
    return whole;
}

// The `bytes` (under BLOCK) bytes at in copied to a zeroed block without
// reading past them: from 16 bytes on, by two overlapping loads of the
// widest vector they hold (a variable-length copy would call memcpy).
[[gnu::always_inline]] inline void copy_short(unsigned char *copy, const unsigned char *in, unsigned bytes)
{
    if (bytes >= 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + bytes - 32),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + bytes - 32)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)));
    } else if (bytes >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(copy + bytes - 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + bytes - 16)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(copy), _mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
    } else {
        __builtin_memcpy(copy, in, bytes);
    }
}

// The last, short block of the input, from a copy: nothing past the
// input is read (a lead at its end is left out).
[[gnu::always_inline]] inline void walk_short_block(walk &w, const unsigned char *in, unsigned bytes, uint16_t *out)
{
    alignas(32) unsigned char copy[BLOCK] = {};
    copy_short(copy, in, bytes);
    const __m256i v0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(copy));
    const __m256i v1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(copy + 32));
    walk_block(w, v0, v1, bytes, 0, false, out);
}

// Pass 1 over the `length` bytes at in, of which the first is a character
// start; `available` (at least length) bytes are readable there, so that a
// lead at the last position may take its trail from the byte after.  A lead
// whose trail lies past `available` is left out, with its byte.  A length
// that is not whole blocks must be all that is available.  Writes the
// words at out, which takes length + 8 words.
[[gnu::always_inline]] inline found find_starts(const unsigned char *in, std::size_t length, std::size_t available,
                                                uint16_t *out)
{
    walk w;
    std::size_t at = 0;
    for (; length - at >= BLOCK; at += BLOCK) {
        const std::size_t end = at + BLOCK;
        const bool has_next = end < available;
        const unsigned next = has_next ? in[end] : 0;
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + at));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + at + 32));
        if (!walk_block(w, v0, v1, BLOCK, next, has_next, out))
            return w.f;
    }
    // Only the input's end cuts a stretch short of whole blocks.
    if (at < length) {
        ICV_ASSERT(length == available, "length == available");
        walk_short_block(w, in + at, static_cast<unsigned>(length - at), out);
    }
    // A trail past the stretch (the next stretch begins after it).
    w.f.consumed += w.carry;
    return w.f;
}

// Where character k (counted from 0, one of those find_starts found in the
// same stretch) begins: the starts walked again, without their words.
inline std::size_t offset_of_character(const unsigned char *in, std::size_t length, std::size_t k)
{
    uint64_t carry = 0;
    std::size_t seen = 0;
    for (std::size_t at = 0; at < length; at += BLOCK) {
        const std::size_t left = length - at;
        const auto bytes = static_cast<unsigned>(left < BLOCK ? left : BLOCK);
        alignas(32) unsigned char copy[BLOCK] = {};
        const unsigned char *block = in + at;
        if (bytes < BLOCK) {
            __builtin_memcpy(copy, block, bytes);
            block = copy;
        }
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 32));
        const uint64_t valid = bytes == BLOCK ? ~uint64_t{0} : (uint64_t{1} << bytes) - 1;
        const uint64_t leads = lead_positions(high_mask(v0, v1) & valid & ~carry);
        uint64_t starts = ~(leads << 1 | carry) & valid;
        const auto here = static_cast<std::size_t>(__builtin_popcountll(starts));
        if (seen + here > k) {
            for (std::size_t j = k - seen; j != 0; --j)
                starts &= starts - 1;
            return at + static_cast<std::size_t>(__builtin_ctzll(starts));
        }
        seen += here;
        carry = leads >> (bytes - 1) & 1;
    }
    ICV_ASSERT(false, "character k is in the stretch");
    return length;
}

} // namespace
} // namespace big5hk2008_starts
