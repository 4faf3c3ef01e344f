#include "unicode_value.h"

#include <icv/icv_host.h>

#include <cstring>

#include "encodings/unicode_forms.h"

namespace icvconv {

std::optional<unsigned long> first_utf8_value(const unsigned char *b, std::size_t n)
{
    if (n == 0)
        return std::nullopt;
    const utf8_form::read_result r = utf8_form::read(b, n);
    if (r.kind != utf8_form::read_result::character)
        return std::nullopt;
    return r.value;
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
