// Whole-string conversion: one call that opens its own descriptor, converts,
// flushes and closes.  The program counts the allocations the module makes
// (malloc, calloc and free are interposed) to show that the descriptor is
// released on every path, and can make one of them fail.

#include <cstdlib>
#include <cstring>
#include <string>

#include "kit/alloc_interposer.h"
#include "module.h"

using namespace icvtest;

// ---- Allocation counting ------------------------------------------------------

// The kit's interposer counts the module's allocations and frees; a refused
// allocation leaves errno alone, so the module itself must report ENOMEM.
namespace alloc = icvkit::alloc;

namespace {

bool counting_allocations() { return alloc::in_use(); }

} // namespace

namespace {

struct str_result {
    std::size_t ret = 0;
    int err = 0;
    std::size_t inlen = 0;  // *inlen afterwards
    std::size_t outlen = 0; // *outlen afterwards
    bytes out;              // the bytes written
    bool input_intact = false;
    bool nothing_beyond_room = false; // bytes past the stated room untouched
    long allocations = 0;
    long frees = 0;
};

constexpr unsigned char OUT_SENTINEL = 0xEE;
constexpr std::size_t GUARD_BYTES = 8;

void drain_loader_error()
{
    while (dlerror() != nullptr) {
    }
}

// One whole-string call with a fresh output buffer of `room` bytes, counting
// the module's allocations while it runs.
str_result iconvstr(const bytes &in, std::size_t room, int flags, long fail_at = 0)
{
    (void)mod(); // loaded before counting starts
    const bytes input_copy = in;
    std::vector<char> inarray(in.begin(), in.end());
    std::vector<char> outarray(room + GUARD_BYTES, static_cast<char>(OUT_SENTINEL));
    const char *in_ptr = inarray.data();
    char *out_ptr = outarray.data();

    str_result r;
    std::size_t inlen = in.size();
    std::size_t outlen = room;
    // The descriptor's open looks for the optional transliteration library;
    // when it is absent the loader keeps an error message until dlerror is
    // asked twice.  That message is the loader's, not the module's, so it is
    // drained on both sides of the call.
    drain_loader_error();
    alloc::open_window(fail_at, 0);
    errno = 0;
    r.ret = mod().iconvstr(in_ptr, &inlen, out_ptr, &outlen, flags);
    r.err = errno;
    drain_loader_error();
    alloc::close_window();
    r.allocations = alloc::window.allocations;
    r.frees = alloc::window.frees;

    r.inlen = inlen;
    r.outlen = outlen;
    const std::size_t written = room >= outlen ? room - outlen : 0;
    r.out.assign(outarray.begin(), outarray.begin() + static_cast<std::ptrdiff_t>(written));
    r.input_intact = bytes(inarray.begin(), inarray.end()) == input_copy;
    r.nothing_beyond_room = true;
    for (std::size_t i = room; i < outarray.size(); ++i)
        r.nothing_beyond_room = r.nothing_beyond_room && static_cast<unsigned char>(outarray[i]) == OUT_SENTINEL;
    return r;
}

struct str_case {
    const char *why;
    bytes in;
    int flags;
    std::size_t room;
    bytes out;
    std::size_t ret;
    int err;          // errno of a failed call
    std::size_t inlen; // *inlen afterwards
};

void PrintTo(const str_case &c, std::ostream *os) { *os << c.why; }

class WholeString : public ::testing::TestWithParam<str_case> {};

TEST_P(WholeString, OutcomeCountsAndCleanUp)
{
    const str_case &c = GetParam();
    const str_result r = iconvstr(c.in, c.room, c.flags);
    EXPECT_EQ(hex(r.out), hex(c.out));
    EXPECT_EQ(r.ret, c.ret);
    if (c.ret == FAIL) {
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.inlen, c.inlen);
    EXPECT_EQ(r.outlen, c.room - c.out.size());
    EXPECT_TRUE(r.input_intact);
    EXPECT_TRUE(r.nothing_beyond_room);
    // The call's own descriptor is opened for any input and always released.
    if (counting_allocations() && !c.in.empty()) {
        EXPECT_GT(r.allocations, 0);
    }
    EXPECT_EQ(r.allocations, r.frees);
}

const bytes AB_NUL_CD = {'a', 'b', 0x00, 'c', 'd'};
const bytes LONE_LEAD_AT_END = {'a', 0x81};
const bytes BEYOND_UCS2 = {0x87, 0x45}; // U+27267
constexpr int IGNORED_BITS = ~(CV_SKIP_NUL | CV_SUBST_INVALID);

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeString,
    ::testing::Values(
        str_case{"empty input", {}, 0, 16, {}, 0, 0, 0},
        str_case{"empty input, every flag", {}, -1, 16, {}, 0, 0, 0},
        str_case{"plain text", {'a', 0xA1, 0x40, 0x88, 0x62}, 0, 16, ucs2({0x61, 0x3000, 0x00CA, 0x0304}), 0, 0,
                 0},
        str_case{"NUL ends the string", AB_NUL_CD, 0, 16, ucs2("ab"), 0, 0, 3},
        str_case{"NUL first", {0x00, 'a'}, 0, 16, {}, 0, 0, 2},
        str_case{"NUL skipped", AB_NUL_CD, CV_SKIP_NUL, 16, ucs2("abcd"), 0, 0, 0},
        str_case{"NULs skipped, ignored bits too", {0, 'a', 0, 0}, CV_SKIP_NUL | IGNORED_BITS, 16, ucs2("a"), 0, 0,
                 0},
        str_case{"lone lead byte at the end", LONE_LEAD_AT_END, 0, 16, ucs2("a"), FAIL, EINVAL, 1},
        str_case{"lone lead byte at the end replaced", LONE_LEAD_AT_END, CV_SUBST_INVALID, 16, ucs2("a?"), 0, 0,
                 0},
        str_case{"lone lead byte alone replaced", {0x81}, CV_SUBST_INVALID, 16, ucs2("?"), 0, 0, 0},
        str_case{"illegal byte", {'a', 'b', 0x80, 'c', 'd'}, 0, 16, ucs2("ab"), FAIL, EILSEQ, 3},
        str_case{"unmapped code", {'a', 0x81, 0x40, 'c'}, 0, 16, ucs2("a"), FAIL, EILSEQ, 3},
        str_case{"illegal byte replaced", {'a', 0x80, 'c'}, CV_SUBST_INVALID, 16, ucs2("a?c"), 0, 0, 0},
        str_case{"non-identical character counted", {'a', 0x87, 0x45}, 0, 16, ucs2("a?"), 2, 0, 0},
        // Only CV_SKIP_NUL and CV_SUBST_INVALID take effect.
        str_case{"drop illegal ignored", {'a', 0x80, 'c'}, CV_DROP_ILLEGAL, 16, ucs2("a"), FAIL, EILSEQ, 2},
        str_case{"hex illegal ignored", {'a', 0x80, 'c'}, CV_HEX_ILLEGAL, 16, ucs2("a"), FAIL, EILSEQ, 2},
        str_case{"drop ignored for an incomplete end", LONE_LEAD_AT_END, CV_DROP_ILLEGAL, 16, ucs2("a"), FAIL,
                 EINVAL, 1},
        str_case{"translit ignored", BEYOND_UCS2, CV_TRANSLIT, 16, ucs2("?"), 2, 0, 0},
        str_case{"hex non-identical ignored", BEYOND_UCS2, CV_HEX_NON_IDENTICAL, 16, ucs2("?"), 2, 0, 0},
        str_case{"drop non-identical ignored", BEYOND_UCS2, CV_DROP_NON_IDENTICAL, 16, ucs2("?"), 2, 0, 0},
        str_case{"unhex ignored", raw("IL--41"), CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL, 16, ucs2("IL--41"), 0,
                 0, 0},
        str_case{"every ignored bit at once", AB_NUL_CD, IGNORED_BITS, 16, ucs2("ab"), 0, 0, 3},
        str_case{"every bit: replacement still applies", {'a', 0x80, 0x00, 'c'}, -1, 16, ucs2("a?c"), 0, 0, 0},
        // Output room
        str_case{"no room for the second character", {'a', 0xA1, 0x40}, 0, 3, ucs2("a"), FAIL, E2BIG, 2},
        str_case{"a composed character is never split", {0x88, 0x62}, 0, 3, {}, FAIL, E2BIG, 2},
        str_case{"no room at all", raw("a"), 0, 0, {}, FAIL, E2BIG, 1},
        str_case{"room ends exactly at the end", raw("ab"), 0, 4, ucs2("ab"), 0, 0, 0},
        str_case{"room ends in front of the NUL", AB_NUL_CD, 0, 4, ucs2("ab"), FAIL, E2BIG, 3}));

