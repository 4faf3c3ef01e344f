// The UTF-8 block decoder's table and its processor check, built without
// AVX2 (decode_utf8_blocks.cpp is built with it and runs only where the
// check said yes).

#include "bulk/decode_utf8_blocks.h"

#include "encodings/BIG5-HKSCS2008_index.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"

namespace {

// Few steps per entry (clang counts them while compiling): the forms are
// written out here rather than through utf8_form::encode, and checked
// against it below.
constexpr utf8_unit_forms make_utf8_unit_forms()
{
    using utf8_form::CONTINUATION_BITS;
    using utf8_form::CONTINUATION_MIN;
    using utf8_form::CONTINUATION_PAYLOAD;
    constexpr unsigned char LEAD_2 = utf8_form::LEAD_MARKERS[2];
    constexpr unsigned char LEAD_3 = utf8_form::LEAD_MARKERS[3];
    utf8_unit_forms t{};
    for (uint32_t u = 0; u < BIG5HK_BMP_END; ++u) {
        unsigned char(&e)[UTF8_BLOCK_ENTRY_BYTES] = t.entry[u];
        if (u > BIG5HK_BMP_PLAIN_MAX || (u >= utf16_form::HIGH_SURROGATE_MIN && u <= utf16_form::LOW_SURROGATE_MAX)) {
            e[0] = e[1] = e[2] = UTF8_BLOCK_MARK_BYTE;
            e[3] = UTF8_BLOCK_MARK_LENGTH;
        } else if (u <= utf8_form::MAX_1) {
            e[0] = static_cast<unsigned char>(u);
            e[3] = 1;
        } else if (u <= utf8_form::MAX_2) {
            e[0] = static_cast<unsigned char>(LEAD_2 | u >> CONTINUATION_BITS);
            e[1] = static_cast<unsigned char>(CONTINUATION_MIN | (u & CONTINUATION_PAYLOAD));
            e[3] = 2;
        } else {
            e[0] = static_cast<unsigned char>(LEAD_3 | u >> (2 * CONTINUATION_BITS));
            e[1] = static_cast<unsigned char>(CONTINUATION_MIN | (u >> CONTINUATION_BITS & CONTINUATION_PAYLOAD));
            e[2] = static_cast<unsigned char>(CONTINUATION_MIN | (u & CONTINUATION_PAYLOAD));
            e[3] = 3;
        }
    }
    return t;
}

// Both marks of the block units table lie in the marked range.
static_assert(BIG5HK_BLOCK_STEP > BIG5HK_BMP_PLAIN_MAX && BIG5HK_BLOCK_BEYOND_BMP > BIG5HK_BMP_PLAIN_MAX);
// The mark's length bit is no real length.
static_assert((UTF8_BLOCK_MARK_LENGTH & 3) == 0 && UTF8_BLOCK_MARK_LENGTH >= utf8_form::length(BIG5HK_BMP_PLAIN_MAX));

} // namespace

constexpr utf8_unit_forms big5hk2008_utf8_unit_forms = make_utf8_unit_forms();

namespace {

// An entry agrees with the UTF-8 writer's form.
constexpr bool agrees(uint32_t u)
{
    unsigned char want[UTF8_BLOCK_ENTRY_BYTES] = {};
    const std::size_t len = utf8_form::length(u);
    utf8_form::encode(want, u, len);
    for (std::size_t i = 0; i < len; ++i)
        if (big5hk2008_utf8_unit_forms.entry[u][i] != want[i])
            return false;
    return big5hk2008_utf8_unit_forms.entry[u][UTF8_BLOCK_LENGTH_AT] == len;
}

static_assert(agrees(0) && agrees(0x7F) && agrees(0x80) && agrees(0x7FF) && agrees(0x800) && agrees(0x4E00) &&
              agrees(0xD7FF) && agrees(0xE000) && agrees(BIG5HK_BMP_PLAIN_MAX));

} // namespace

bool big5hk2008_utf8_blocks_available()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
           __builtin_cpu_supports("bmi2") != 0 && __builtin_cpu_supports("popcnt") != 0;
#else
    return false;
#endif
}
