// Dense wide-character numbering of Big5-HKSCS for the zh_HK.BIG5HK locale.
//
//   0x00..0x7F      one byte, the value itself
//   0x100..0x4E45   the 19782 well-formed two-byte codes (lead 0x81..0xFE,
//                   trail 0x40..0x7E then 0xA1..0xFE) in code order, without
//                   gaps: 0x100 + (lead - 0x81) * 157 + trail index
//   anything else   not a dense value
//
// Pure arithmetic: every well-formed code has a value, mapped or not.

#include <icv/icv_module.h>

#include <cerrno>

#include "encodings/BIG5-HKSCS2008.h"

namespace {

constexpr uint32_t TRAILS_PER_LEAD = 157;
constexpr uint32_t TRAILS_LOW = BIG5HK2008_TRAIL_LOW_MAX - BIG5HK2008_TRAIL_LOW_MIN + 1; // 63
constexpr uint32_t DENSE_ASCII_MAX = 0x7F;
constexpr uint32_t DENSE_DOUBLE_MIN = 0x100;
constexpr uint32_t DENSE_DOUBLE_MAX = DENSE_DOUBLE_MIN + (BIG5HK2008_LEAD_MAX - BIG5HK2008_LEAD_MIN + 1) * TRAILS_PER_LEAD - 1;
static_assert(DENSE_DOUBLE_MAX == 0x4E45);

int trail_index(unsigned char trail)
{
    if (trail >= BIG5HK2008_TRAIL_LOW_MIN && trail <= BIG5HK2008_TRAIL_LOW_MAX)
        return trail - BIG5HK2008_TRAIL_LOW_MIN;
    if (trail >= BIG5HK2008_TRAIL_HIGH_MIN && trail <= BIG5HK2008_TRAIL_HIGH_MAX)
        return static_cast<int>(TRAILS_LOW) + (trail - BIG5HK2008_TRAIL_HIGH_MIN);
    return -1;
}

} // namespace

extern "C" ICV_EXPORT int __mbtowc_dense_big5hk(void * /*context*/, uint32_t *wc, const unsigned char *s,
                                                std::size_t n)
{
    if (s == nullptr)
        return 0;
    if (n == 0)
        return -1;
    const unsigned char lead = s[0];
    if (lead <= DENSE_ASCII_MAX) {
        if (wc != nullptr)
            *wc = lead;
        return lead == 0 ? 0 : 1;
    }
    if (!is_big5hk2008_lead_byte(lead)) {
        errno = EILSEQ;
        return -1;
    }
    if (n < 2)
        return -1; // incomplete: errno untouched
    const int index = trail_index(s[1]);
    if (index < 0) {
        errno = EILSEQ;
        return -1;
    }
    if (wc != nullptr)
        *wc = DENSE_DOUBLE_MIN + (lead - BIG5HK2008_LEAD_MIN) * TRAILS_PER_LEAD + static_cast<uint32_t>(index);
    return 2;
}

extern "C" ICV_EXPORT int __wctomb_dense_big5hk(void * /*context*/, unsigned char *s, uint32_t wc)
{
    if (s == nullptr)
        return 0;
    if (wc <= DENSE_ASCII_MAX) {
        s[0] = static_cast<unsigned char>(wc);
        return 1;
    }
    if (wc < DENSE_DOUBLE_MIN || wc > DENSE_DOUBLE_MAX)
        return -1;
    const uint32_t d = wc - DENSE_DOUBLE_MIN;
    const uint32_t t = d % TRAILS_PER_LEAD;
    s[0] = static_cast<unsigned char>(BIG5HK2008_LEAD_MIN + d / TRAILS_PER_LEAD);
    s[1] = static_cast<unsigned char>(t < TRAILS_LOW ? BIG5HK2008_TRAIL_LOW_MIN + t : BIG5HK2008_TRAIL_HIGH_MIN + (t - TRAILS_LOW));
    return 2;
}

int big5hk2008_to_wc(uint32_t *wc, const unsigned char *s, std::size_t n)
{
    return __mbtowc_dense_big5hk(nullptr, wc, s, n);
}

int wc_to_big5hk2008(unsigned char *s, uint32_t wc) { return __wctomb_dense_big5hk(nullptr, s, wc); }
