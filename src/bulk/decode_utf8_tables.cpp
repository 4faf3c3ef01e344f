// The UTF-8 block decoder's table and its processor check, built without
// AVX2 (decode_utf8_blocks.cpp is built with it and runs only where the
// check said yes).

#include "bulk/decode_utf8_blocks.h"

#include "encodings/BIG5-HKSCS2008_index.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"

namespace {

constexpr utf8_unit_forms make_utf8_unit_forms()
{
    utf8_unit_forms t{};
    for (uint32_t u = 0; u < BIG5HK_BMP_END; ++u) {
        unsigned char(&e)[UTF8_BLOCK_ENTRY_BYTES] = t.entry[u];
        if (u > BIG5HK_BMP_PLAIN_MAX || utf16_form::is_surrogate(u)) {
            for (std::size_t i = 0; i < UTF8_BLOCK_LENGTH_AT; ++i)
                e[i] = UTF8_BLOCK_MARK_BYTE;
            e[UTF8_BLOCK_LENGTH_AT] = UTF8_BLOCK_MARK_LENGTH;
            continue;
        }
        const std::size_t len = utf8_form::length(u);
        utf8_form::encode(e, u, len);
        e[UTF8_BLOCK_LENGTH_AT] = static_cast<unsigned char>(len);
    }
    return t;
}

// Both marks of the block units table lie in the marked range.
static_assert(BIG5HK_BLOCK_STEP > BIG5HK_BMP_PLAIN_MAX && BIG5HK_BLOCK_BEYOND_BMP > BIG5HK_BMP_PLAIN_MAX);
// The mark's length bit is no real length.
static_assert((UTF8_BLOCK_MARK_LENGTH & 3) == 0 && UTF8_BLOCK_MARK_LENGTH >= utf8_form::length(BIG5HK_BMP_PLAIN_MAX));

} // namespace

constexpr utf8_unit_forms big5hk2008_utf8_unit_forms = make_utf8_unit_forms();

bool big5hk2008_utf8_blocks_available()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
           __builtin_cpu_supports("bmi2") != 0 && __builtin_cpu_supports("popcnt") != 0;
#else
    return false;
#endif
}
