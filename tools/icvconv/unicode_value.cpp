#include "unicode_value.h"

#include <icv/icv_host.h>

#include <cstring>

namespace icvconv {

std::optional<unsigned long> first_utf8_value(const unsigned char *b, std::size_t n)
{
    constexpr unsigned char CONTINUATION = 0x80, CONTINUATION_MASK = 0xC0, PAYLOAD = 0x3F;
    if (n == 0)
        return std::nullopt;
    const unsigned char lead = b[0];
    if (lead < 0x80)
        return lead;
    // Length and smallest value of each sequence form, by its lead byte.
    std::size_t len = 0;
    unsigned long least = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        len = 2, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        len = 3, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        len = 4, least = 0x10000;
    if (len == 0 || n < len)
        return std::nullopt;
    unsigned long v = lead & (0x7Fu >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((b[i] & CONTINUATION_MASK) != CONTINUATION)
            return std::nullopt;
        v = v << 6 | (b[i] & PAYLOAD);
    }
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return std::nullopt;
    return v;
}

std::optional<unsigned long> unicode_value(const char *from, const char *p, std::size_t n)
{
    constexpr const char *UTF8 = "UTF-8";
    char name[128];
    if (icv_host_canonical_name(from, name, sizeof name) == 0 && std::strcmp(name, UTF8) == 0)
        return first_utf8_value(reinterpret_cast<const unsigned char *>(p), n);
    // Four bytes of UTF-8 per source byte at most, for one character.
    char buf[64];
    if (n > sizeof buf / 4)
        return std::nullopt;
    std::size_t inlen = n, outlen = sizeof buf;
    if (icv_host_convert_string(UTF8, from, p, &inlen, buf, &outlen, 0) == static_cast<std::size_t>(-1))
        return std::nullopt;
    return first_utf8_value(reinterpret_cast<const unsigned char *>(buf), sizeof buf - outlen);
}

} // namespace icvconv
