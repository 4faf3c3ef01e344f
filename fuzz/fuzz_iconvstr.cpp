// Whole-string conversion with random flags and output room.  Input: two
// bytes of flags (any bits, also those the call ignores), one byte of
// output room in units (0..255), then the text.  Checks what holds for
// every string: the counts only shrink, the output is whole UCS-2 units,
// a failure says E2BIG, EILSEQ or EINVAL, and the same string with room to
// spare converts at least as far.
#include <cerrno>
#include <cstring>
#include <vector>

#include "fuzz_module.h"

using namespace icvfuzz;

namespace {

constexpr std::size_t FAILED = static_cast<std::size_t>(-1);

struct string_result {
    std::size_t ret;
    int err;
    std::size_t consumed;
    std::vector<char> out;
};

string_result convert(const unsigned char *text, std::size_t len, std::size_t room, int flags)
{
    std::vector<char> buf(room + 1);
    std::size_t inlen = len;
    std::size_t outlen = room;
    errno = 0;
    string_result r;
    r.ret = mod().iconvstr(reinterpret_cast<const char *>(text), &inlen, buf.data(), &outlen, flags);
    r.err = r.ret == FAILED ? errno : 0;
    check(inlen <= len && outlen <= room, "counts grew");
    r.consumed = len - inlen;
    r.out.assign(buf.data(), buf.data() + (room - outlen));
    check(r.out.size() % 2 == 0, "output ends inside a unit");
    if (r.ret == FAILED)
        check(r.err == E2BIG || r.err == EILSEQ || r.err == EINVAL, "unexpected errno");
    else
        check(r.ret <= r.consumed, "more non-identical bytes than consumed");
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int flags = data[0] | data[1] << 8;
    const std::size_t room = std::size_t{data[2]} * 2 + (data[0] & 1);
    const unsigned char *text = data + 3;
    const std::size_t len = size - 3;

    const string_result tight = convert(text, len, room, flags);
    const string_result ample = convert(text, len, len * 2 + 16, flags);
    check(ample.err != E2BIG, "E2BIG with room to spare");
    check(tight.consumed <= ample.consumed, "less room consumed more");
    check(tight.out.size() <= ample.out.size() &&
              std::equal(tight.out.begin(), tight.out.end(), ample.out.begin()),
          "the output with less room is no prefix of the output with more");
    if (tight.err != E2BIG)
        check(tight.ret == ample.ret && tight.out == ample.out, "enough room, different result");

    // Where a NUL ends the string, nothing past it is read: the string alone,
    // in a block of exactly its size, converts the same with the whole
    // length as its bound (AddressSanitizer reports a read beyond the block).
    const auto *nul = static_cast<const unsigned char *>(std::memchr(text, 0, len));
    if (nul != nullptr && (flags & CV_SKIP_NUL) == 0) {
        const std::size_t string_size = static_cast<std::size_t>(nul - text) + 1;
        const std::vector<unsigned char> string(text, text + string_size);
        const string_result bounded = convert(string.data(), len, len * 2 + 16, flags);
        check(bounded.ret == ample.ret && bounded.err == ample.err && bounded.out == ample.out &&
                  bounded.consumed == ample.consumed,
              "the bytes after the ending NUL changed the result");
    }
    return 0;
}