// The caller's pointers are taken by value: check them and the counts after
// a call that stops early.
TEST(WholeStringCall, CallerPointersStayPut)
{
    const char in[] = {'a', 'b', 0x00, 'c', 'd'};
    char out[16];
    const char *in_ptr = in;
    char *out_ptr = out;
    std::size_t inlen = sizeof in;
    std::size_t outlen = sizeof out;
    EXPECT_EQ(mod().iconvstr(in_ptr, &inlen, out_ptr, &outlen, 0), 0u);
    EXPECT_EQ(in_ptr, in);
    EXPECT_EQ(out_ptr, out);
    EXPECT_EQ(inlen, 3u);
    EXPECT_EQ(outlen, sizeof out - 4);
}

TEST(WholeStringCall, NullArgumentsAreRefused)
{
    const char in[] = "ab";
    char out[16];
    std::size_t inlen = 2;
    std::size_t outlen = sizeof out;
    struct null_case {
        const char *why;
        const char *inarray;
        std::size_t *inlen;
        char *outarray;
        std::size_t *outlen;
    };
    const null_case cases[] = {
        {"null input array", nullptr, &inlen, out, &outlen},
        {"null input length", in, nullptr, out, &outlen},
        {"null output array", in, &inlen, nullptr, &outlen},
        {"null output length", in, &inlen, out, nullptr},
    };
    ASSERT_NE(mod().iconvstr, nullptr); // loaded before counting starts
    for (const null_case &c : cases) {
        inlen = 2;
        outlen = sizeof out;
        alloc::open_window(0, 0);
        errno = 0;
        const std::size_t ret = mod().iconvstr(c.inarray, c.inlen, c.outarray, c.outlen, 0);
        const int err = errno;
        alloc::close_window();
        EXPECT_EQ(ret, FAIL) << c.why;
        EXPECT_EQ(err, EINVAL) << c.why;
        EXPECT_EQ(inlen, 2u) << c.why;
        EXPECT_EQ(outlen, sizeof out) << c.why;
        EXPECT_EQ(alloc::window.allocations, alloc::window.frees) << c.why;
    }
}

