#include "bulk/way_back_avx2.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <cstring>

#if defined(__AVX2__)

namespace {

constexpr unsigned BLOCK = 32;
constexpr uint64_t BLOCK_MASK = 0xFFFFFFFFu;
constexpr unsigned TRAILING_RUN = 8; // as the SSE2 strides: a long trailing ASCII run ends the stride early
constexpr unsigned CARRY_TWO = 3;    // a three-byte form at the block's last byte: both next bytes are its
constexpr uint32_t ASCII_END = 0x80;

inline uint64_t mask_of(__m256i v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
inline __m256i bytes_of(unsigned char b) { return _mm256_set1_epi8(static_cast<char>(b)); }

// Signed compares: 80..BF are -128..-65, C2..DF -62..-33, E0..EF -32..-17.
inline __m256i below(__m256i b, unsigned char limit) { return _mm256_cmpgt_epi8(bytes_of(limit), b); }
inline __m256i above(__m256i b, unsigned char limit) { return _mm256_cmpgt_epi8(b, bytes_of(limit)); }
inline __m256i between(__m256i b, unsigned char min, unsigned char max)
{
    return _mm256_and_si256(above(b, static_cast<unsigned char>(min - 1)), below(b, static_cast<unsigned char>(max + 1)));
}

// The value at sixteen bytes as characters' starts, from those bytes and
// the bytes one and two after each.
inline __m256i values_of(__m128i b0, __m128i b1, __m128i b2)
{
    const __m256i u0 = _mm256_cvtepu8_epi16(b0);
    const __m256i c1 = _mm256_and_si256(_mm256_cvtepu8_epi16(b1), _mm256_set1_epi16(0x3F));
    const __m256i c2 = _mm256_and_si256(_mm256_cvtepu8_epi16(b2), _mm256_set1_epi16(0x3F));
    const __m256i v2 = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(u0, _mm256_set1_epi16(0x1F)), 6), c1);
    const __m256i v3 = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(u0, 12), _mm256_slli_epi16(c1, 6)), c2);
    const __m256i is3 = _mm256_cmpgt_epi16(u0, _mm256_set1_epi16(0xDF));
    const __m256i is1 = _mm256_cmpgt_epi16(_mm256_set1_epi16(ASCII_END), u0);
    return _mm256_blendv_epi8(_mm256_blendv_epi8(v2, v3, is3), u0, is1);
}

// Input the ASCII runs' copies need from a block's start: a run starts at
// byte 34 at the latest and a copy is sixteen bytes.
constexpr std::size_t RUNS_READ = 2 * BLOCK;

inline void copy16(unsigned char *to, const unsigned char *from)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
}

} // namespace

