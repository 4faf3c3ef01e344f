// Hex-escape restoration: "IL--XX" / "NI--XX" in the input become the byte
// XX, written as one raw byte in the UCS-2 output stream.  Each case is a
// sequence of calls on one descriptor, so that candidates held across a call
// boundary, written out, or kept by a reset are seen through the exports.

#include "pairs.h"
#include "scenario.h"

using namespace icvtest;

namespace {

// One test case: the open flags and the calls made in order on a single descriptor. Because state
// carries from call to call, a step's expected output and held count depend on the steps before
// it.
struct scenario {
    const char *why;
    int flags;
    // In the rows that spell a step out as a braced list, the values after the input are the
    // output room in bytes, the expected output, the return value, errno, the input bytes consumed
    // and the values still held.
    std::vector<step> calls;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. A failing case is then shown by its sentence instead of a dump of the struct's bytes.
void PrintTo(const scenario &s, std::ostream *os) { *os << s.why; }

class Unhex : public ::testing::TestWithParam<scenario> {};

TEST_P(Unhex, CallByCall)
{
    const scenario &s = GetParam();
    void *cd = mod().open_attr(s.flags, nullptr);
    ASSERT_NE(cd, ICV_FAILED);
    // The lambda supplies the held count the steps are checked against, read straight from the
    // descriptor's state, because values held back leave no trace in the output.
    run_scenario(mod(), cd, false, s.calls, [](const generic_state *st) { return st->hex_buf_len; });
    mod().close(cd);
}

// One byte, not the two bytes 00 41 that ucs2("A") gives. A restored byte is not widened to a
// UCS-2 unit, so the output after it can have an odd length.
const bytes A1 = {0x41};
// Each flag enables one prefix. With IL alone "NI--41" passes through as text, and with NI alone
// so does "IL--41".
const int IL = CV_UNHEX_ILLEGAL;
const int NI = CV_UNHEX_NON_IDENTICAL;

INSTANTIATE_TEST_SUITE_P(
    OneCall, Unhex,
    ::testing::Values(
        scenario{"escape becomes one raw byte", IL, {conv("IL--41", A1, 6)}},
        scenario{"lower-case digits", IL, {conv("IL--a0", {0xA0}, 6)}},
        scenario{"digits F and 0 give the bytes FF and 00", IL, {conv("IL--FFIL--00", {0xFF, 0x00}, 12)}},
        scenario{"a bad last digit passes all six through", IL, {conv("IL--4g", ucs2("IL--4g"), 6)}},
        scenario{"the prefix is compared exactly", IL, {conv("il--41", ucs2("il--41"), 6)}},
        scenario{"NI escape is left alone under the IL flag", IL, {conv("NI--41", ucs2("NI--41"), 6)}},
        scenario{"IL escape is left alone under the NI flag", NI, {conv("IL--41", ucs2("IL--41"), 6)}},
        scenario{"NI escape under the NI flag", NI, {conv("NI--41", A1, 6)}},
        scenario{"both flags: both escapes", IL | NI, {conv("NI--41IL--42", {0x41, 0x42}, 12)}},
        scenario{"only the first value selects the pattern", IL | NI,
                 {conv("NL--41II--42", ucs2("NL--41II--42"), 12)}},
        scenario{"two escapes in a row", IL, {conv("IL--41IL--42", {0x41, 0x42}, 12)}},
        scenario{"I before an escape", IL, {conv("IIL--41", ucs2("I") + A1, 7)}},
        scenario{"a broken candidate hides no escape", IL, {conv("IL-IL--41", ucs2("IL-") + A1, 9)}},
        scenario{"between Big5 characters", IL,
                 {conv(bytes{0xA1, 0x40} + raw("IL--41") + bytes{0x88, 0x62},
                       ucs2({0x3000}) + A1 + ucs2({0x00CA, 0x0304}), 10)}},
        scenario{"the restored byte does not count as non-identical", IL | CV_HEX_NON_IDENTICAL,
                 {{false, raw("IL--41") + bytes{0x87, 0x45}, 4096, A1 + ucs2("NI--87NI--45"), 2, 0, 8, 0}}},
        scenario{"last digit meets one byte of room", IL, {conv("xIL--41", ucs2("x") + A1, 7, 0, 3)}},
        scenario{"a restored byte fills the output, input remains", IL,
                 {fails("IL--41y", 1, E2BIG, A1, 6, 0)}},
        scenario{"look-ahead meets illegal input: handled by the ordinary read", IL | CV_SUBST_INVALID,
                 {conv(raw("IL-") + bytes{0x80}, ucs2("IL-?"), 4)}},
        scenario{"a cut Big5 character can never become \"-\": the candidate is written, EINVAL", IL,
                 {{false, raw("IL-") + bytes{0x81}, 4096, ucs2("IL-"), FAIL, EINVAL, 3, 0}}},
        scenario{"a broken candidate's inner I starts an escape", IL, {conv("IIL--41", ucs2("I") + A1, 7)}},
        scenario{"a broken NI candidate's inner I starts an IL escape", IL | NI,
                 {conv("NIL--41", ucs2("N") + A1, 7)}},
        scenario{"input ending inside a candidate is held", IL, {conv("abIL-", ucs2("ab"), 5, 3)}}));

// Held values count as consumed in the call that read them, so the caller does not send them again
// and the converter has to write them if the candidate breaks. They leave one at a time as room
// allows: "IL-" held with 2 bytes of room writes I, keeps 2 values and leaves x unread. With 6
// bytes all three go out, and x still waits because it needs 2 more. Where 87 45 follows, its
// twelve UCS-2 characters need 24 bytes, so calls with 12 and 23 bytes consume nothing and the one
// with 24 succeeds.
INSTANTIATE_TEST_SUITE_P(
    AcrossCalls, Unhex,
    ::testing::Values(
        scenario{"held prefix completed by the next call", IL, {conv("IL-", {}, 3, 3), conv("-41", A1, 3)}},
        scenario{"held one character at a time", IL,
                 {conv("I", {}, 1, 1), conv("L", {}, 1, 2), conv("-", {}, 1, 3), conv("-", {}, 1, 4),
                  conv("4", {}, 1, 5), conv("1", A1, 1)}},
        scenario{"held prefix broken: written, then the breaking character", IL,
                 {conv("IL-", {}, 3, 3), conv("x", ucs2("IL-x"), 1)}},
        scenario{"held prefix broken after more of it arrived", IL,
                 {conv("IL", {}, 2, 2), conv("--4g", ucs2("IL--4g"), 4)}},
        scenario{"the breaking character is tried as the start of an escape, as in one call", IL,
                 {conv("IL-", {}, 3, 3), conv("IL--41", ucs2("IL-") + A1, 6)}},
        scenario{"a held I then an escape: the I is written, the escape restored", IL,
                 {conv("I", {}, 1, 1), conv("IL--41", ucs2("I") + A1, 6)}},
        scenario{"a held value inside the broken candidate starts an escape", IL | NI,
                 {conv("NI", {}, 2, 2), conv("L--41", ucs2("N") + A1, 5)}},
        scenario{"the inner escape start is held again when the input ends", IL | NI,
                 {conv("NI", {}, 2, 2), conv("L-", ucs2("N"), 2, 3), conv("-41", A1, 3)}},
        scenario{"matching resumes after the breaking character", IL,
                 {conv("IL-", {}, 3, 3), conv("xIL--41", ucs2("IL-x") + A1, 7)}},
        scenario{"no room for a held value: E2BIG, nothing consumed, retry", IL,
                 {conv("IL-", {}, 3, 3), fails("x", 1, E2BIG, {}, 0, 3), conv("x", ucs2("IL-x"), 1, 0, 8)}},
        scenario{"room for some held values: they come out one by one, the rest stays held", IL,
                 {conv("IL-", {}, 3, 3), fails("x", 2, E2BIG, ucs2("I"), 0, 2), conv("x", ucs2("L-x"), 1, 0, 8)}},
        scenario{"room for the held values but not the breaking character: they are written", IL,
                 {conv("IL-", {}, 3, 3), fails("x", 6, E2BIG, ucs2("IL-"), 0, 0), conv("x", ucs2("x"), 1, 0, 6)}},
        scenario{"no room after the held values, and the breaker starts an escape: restored on the retry", IL,
                 {conv("IL-", {}, 3, 3), fails("IL--41", 6, E2BIG, ucs2("IL-"), 0, 0), conv("IL--41", A1, 6)}},
        scenario{"the character after the held values waits for room through several E2BIG returns",
                 IL | CV_HEX_NON_IDENTICAL,
                 {conv("IL--8", {}, 5, 5), fails("\x87\x45", 12, E2BIG, ucs2("IL--8"), 0, 0),
                  fails("\x87\x45", 12, E2BIG, {}, 0, 0), fails("\x87\x45", 23, E2BIG, {}, 0, 0),
                  {false, raw("\x87\x45"), 24, ucs2("NI--87NI--45"), 2, 0, 2, 0}}},
        scenario{"held NI values and a cut lead byte: the values are written, EINVAL, the lead byte left",
                 NI | CV_HEX_NON_IDENTICAL,
                 {conv("NI--8", {}, 5, 5), fails("\x87", 24, EINVAL, ucs2("NI--8"), 0, 0),
                  {false, raw("\x87\x45"), 24, ucs2("NI--87NI--45"), 2, 0, 2, 0}}},
        scenario{"after an illegal breaker stops the call, matching starts afresh", IL,
                 {conv("IL-", {}, 3, 3), {false, {0x80}, 4096, ucs2("IL-"), FAIL, EILSEQ, 0, 0},
                  conv("IL--41", A1, 6)}},
        scenario{"held values written before illegal input stops the call", IL,
                 {conv("IL-", {}, 3, 3), {false, {0x80}, 4096, ucs2("IL-"), FAIL, EILSEQ, 0, 0}}},
        scenario{"held values before a cut Big5 character are written; the character follows", IL,
                 {conv("IL-", {}, 3, 3), {false, {0xA1}, 4096, ucs2("IL-"), FAIL, EINVAL, 0, 0},
                  conv(bytes{0xA1, 0x40}, ucs2({0x3000}), 2)}},
        scenario{"last digit in a call of its own meets one byte of room", IL,
                 {conv("IL--4", {}, 5, 5), conv("1", A1, 1, 0, 1)}}));

// Unlike a conversion call, a reset writes the held values all together or not at all: three
// values need 6 bytes, and with 4 bytes of room all three stay held although two would fit. A
// reset without an output buffer has nowhere to put them, so it keeps them and "-41" in the next
// call can still complete the escape. Once flushed they are gone: a second flush is empty, and
// "41" after a flushed "NI--" is plain text.
INSTANTIATE_TEST_SUITE_P(
    WithReset, Unhex,
    ::testing::Values(
        scenario{"reset with output writes the held values", IL, {conv("IL-", {}, 3, 3), flush(6, ucs2("IL-"))}},
        scenario{"reset with too little room keeps them; retry writes them once", IL,
                 {conv("IL-", {}, 3, 3), flush_fails(4, 3), flush(6, ucs2("IL-")), flush(6, {})}},
        scenario{"reset without output keeps them for the next call", IL,
                 {conv("IL-", {}, 3, 3), flush(FAIL, {}, 3), conv("-41", A1, 3)}},
        scenario{"held values survive a reset without output and are then broken", IL,
                 {conv("IL--4", {}, 5, 5), flush(FAIL, {}, 5), conv("z", ucs2("IL--4z"), 1)}},
        scenario{"flush right after a call that failed with E2BIG", IL,
                 {conv("IL-", {}, 3, 3), fails("x", 1, E2BIG, {}, 0, 3), flush(6, ucs2("IL-"))}},
        scenario{"flush of what a call that failed with E2BIG left held", IL,
                 {conv("IL-", {}, 3, 3), fails("x", 2, E2BIG, ucs2("I"), 0, 2), flush(4, ucs2("L-"))}},
        scenario{"a reset without output after E2BIG keeps the values; they are matched afresh", IL,
                 {conv("IL-", {}, 3, 3), fails("x", 1, E2BIG, {}, 0, 3), flush(FAIL, {}, 3), conv("-41", A1, 3)}},
        scenario{"a flush after the held values were written", IL,
                 {conv("IL-", {}, 3, 3), fails("x", 6, E2BIG, ucs2("IL-"), 0, 0), flush(6, {}),
                  conv("IL--41", A1, 6)}},
        scenario{"a reset after the flush writes nothing more", IL | NI,
                 {conv("NI--", {}, 4, 4), flush(8, ucs2("NI--")), flush(8, {}), conv("41", ucs2("41"), 2)}}));

// A character cut by the end of the input inside a candidate: held (EINVAL,
// what matched consumed and kept) only where its bytes can still become the
// value the escape needs next, which half a UTF-16 or UCS-2 unit can; a cut
// Big5 or UTF-8 character never becomes ASCII, so the candidate is written
// and the call ends with EINVAL with the cut bytes left.  The caller then
// carries the tail into the next call with the rest of the input, and the
// two calls give what one call with all of it gives.
struct cut_case {
    const char *why;
    // Source and target encoding joined by "%", the key given to find_pair. The source decides
    // whether a cut byte can still match, and the target decides how a broken candidate and the
    // remaining text are written.
    const char *module;
    int flags;
    bytes first;      // ends in the cut character
    // Empty where the candidate is held, since these inputs have nothing before it. Otherwise it
    // is the candidate itself in the target encoding.
    bytes first_out;
    // Counts the bytes of the values that matched, whether held or written, but not those of the
    // cut character. For UTF-16LE "IL--" followed by 34 it is 8 of the 9 bytes.
    std::size_t consumed;
    int held;         // hex_buf_len after the first call
    bytes rest;       // what completes the cut character, and more
    bytes rest_out;
    // Expected from the second call and also from the single call over the whole input, because
    // the first call returns FAIL and so reports no count of its own.
    std::size_t rest_ret;
};

void PrintTo(const cut_case &c, std::ostream *os) { *os << c.why; }

class UnhexCut : public ::testing::TestWithParam<cut_case> {};

// Each case runs twice: split into two calls on one descriptor, with the caller carrying the
// unread bytes over, and then as one call with all the input. Both ways must give the same bytes
// and the same count.
TEST_P(UnhexCut, HeldOnlyWhereTheCutBytesCanStillMatch)
{
    const cut_case &c = GetParam();
    const icvkit::pair_desc *p = icvkit::find_pair(c.module);
    ASSERT_NE(p, nullptr) << c.module;
    const module &m = icvkit::load(*p);
    ASSERT_NE(m.handle, nullptr) << dlerror();
    void *cd = m.open_attr(c.flags, nullptr);
    ASSERT_NE(cd, ICV_FAILED);
    // The descriptor is read in place as the engine's state, so this pointer shows the effect of
    // every later call and must not be used after close.
    const generic_state *st = static_cast<generic_state *>(cd);

    const call_result first = call(m, cd, {&c.first});
    EXPECT_EQ(hex(first.out), hex(c.first_out));
    // Both kinds of case fail with EINVAL, so the return value cannot tell a held candidate from a
    // written one. The output and the held count do that.
    EXPECT_EQ(first.ret, FAIL);
    EXPECT_EQ(first.err, EINVAL);
    EXPECT_EQ(first.consumed, c.consumed);
    EXPECT_EQ(st->hex_buf_len, c.held);

    // Only the unread bytes are carried over. Held values are inside the descriptor already, and
    // sending them again would double them. For UTF-16LE "IL--" and 34 the tail is 34 00 31 00,
    // the digits 4 and 1, which complete the escape to 41.
    const bytes tail = bytes(c.first.begin() + static_cast<long>(first.consumed), c.first.end()) + c.rest;
    const call_result second = call(m, cd, {&tail});
    EXPECT_EQ(hex(second.out), hex(c.rest_out));
    EXPECT_EQ(second.ret, c.rest_ret);
    EXPECT_EQ(second.consumed, tail.size());
    // The reset would write out anything still held, and 64 bytes is ample room for it, so empty
    // output shows that the second call left no candidate behind.
    EXPECT_TRUE(reset(m, cd, 64).out.empty());
    m.close(cd);

    const call_result whole = convert_with(m, c.first + c.rest, c.flags);
    EXPECT_EQ(hex(whole.out), hex(c.first_out + c.rest_out));
    EXPECT_EQ(whole.ret, c.rest_ret);
}

// For ASCII text: each char is taken as a code point, so "IL-" becomes 49 00 4C 00 2D 00 here and
// 00 49 00 4C 00 2D in be().
bytes le(const std::string &s) { return unicode_form(std::vector<uint32_t>(s.begin(), s.end()), "UTF-16LE"); }
bytes be(const std::string &s) { return unicode_form(std::vector<uint32_t>(s.begin(), s.end()), "UTF-16BE"); }

// Byte order decides what half a unit can still become. In little-endian input the low byte comes
// first, so 34 can still be the digit 4, while 41 can never be "-" nor 47 a hex digit. In
// big-endian input a first byte of 00 fits every ASCII value and is held, while 4E rules them all
// out. The surrogate row cuts between two whole units: 3D D8 is already known not to be "-".
// Completed by 00 DE, the character comes out as four NI escapes, one for each source byte, hence
// the count 4.
INSTANTIATE_TEST_SUITE_P(
    Sources, UnhexCut,
    ::testing::Values(
        cut_case{"Big5: a cut lead byte after IL- is never -", "BIG5-HKSCS2008%UCS-2BE", IL,
                 raw("IL-") + bytes{0xA1}, ucs2("IL-"), 3, 0, {0x40}, ucs2({0x3000}), 0},
        cut_case{"Big5 to UTF-8: the same", "BIG5-HKSCS2008%UTF-8", IL, raw("IL-") + bytes{0xA1}, raw("IL-"), 3, 0,
                 {0x40}, {0xE3, 0x80, 0x80}, 0},
        cut_case{"UTF-8: a cut lead byte after IL- is never -", "UTF-8%BIG5-HKSCS2008", IL,
                 raw("IL-") + bytes{0xE3}, raw("IL-"), 3, 0, {0x80, 0x80}, {0xA1, 0x40}, 0},
        cut_case{"UTF-8: a cut lead byte where a digit is needed", "UTF-8%BIG5-HKSCS2008", NI,
                 raw("NI--4") + bytes{0xC2}, raw("NI--4"), 5, 0, {0xA7}, {0xA1, 0xB1}, 0},
        cut_case{"UTF-16LE: half of a digit's unit is held", "UTF-16LE%BIG5-HKSCS2008", IL,
                 le("IL--") + bytes{0x34}, {}, 8, 4, bytes{0x00} + le("1"), {0x41}, 0},
        cut_case{"UTF-16BE: half of the last digit's unit is held", "UTF-16BE%BIG5-HKSCS2008", IL,
                 be("IL--4") + bytes{0x00}, {}, 10, 5, {0x46}, {0x4F}, 0},
        cut_case{"UCS-2BE: half of the second - is held", "UCS-2BE%BIG5-HKSCS2008", IL,
                 be("IL-") + bytes{0x00}, {}, 6, 3, bytes{0x2D} + be("41"), {0x41}, 0},
        cut_case{"UCS-2BE: an NI escape's digit cut in half", "UCS-2BE%BIG5-HKSCS2008", NI,
                 be("NI--8") + bytes{0x00}, {}, 10, 5, {0x37}, {0x87}, 0},
        cut_case{"UTF-16LE: a half unit that can never be - is not held", "UTF-16LE%BIG5-HKSCS2008", IL,
                 le("IL-") + bytes{0x41}, raw("IL-"), 6, 0, {0x00}, raw("A"), 0},
        cut_case{"UTF-16BE: a half unit that can never be - is not held", "UTF-16BE%BIG5-HKSCS2008", IL,
                 be("IL-") + bytes{0x4E}, raw("IL-"), 6, 0, {0x2D}, {0xA4, 0xA4}, 0},
        cut_case{"UTF-16LE: a half unit that is no hex digit is not held", "UTF-16LE%BIG5-HKSCS2008", IL,
                 le("IL--") + bytes{0x47}, raw("IL--"), 8, 0, {0x00}, raw("G"), 0},
        cut_case{"UTF-16LE: a high surrogate without its low one is never -", "UTF-16LE%BIG5-HKSCS2008",
                 IL | CV_HEX_NON_IDENTICAL, le("IL-") + bytes{0x3D, 0xD8}, raw("IL-"), 6, 0, {0x00, 0xDE},
                 raw("NI--3DNI--D8NI--00NI--DE"), 4}));

// Held values keep their place in the output when the flag word changes
// between calls: they are matched against the new word, and written first
// when it no longer makes them an escape.
TEST(Unhex, HeldValuesKeepTheirPlaceWhenTheFlagsChange)
{
    const struct {
        const char *why;
        int before, after;
        const char *held, *rest;
        // What the second call and the closing reset write together, so a row does not depend on
        // which of the two puts out the held values.
        bytes out;
    } rows[] = {
        {"unhex turned off", IL, 0, "IL-", "-41", ucs2("IL--41")},
        {"the other unhex bit instead", IL, NI, "IL-", "-41", ucs2("IL--41")},
        {"the bit of the held prefix dropped, the other kept", IL | NI, IL, "NI-", "-41", ucs2("NI--41")},
        {"the bit kept: restored", IL, IL | CV_HEX_ILLEGAL, "IL-", "-41", A1},
    };
    for (const auto &r : rows) {
        void *cd = mod().open_attr(r.before, nullptr);
        ASSERT_NE(cd, ICV_FAILED);
        const bytes held = raw(r.held), rest = raw(r.rest);
        // The whole first input is the start of an escape under the old flags, so it must all be
        // held. Any output here would mean that the change of flags is not being tested with
        // values waiting.
        EXPECT_TRUE(call(mod(), cd, {&held}).out.empty()) << r.why;
        int flags = r.after;
        // Changes the flags on the open descriptor. Opening a new one with the new flags would
        // lose the held values that the test is about.
        ASSERT_EQ(mod().iconvctl(cd, CTL_SET_FLAGS, &flags), 0) << r.why;
        call_result got = call(mod(), cd, {&rest});
        // Brings out whatever the new flags still leave held, so that a missing or misplaced value
        // shows in the joined output.
        const call_result tail = reset(mod(), cd, 64);
        EXPECT_EQ(hex(got.out + tail.out), hex(r.out)) << r.why;
        EXPECT_EQ(got.consumed, rest.size()) << r.why;
        mod().close(cd);
    }
}

// Follows hex_restored through a candidate that fails, one that succeeds, and a reset, all on one
// descriptor.
TEST(Unhex, RestorationIsRecorded)
{
    void *cd = mod().open_attr(CV_UNHEX_ILLEGAL, nullptr);
    const generic_state *st = static_cast<generic_state *>(cd);
    // Matches through the first five characters and breaks on g, which is no hex digit, so a
    // record made before the last digit was checked would show up here.
    const bytes plain = raw("IL--4g");
    call(mod(), cd, {&plain});
    EXPECT_EQ(st->hex_restored, 0);
    const bytes escape = raw("IL--41");
    call(mod(), cd, {&escape});
    EXPECT_EQ(st->hex_restored, 1);
    reset(mod(), cd, 16);
    EXPECT_EQ(st->hex_restored, 1); // a reset keeps it
    mod().close(cd);
}

} // namespace