// Refuse each allocation the call makes in turn: the call either gets by
// without it (the optional library lookup) or fails with ENOMEM having
// converted nothing, and in every case nothing stays allocated.
TEST(WholeStringCall, FailedAllocationLeavesNothingBehind)
{
    if (!counting_allocations())
        GTEST_SKIP() << "allocations are not counted: a sanitizer or valgrind replaces the allocator";
    const bytes in = {'a', 0xA1, 0x40};
    const str_result normal = iconvstr(in, 16, 0);
    ASSERT_EQ(normal.ret, 0u);
    ASSERT_GT(normal.allocations, 0);
    int refused = 0;
    for (long n = 1; n <= normal.allocations; ++n) {
        const str_result r = iconvstr(in, 16, 0, n);
        EXPECT_EQ(r.allocations, r.frees) << "allocation " << n << " refused";
        if (r.ret == FAIL) {
            ++refused;
            EXPECT_EQ(r.err, ENOMEM) << "allocation " << n << " refused";
            EXPECT_EQ(r.inlen, in.size());
            EXPECT_EQ(r.outlen, 16u);
        } else {
            EXPECT_EQ(hex(r.out), hex(normal.out)) << "allocation " << n << " refused";
        }
    }
    // At least the descriptor itself cannot be done without.
    EXPECT_GT(refused, 0);
}

} // namespace
