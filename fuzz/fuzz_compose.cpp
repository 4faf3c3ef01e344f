// Input composition.  The engine is bound directly, with UCS-2BE as the
// source, a Big5 target and comp_mode 0: the source's base letter plus
// combining mark (U+00CA/U+00EA with U+0304/U+030C) must come out as the
// one Big5 code of the composed character, whatever the chunking, and a
// sequence broken by the input's end or by another character must come out
// as its parts.
//
// The target is a copy of big5hk2008_desc whose ucs4_to_inc also knows the
// two base letters (0x8866, 0x88A7): the module's own descriptor converts
// only from Big5 (ASCII and the composed characters are all it can take as
// a target), and a held base letter that the target cannot take breaks the
// engine's consistency check when it is written out after all.  Everything
// else but ASCII is non-identical ("?").
//
// Input: two bytes of flags, chunk size (1..16), output room,
// then UCS-2BE text.
#include <cstdlib>
#include <cstring>

#include "stream_check.h"

using namespace icvfuzz;

namespace {

std::size_t engine_conv(void *cd, const char **in, std::size_t *inleft, char **out, std::size_t *outleft)
{
    return mod().generic_iconv(static_cast<generic_state *>(cd), in, inleft, out, outleft);
}

constexpr uint32_t BASE_UPPER = 0xCA;
constexpr uint32_t BASE_LOWER = 0xEA;

int ucs4_to_big5_with_bases(uint32_t *inc, const uint32_t *ucs4, std::size_t ucs4_len)
{
    if (*ucs4 == BASE_UPPER || *ucs4 == BASE_LOWER) {
        *inc = *ucs4 == BASE_UPPER ? 0x8866 : 0x88A7;
        return 4;
    }
    return mod().big5->ucs4_to_inc(inc, ucs4, ucs4_len);
}

const encoding_desc *composing_target()
{
    static const encoding_desc desc = [] {
        encoding_desc d = *mod().big5;
        d.ucs4_to_inc = ucs4_to_big5_with_bases;
        return d;
    }();
    return &desc;
}

generic_state *open_composing(uint32_t flags)
{
    auto *st = static_cast<generic_state *>(std::calloc(1, sizeof(generic_state)));
    check(st != nullptr, "calloc");
    st->from_enc = mod().ucs2;
    st->to_enc = composing_target();
    st->flags = flags;
    check(mod().generic_open(st) == 1, "engine open");
    st->comp_table = mod().comp_tab;
    st->comp_len = 4;
    st->comp_mode = 0;
    return st;
}

void close_composing(generic_state *st)
{
    mod().generic_close(st);
    std::free(st);
}

// The expected output of a text of whole, legal units under flags 0: the
// composed pairs become their codes, ASCII and the base letters stay, the
// byte-order mark vanishes, anything else is "?".
std::vector<unsigned char> reference(const unsigned char *text, std::size_t len, bool *legal)
{
    struct pair {
        uint16_t base, mark, code;
    };
    static const pair pairs[] = {{0xEA, 0x304, 0x88A3}, {0xEA, 0x30C, 0x88A5}, {0xCA, 0x304, 0x8862},
                                 {0xCA, 0x30C, 0x8864}};
    std::vector<uint16_t> units;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        units.push_back(static_cast<uint16_t>(text[i] << 8 | text[i + 1]));
    *legal = len % 2 == 0;
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const uint16_t u = units[i];
        if (u >= 0xFFFE || (u >= 0xD800 && u <= 0xDFFF)) {
            *legal = false;
            return out;
        }
        if (u == 0xFEFF)
            continue;
        bool composed = false;
        for (const pair &p : pairs) {
            if (u == p.base && i + 1 < units.size() && units[i + 1] == p.mark) {
                out.push_back(static_cast<unsigned char>(p.code >> 8));
                out.push_back(static_cast<unsigned char>(p.code));
                ++i;
                composed = true;
                break;
            }
        }
        if (composed)
            continue;
        if (u == BASE_UPPER || u == BASE_LOWER) {
            out.push_back(0x88);
            out.push_back(u == BASE_UPPER ? 0x66 : 0xA7);
        } else {
            out.push_back(u < 0x80 ? static_cast<unsigned char>(u) : '?');
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t flags = flags_from(data[0] | data[1] << 8);
    // Windows of any size: a unit cut right after a base letter waits for
    // its other byte, so the letter composes as in one call.
    const std::size_t chunk = data[2] % 16 + 1;
    const std::size_t room = data[3] % 24 + 1;
    const unsigned char *text = data + 4;
    const std::size_t len = size - 4;
    if (len == 0)
        return 0;

    generic_state *whole = open_composing(flags);
    generic_state *pieces = open_composing(flags);
    const stream_result a = in_one_call(engine_conv, whole, text, len);
    const stream_result b = in_chunks(engine_conv, pieces, text, len, chunk, room, false);
    check_same(a, b);
    // The output room changes nothing: the same pieces with room for
    // everything give the same bytes.
    generic_state *ample = open_composing(flags);
    check_same(b, in_chunks(engine_conv, ample, text, len, chunk, MAX_ROOM, false));
    close_composing(ample);
    // The reset that ended the chunked run left nothing of it behind.
    check_same(a, in_one_call(engine_conv, pieces, text, len));
    if (flags == 0) {
        bool legal = false;
        const std::vector<unsigned char> expected = reference(text, len, &legal);
        if (legal)
            check(a.status == 0 && a.out == expected, "composition differs from the reference");
    }
    close_composing(whole);
    close_composing(pieces);
    return 0;
}
