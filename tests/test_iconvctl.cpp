// Control requests: reading and changing a descriptor's flag word between
// conversion calls.

#include <climits>

#include "module.h"

using namespace icvtest;

namespace {

// Drives iconvctl through the loaded module and checks its return value and errno, the caller's
// int, and the flag word read straight out of the descriptor's state. The table test opens a fresh
// descriptor for each row and sends it one request, so rows cannot affect each other. The plain
// tests keep one descriptor through a series of requests, so the order of their steps matters. Two
// of them also convert bytes, to show that the word decides what the next conversion does.
constexpr int ARG_UNTOUCHED = 0x5A5A5A5A;
// Works out to 0xA5A50080. The top bit is set, so rows that use it also cover a word that turns
// negative as an int.
constexpr uint32_t MEANINGLESS_BITS = 0xA5A50000u | 0x0080u;
constexpr uint32_t ALL_BITS = 0xFFFFFFFFu;
// CTL_SET_DROP sets or clears these two together, while either one alone makes CTL_GET_DROP answer
// 1.
constexpr uint32_t DROP_BITS = CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL;
constexpr uint32_t OTHER_POLICIES = CV_SUBST_INVALID | CV_HEX_ILLEGAL | CV_HEX_NON_IDENTICAL | CV_TRANSLIT;

// An unchecked cast: cd must be an open descriptor, which is why callers first assert that it is
// not ICV_FAILED. Reading flags this way keeps the check independent of CTL_GET_FLAGS.
generic_state *state(void *cd) { return static_cast<generic_state *>(cd); }

// One request and everything it may affect. For example, "set drop 5" starts from flags 0 with arg
// 5 and expects a return of 0, arg still 5 and flags equal to DROP_BITS. err is compared only when
// ret is -1, so successful rows just carry 0.
struct ctl_case {
    const char *why;
    uint32_t flags_before;
    int request;
    int arg_in;
    int ret;
    int err;          // errno of a refused request
    int arg_out;      // *arg afterwards
    uint32_t flags_after;
};

void PrintTo(const ctl_case &c, std::ostream *os) { *os << c.why; }

class ControlRequest : public ::testing::TestWithParam<ctl_case> {};

TEST_P(ControlRequest, HasExactlyItsEffect)
{
    const ctl_case &c = GetParam();
    // The starting word goes in through the open call, so the read rows do not depend on
    // CTL_SET_FLAGS working.
    void *cd = mod().open_attr(static_cast<int>(c.flags_before), nullptr);
    ASSERT_NE(cd, ICV_FAILED);
    int arg = c.arg_in;
    errno = 0;
    const int ret = mod().iconvctl(cd, c.request, &arg);
    // Saved at once, because later calls, including those inside the test macros, may change
    // errno.
    const int err = errno;
    EXPECT_EQ(ret, c.ret);
    if (c.ret == -1) {
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(arg, c.arg_out);
    EXPECT_EQ(state(cd)->flags, c.flags_after) << std::hex << state(cd)->flags;
    mod().close(cd);
}

// A constant above INT_MAX in an int field would be a narrowing conversion, which brace
// initialization rejects. The cast makes it explicit: 0xFFFFFFFF becomes -1.
constexpr int I(uint32_t v) { return static_cast<int>(v); }

INSTANTIATE_TEST_SUITE_P(
    Requests, ControlRequest,
    ::testing::Values(
        // Reads
        ctl_case{"get flags: the whole word, meaningless bits included", OTHER_POLICIES | MEANINGLESS_BITS,
                 CTL_GET_FLAGS, ARG_UNTOUCHED, 0, 0, I(OTHER_POLICIES | MEANINGLESS_BITS),
                 OTHER_POLICIES | MEANINGLESS_BITS},
        ctl_case{"get flags: all bits", ALL_BITS, CTL_GET_FLAGS, 0, 0, 0, -1, ALL_BITS},
        ctl_case{"get drop: drop illegal alone", CV_DROP_ILLEGAL, CTL_GET_DROP, ARG_UNTOUCHED, 0, 0, 1,
                 CV_DROP_ILLEGAL},
        ctl_case{"get drop: drop non-identical alone", CV_DROP_NON_IDENTICAL, CTL_GET_DROP, ARG_UNTOUCHED, 0, 0,
                 1, CV_DROP_NON_IDENTICAL},
        ctl_case{"get drop: every other bit", ALL_BITS & ~DROP_BITS, CTL_GET_DROP, ARG_UNTOUCHED, 0, 0, 0,
                 ALL_BITS & ~DROP_BITS},
        ctl_case{"get translit: set", CV_TRANSLIT, CTL_GET_TRANSLIT, ARG_UNTOUCHED, 0, 0, 1, CV_TRANSLIT},
        ctl_case{"get translit: every other bit", ALL_BITS & ~CV_TRANSLIT, CTL_GET_TRANSLIT, ARG_UNTOUCHED, 0, 0,
                 0, ALL_BITS & ~CV_TRANSLIT},
        ctl_case{"get reserved answers 0", ALL_BITS, CTL_GET_RESERVED, ARG_UNTOUCHED, 0, 0, 0, ALL_BITS},
        // Writes: *arg is read, never written
        ctl_case{"set flags: meaningless bits kept", 0, CTL_SET_FLAGS, I(MEANINGLESS_BITS), 0, 0,
                 I(MEANINGLESS_BITS), MEANINGLESS_BITS},
        ctl_case{"set flags: the whole word replaced", ALL_BITS, CTL_SET_FLAGS, CV_SKIP_NUL, 0, 0, CV_SKIP_NUL,
                 CV_SKIP_NUL},
        ctl_case{"set flags: negative word", 0, CTL_SET_FLAGS, INT_MIN, 0, 0, INT_MIN, 0x80000000u},
        ctl_case{"set drop 5 sets both bits", 0, CTL_SET_DROP, 5, 0, 0, 5, DROP_BITS},
        ctl_case{"set drop -1 sets both bits", 0, CTL_SET_DROP, -1, 0, 0, -1, DROP_BITS},
        ctl_case{"set drop leaves the other policies", OTHER_POLICIES | MEANINGLESS_BITS, CTL_SET_DROP, 1, 0, 0,
                 1, OTHER_POLICIES | MEANINGLESS_BITS | DROP_BITS},
        ctl_case{"set drop 0 clears both bits only", ALL_BITS, CTL_SET_DROP, 0, 0, 0, 0, ALL_BITS & ~DROP_BITS},
        ctl_case{"set translit 7", CV_SUBST_INVALID, CTL_SET_TRANSLIT, 7, 0, 0, 7,
                 CV_SUBST_INVALID | CV_TRANSLIT},
        ctl_case{"set translit 0 clears it only", ALL_BITS, CTL_SET_TRANSLIT, 0, 0, 0, 0, ALL_BITS & ~CV_TRANSLIT},
        // Refused codes touch nothing
        ctl_case{"code 0", CV_TRANSLIT | MEANINGLESS_BITS, 0, ARG_UNTOUCHED, -1, ENOTSUP, ARG_UNTOUCHED,
                 CV_TRANSLIT | MEANINGLESS_BITS},
        ctl_case{"code 8", CV_TRANSLIT | MEANINGLESS_BITS, 8, ARG_UNTOUCHED, -1, ENOTSUP, ARG_UNTOUCHED,
                 CV_TRANSLIT | MEANINGLESS_BITS},
        ctl_case{"code -1", DROP_BITS, -1, 0, -1, ENOTSUP, 0, DROP_BITS}));

TEST(ControlRequests, SetThenGetGivesBackTheSameWord)
{
    void *cd = mod().open();
    ASSERT_NE(cd, ICV_FAILED);
    // Each word must fully replace the one before: bits left over from ALL_BITS would show up in
    // the 0x80000000 round.
    for (uint32_t word : {0u, 1u, MEANINGLESS_BITS, ALL_BITS, 0x80000000u, OTHER_POLICIES | 0x00010000u}) {
        int in = static_cast<int>(word);
        ASSERT_EQ(mod().iconvctl(cd, CTL_SET_FLAGS, &in), 0);
        // Refilled each round, so a get that writes nothing cannot pass on an earlier answer.
        int out = ARG_UNTOUCHED;
        ASSERT_EQ(mod().iconvctl(cd, CTL_GET_FLAGS, &out), 0);
        EXPECT_EQ(static_cast<uint32_t>(out), word);
    }
    mod().close(cd);
}

// A null descriptor or argument is refused before the request code is looked
// at, for valid and refused codes alike, without stopping the host.
TEST(ControlRequests, NullDescriptorOrArgumentIsRefused)
{
    // Opened with a nonzero word so that the final check would also notice a request that cleared
    // it.
    void *cd = mod().open_attr(CV_TRANSLIT, nullptr);
    ASSERT_NE(cd, ICV_FAILED);
    for (int request : {0, CTL_GET_FLAGS, CTL_GET_DROP, CTL_GET_TRANSLIT, CTL_SET_FLAGS, CTL_SET_DROP,
                        CTL_SET_TRANSLIT, CTL_GET_RESERVED, 8}) {
        int arg = ARG_UNTOUCHED;
        errno = 0;
        EXPECT_EQ(mod().iconvctl(nullptr, request, &arg), -1) << request;
        EXPECT_EQ(errno, EBADF) << request;
        EXPECT_EQ(arg, ARG_UNTOUCHED) << request;
        errno = 0;
        EXPECT_EQ(mod().iconvctl(cd, request, nullptr), -1) << request;
        EXPECT_EQ(errno, EINVAL) << request;
        // With both pointers null the result is EBADF, so the descriptor is checked before the
        // argument.
        errno = 0;
        EXPECT_EQ(mod().iconvctl(nullptr, request, nullptr), -1) << request;
        EXPECT_EQ(errno, EBADF) << request;
    }
    EXPECT_EQ(state(cd)->flags, static_cast<uint32_t>(CV_TRANSLIT));
    mod().close(cd);
}

// One descriptor, flags changed between conversion calls: each call follows
// the word as it stands when the call starts.
TEST(ControlRequests, ChangedWordGovernsTheNextConversionCall)
{
    void *cd = mod().open();
    ASSERT_NE(cd, ICV_FAILED);
    const bytes illegal = {0x80};
    const bytes beyond_ucs2 = {0x87, 0x45}; // U+27267
    // value is the lambda's own copy, so its address can be passed as the int argument. A failed
    // ASSERT in here leaves only the lambda, and the test runs on.
    auto set = [&](int request, int value) {
        ASSERT_EQ(mod().iconvctl(cd, request, &value), 0);
    };
    struct expectation {
        const char *why;
        const bytes &in;
        bytes out;
        std::size_t ret;
        int err;
    };
    auto check = [&](const expectation &e) {
        call_result r = call(mod(), cd, e.in);
        EXPECT_EQ(hex(r.out), hex(e.out)) << e.why;
        EXPECT_EQ(r.ret, e.ret) << e.why;
        EXPECT_EQ(r.err, e.err) << e.why;
    };

    check({"no policy", illegal, {}, FAIL, EILSEQ});
    set(CTL_SET_FLAGS, CV_SUBST_INVALID | CV_HEX_NON_IDENTICAL);
    check({"replaced", illegal, ucs2("?"), 0, 0});
    // Each source byte gets its own escape, yet the return value stays 2, the length of the
    // character in input bytes.
    check({"escaped", beyond_ucs2, ucs2("NI--87NI--45"), 2, 0});
    set(CTL_SET_DROP, 1);
    // The replace and escape bits are still set here; the drop bits win over them. That is why
    // clearing drop below brings both back without setting them again.
    check({"dropping takes over illegal input", illegal, {}, 0, 0});
    // Dropped characters still count: no output, but 2 is returned.
    check({"dropping takes over non-identical", beyond_ucs2, {}, 2, 0});
    set(CTL_SET_DROP, 0);
    check({"replacement comes back", illegal, ucs2("?"), 0, 0});
    check({"escape comes back", beyond_ucs2, ucs2("NI--87NI--45"), 2, 0});
    set(CTL_SET_FLAGS, CV_HEX_ILLEGAL);
    check({"escaped illegal input", illegal, ucs2("IL--80"), 0, 0});
    // CTL_SET_FLAGS replaced the whole word, so the earlier CV_HEX_NON_IDENTICAL is gone and the
    // character becomes a plain "?".
    check({"default replacement", beyond_ucs2, ucs2("?"), 2, 0});

    // A reset leaves the word alone.
    ASSERT_EQ(mod().iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
    int word = 0;
    ASSERT_EQ(mod().iconvctl(cd, CTL_GET_FLAGS, &word), 0);
    EXPECT_EQ(word, CV_HEX_ILLEGAL);
    mod().close(cd);
}

TEST(ControlRequests, TranslitRequestSucceedsWithoutTheLibrary)
{
    void *cd = mod().open();
    ASSERT_NE(cd, ICV_FAILED);
    // A precondition: the "?" expected below is the result when no transliteration library is
    // loaded.
    ASSERT_EQ(state(cd)->translit_handle, nullptr) << "this test needs a machine without the library";
    int on = 1;
    errno = 0;
    // The request succeeds and the bit reads back as 1 even though there is no handle to
    // transliterate with.
    EXPECT_EQ(mod().iconvctl(cd, CTL_SET_TRANSLIT, &on), 0);
    int answer = 0;
    ASSERT_EQ(mod().iconvctl(cd, CTL_GET_TRANSLIT, &answer), 0);
    EXPECT_EQ(answer, 1);
    // The character falls back to "?" and counts 2, and the "a" after it still converts.
    call_result r = call(mod(), cd, bytes{0x87, 0x45, 'a'});
    EXPECT_EQ(hex(r.out), hex(ucs2("?a")));
    EXPECT_EQ(r.ret, 2u);
    mod().close(cd);
}

} // namespace