bool big5hk2008_way_back_utf8_avx2(big5hk2008_way_back_utf8_run &r, bool nul_stops, const uint16_t *words,
                                   big5hk2008_way_back_after_all after_all, const void *context)
{
    const unsigned char *in = r.in;
    unsigned char *out = r.out;
    uint64_t carry = 0; // continuation bytes at the block's bytes 0 and 1 that the block before expects
    while (static_cast<std::size_t>(r.in_end - in) >= BIG5HK2008_WAY_BACK_AVX2_READ &&
           static_cast<std::size_t>(r.out_end - out) >= BIG5HK2008_WAY_BACK_AVX2_ROOM) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const uint64_t high = mask_of(b);
        if (high == 0 && carry == 0 && !nul_stops) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), b);
            in += BLOCK;
            out += BLOCK;
            continue;
        }
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 1));
        const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2));
        const uint64_t ascii = ~high & BLOCK_MASK;
        const uint64_t cont = mask_of(below(b, 0xC0));
        const uint64_t lead2 = mask_of(between(b, 0xC2, 0xDF));
        const uint64_t lead3 = mask_of(between(b, 0xE0, 0xEF));
        const __m256i overlong = _mm256_and_si256(_mm256_cmpeq_epi8(b, bytes_of(0xE0)), below(next, 0xA0));
        const __m256i surrogate = _mm256_and_si256(_mm256_cmpeq_epi8(b, bytes_of(0xED)), above(next, 0x9F));
        const uint64_t bad = mask_of(_mm256_or_si256(overlong, surrogate));
        const uint64_t cont_after = (mask_of(below(after, 0xC0)) >> (BLOCK - 2)) << BLOCK; // bytes 32 and 33
        const uint64_t expected = (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | carry;
        const uint64_t broken = (~(ascii | lead2 | lead3 | cont) & BLOCK_MASK) | ((cont ^ expected) & BLOCK_MASK) |
                                bad | (expected & ~cont_after & ~BLOCK_MASK);
        if (broken != 0)
            break;

        uint64_t ascii_run = ascii;
        if (nul_stops)
            ascii_run &= ~mask_of(_mm256_cmpeq_epi8(b, _mm256_setzero_si256()));
        const auto run = static_cast<unsigned>(__builtin_ctzll(~ascii_run)); // 0 after a carry
        const auto trailing = static_cast<unsigned>(__builtin_clzll(~ascii_run << BLOCK | uint64_t{1} << (BLOCK - 1)));
        const unsigned size = trailing >= TRAILING_RUN && trailing < BLOCK ? BLOCK - trailing : BLOCK;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), b);
        unsigned char *o = out + run;
        uint64_t todo = (ascii | lead2 | lead3) & ~((uint64_t{1} << run) - 1) & ((uint64_t{1} << size) - 1);
        alignas(32) uint16_t values[BLOCK];
        const __m128i lo = _mm256_castsi256_si128(b);
        const __m128i hi = _mm256_extracti128_si256(b, 1);
        _mm256_store_si256(reinterpret_cast<__m256i *>(values),
                           values_of(lo, _mm256_castsi256_si128(next), _mm256_castsi256_si128(after)));
        _mm256_store_si256(reinterpret_cast<__m256i *>(values + 16),
                           values_of(hi, _mm256_extracti128_si256(next, 1), _mm256_extracti128_si256(after, 1)));
        const uint64_t sized = (uint64_t{1} << size) - 1;
        const uint64_t leads = (lead2 | lead3) & sized;
        if (!nul_stops && static_cast<std::size_t>(r.in_end - in) >= RUNS_READ &&
            __builtin_popcountll(todo & ~leads) >= __builtin_popcountll(leads)) {
            // At least as many ASCII characters as others (after the
            // leading run): each ASCII run copied at once from the input,
            // with the character after it, not a character at a time (text
            // in short runs, where the loop below spent ten instructions on
            // each ASCII character; at one ASCII for two others, text with
            // 40% ASCII lost 3-5%).  The copies read at most 50 bytes from
            // `in` and write at most 50 from `out`.
            unsigned from = run + static_cast<unsigned>(carry == CARRY_TWO ? 2 : carry); // 0 after a carry
            uint64_t rest = leads;
            while (rest != 0) {
                const auto at = static_cast<unsigned>(__builtin_ctzll(rest));
                const unsigned ascii_bytes = at - from;
                copy16(o, in + from);
                if (ascii_bytes > 16)
                    copy16(o + 16, in + from + 16);
                o += ascii_bytes;
                const uint32_t v = values[at];
                uint32_t w = words[v];
                if (w == 0 && (w = after_all(v, nul_stops, context)) == 0) {
                    r.in = in + at;
                    r.out = o;
                    return false;
                }
                const auto w16 = static_cast<uint16_t>(w);
                std::memcpy(o, &w16, sizeof w16);
                o += 2;
                from = at + 2 + static_cast<unsigned>((lead3 >> at) & 1);
                rest &= rest - 1;
            }
            // The ASCII after the last of them (fewer than TRAILING_RUN
            // bytes: a longer trailing run is past `size`).
            copy16(o, in + from);
            o += size > from ? size - from : 0;
        } else {
            while (todo != 0) {
                const auto at = static_cast<unsigned>(__builtin_ctzll(todo));
                const uint32_t v = values[at];
                uint32_t w = words[v];
                if (w == 0 && (w = after_all(v, nul_stops, context)) == 0) {
                    r.in = in + at;
                    r.out = o;
                    return false;
                }
                const auto w16 = static_cast<uint16_t>(w);
                std::memcpy(o, &w16, sizeof w16);
                o += 1 + static_cast<std::size_t>(v >= ASCII_END);
                todo &= todo - 1;
            }
        }
        in += size;
        out = o;
        carry = size == BLOCK ? expected >> BLOCK : 0;
    }
    // Past the last bytes of a character the block before took whole.
    in += carry == CARRY_TWO ? 2 : carry;
    r.in = in;
    r.out = out;
    return true;
}

bool big5hk2008_way_back_avx2_available() { return __builtin_cpu_supports("avx2"); }

#else

bool big5hk2008_way_back_utf8_avx2(big5hk2008_way_back_utf8_run &, bool, const uint16_t *,
                                   big5hk2008_way_back_after_all, const void *)
{
    return true;
}

bool big5hk2008_way_back_avx2_available() { return false; }

#endif
