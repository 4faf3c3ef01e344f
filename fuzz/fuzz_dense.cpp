// The dense wide-character form.  Every byte sequence that converts to a
// dense value converts back to the same bytes; every dense value that
// converts to bytes converts back to itself; the classification matches
// the ranges (ASCII, then 0x100..0x4E45).  Then the engine reading dense
// values (from_wchar) must give the same UCS-2 as the engine reading the
// bytes those values stand for (the composed characters aside).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_module.h"

using namespace icvfuzz;

namespace {

constexpr uint32_t DENSE_MAX = 0x4E45;

// The dense values of the four composed characters (0x8862, 0x8864, 0x88A3,
// 0x88A5).  The byte reader turns these codes into two-unit sequences; the
// dense reader reads them as plain codes, whose table values are private
// use, so the two readers differ there by design.
constexpr uint32_t COMPOSED_DENSE[] = {0x56D, 0x56F, 0x58C, 0x58E};

bool is_composed(uint32_t wc)
{
    for (uint32_t c : COMPOSED_DENSE)
        if (wc == c)
            return true;
    return false;
}

void round_trip_bytes(const unsigned char *s, std::size_t n)
{
    uint32_t wc = 0xDEADBEEF;
    const int r = mod().mbtowc_dense(nullptr, &wc, s, n);
    if (r == 0) {
        check(n > 0 && s[0] == 0 && wc == 0, "0 only for NUL");
        return;
    }
    if (r < 0) {
        check(n == 0 || s[0] >= 0x80, "ASCII always converts");
        return;
    }
    check(r == (s[0] < 0x80 ? 1 : 2) && static_cast<std::size_t>(r) <= n, "length");
    check(wc <= DENSE_MAX && (wc < 0x80 || wc >= 0x100), "value in range");
    unsigned char back[4] = {};
    check(mod().wctomb_dense(nullptr, back, wc) == r, "round-trip length");
    check(std::memcmp(back, s, static_cast<std::size_t>(r)) == 0, "round-trip bytes");
}

void round_trip_value(uint32_t wc)
{
    unsigned char s[4] = {};
    const int r = mod().wctomb_dense(nullptr, s, wc);
    const bool valid = wc < 0x80 || (wc >= 0x100 && wc <= DENSE_MAX);
    check((r > 0) == valid, "classification of a dense value");
    if (r <= 0)
        return;
    uint32_t back = 0xDEADBEEF;
    const int m = mod().mbtowc_dense(nullptr, &back, s, static_cast<std::size_t>(r));
    check(m == (wc == 0 ? 0 : r) && back == wc, "value round trip");
}

generic_state *open_state(int from_wchar)
{
    auto *st = static_cast<generic_state *>(std::calloc(1, sizeof(generic_state)));
    check(st != nullptr, "calloc");
    st->from_enc = mod().big5;
    st->to_enc = mod().ucs2;
    st->from_wchar = from_wchar;
    check(mod().generic_open(st) == 1, "engine open");
    return st;
}

std::vector<char> engine_convert(generic_state *st, const void *in, std::size_t len, std::size_t *ret, int *err)
{
    std::vector<char> buf(len * 12 + 64);
    const char *ip = static_cast<const char *>(in);
    std::size_t il = len;
    char *op = buf.data();
    std::size_t ol = buf.size();
    errno = 0;
    *ret = mod().generic_iconv(st, &ip, &il, &op, &ol);
    *err = *ret == static_cast<std::size_t>(-1) ? errno : 0;
    buf.resize(buf.size() - ol);
    return buf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        round_trip_bytes(data + i, size - i);
    for (std::size_t i = 0; i + 1 < size; i += 2)
        round_trip_value(static_cast<uint32_t>(data[i] << 8 | data[i + 1]) % (DENSE_MAX + 0x200));

    // Dense values of the input's pairs, and the bytes they stand for.
    std::vector<uint32_t> wide;
    std::vector<unsigned char> narrow;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        uint32_t wc = static_cast<uint32_t>(data[i] << 8 | data[i + 1]) % (DENSE_MAX + 1);
        if (wc >= 0x80 && wc < 0x100)
            wc &= 0x7F;
        if (wc == 0 || is_composed(wc))
            continue;
        unsigned char s[4];
        const int r = mod().wctomb_dense(nullptr, s, wc);
        check(r > 0, "dense value without bytes");
        wide.push_back(wc);
        narrow.insert(narrow.end(), s, s + r);
    }
    generic_state *w = open_state(1);
    generic_state *n = open_state(0);
    std::size_t wret = 0, nret = 0;
    int werr = 0, nerr = 0;
    const std::vector<char> wout = engine_convert(w, wide.data(), wide.size() * 4, &wret, &werr);
    const std::vector<char> nout = engine_convert(n, narrow.data(), narrow.size(), &nret, &nerr);
    // A non-identical character counts its source length: 4 bytes as a
    // dense value, 2 as bytes (only two-byte characters can be non-identical).
    constexpr std::size_t FAILED = static_cast<std::size_t>(-1);
    if (wout != nout || werr != nerr) {
        std::fprintf(stderr, "dense: ret %zu errno %d, %zu bytes out; bytes: ret %zu errno %d, %zu bytes out\n", wret,
                     werr, wout.size(), nret, nerr, nout.size());
        for (std::size_t i = 0; i < wout.size() && i < nout.size(); i += 2)
            std::fprintf(stderr, "  %02X%02X %02X%02X\n", wout[i] & 0xFF, wout[i + 1] & 0xFF, nout[i] & 0xFF,
                         nout[i + 1] & 0xFF);
        fail("dense and byte input convert differently");
    }
    check(wret == FAILED ? nret == FAILED : wret == 2 * nret, "dense and byte input count differently");
    for (generic_state *st : {w, n}) {
        mod().generic_close(st);
        std::free(st);
    }
    return 0;
}
