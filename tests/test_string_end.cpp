// A whole-string call without CV_SKIP_NUL ends at the NUL that ends the
// string, and reads nothing past it, however long the length the caller
// gives (callers of string interfaces pass a bound, not the length).  The
// string is put at the very end of a readable page followed by one that
// cannot be read, and on the heap in a block of exactly its size, so that a
// read past the NUL faults or is reported by AddressSanitizer.

#include <cstring>

#include "kit/guarded_page.h"
#include "module.h"

using namespace icvtest;

namespace {

// The string's last byte is the last readable byte of its page.
const char *place_at_end(icvkit::guarded_page &page, const bytes &b)
{
    return reinterpret_cast<const char *>(page.place(b.data(), b.size()));
}

struct string_result {
    std::size_t ret;
    int err;
    std::size_t consumed;
    bytes out;
};

string_result convert_string(const char *in, std::size_t inlen, int flags)
{
    std::vector<char> out(4096);
    std::size_t il = inlen;
    std::size_t ol = out.size();
    errno = 0;
    string_result r;
    r.ret = mod().iconvstr(in, &il, out.data(), &ol, flags);
    r.err = r.ret == FAIL ? errno : 0;
    r.consumed = inlen - il;
    r.out.assign(out.data(), out.data() + (out.size() - ol));
    return r;
}

// A length far beyond any buffer here.
constexpr std::size_t BOUND = std::size_t{1} << 20;

struct string_case {
    const char *why;
    bytes text; // without its NUL
    int flags;
};

const bytes IDEOGRAPHS = {0xA4, 0x40, 0xA4, 0x42, 0xB0, 0xEA, 0xF9, 0xFE};

bytes times(const bytes &b, std::size_t n)
{
    bytes r;
    for (std::size_t i = 0; i < n; ++i)
        r = r + b;
    return r;
}

const string_case cases[] = {
    {"ASCII, longer than a block", raw("The quick brown fox jumps over the lazy dog, twice over."), 0},
    {"ASCII ending inside a block", raw("0123456789abcdefghi"), 0},
    {"ideographs", times(IDEOGRAPHS, 9), 0},
    {"an ideograph right before the NUL", raw("abc") + IDEOGRAPHS, 0},
    {"a lead byte right before the NUL", raw("abcdefghijklmnopq") + bytes{0xA4}, CV_SUBST_INVALID},
    {"a lead byte right before the NUL, no policy", bytes{0xA4, 0x40, 0xA4}, 0},
    {"mixed with a character beyond U+FFFF", raw("x") + bytes{0x87, 0x45} + IDEOGRAPHS + raw("y"), 0},
    {"empty string", {}, 0},
};

TEST(StringEnd, NothingIsReadPastTheNul)
{
    icvkit::guarded_page page;
    ASSERT_TRUE(page.ready()) << "mmap or mprotect failed";
    for (const string_case &c : cases) {
        // The same string with the length of its buffer, NUL included.
        const bytes with_nul = c.text + bytes{0};
        const string_result exact =
            convert_string(reinterpret_cast<const char *>(with_nul.data()), with_nul.size(), c.flags);

        const string_result guarded = convert_string(place_at_end(page, with_nul), BOUND, c.flags);
        EXPECT_EQ(hex(guarded.out), hex(exact.out)) << c.why;
        EXPECT_EQ(guarded.ret, exact.ret) << c.why;
        EXPECT_EQ(guarded.err, exact.err) << c.why;
        EXPECT_EQ(guarded.consumed, exact.consumed) << c.why;

        // On the heap, in a block of exactly the string's size.
        const std::vector<unsigned char> heap(with_nul);
        const string_result on_heap = convert_string(reinterpret_cast<const char *>(heap.data()), BOUND, c.flags);
        EXPECT_EQ(hex(on_heap.out), hex(exact.out)) << c.why;
        EXPECT_EQ(on_heap.ret, exact.ret) << c.why;
        EXPECT_EQ(on_heap.consumed, exact.consumed) << c.why;
    }
}

// With CV_SKIP_NUL the length is the input, NULs and all: the call reads
// every byte of it, up to the guard.
TEST(StringEnd, SkipNulReadsTheWholeLength)
{
    icvkit::guarded_page page;
    ASSERT_TRUE(page.ready());
    const bytes text = raw("ab") + bytes{0} + times(raw("c"), 40) + bytes{0} + IDEOGRAPHS;
    const string_result r = convert_string(place_at_end(page, text), text.size(), CV_SKIP_NUL);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.consumed, text.size());
    EXPECT_EQ(hex(r.out), hex(convert(raw("ab") + times(raw("c"), 40) + IDEOGRAPHS).out));
    EXPECT_EQ(r.out.size(), 2 * (2 + 40 + 4));
}

} // namespace
