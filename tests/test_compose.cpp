// Input composition: a binding made by the test (UCS-2BE source, comp_mode
// 0) in which base letter plus combining mark is read as one private code.
// The target is the UCS-2 descriptor's operations under a descriptor of its
// own, whose output writes a private code as its four bytes, so that the
// composed character is visible in the output.

#include "scenario.h"

using namespace icvtest;

namespace {

// The two leading bytes are fixed and only the low 16 bits of v are used, so pinc(0xFFFF0002) is
// FF FF 00 02.
bytes pinc(uint32_t v) { return {0xFF, 0xFF, static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }

// A table of the test's own, with rows longer than two and a row that is a
// prefix of an earlier one.
const comp_entry long_rows[] = {
    {{0x41, 0x42, 0x43, 0}, 3, 0xFFFF0010}, // A B C
    {{0x42, 0x44, 0, 0}, 2, 0xFFFF0011},    // B D
    {{0x58, 0x59, 0, 0}, 2, 0xFFFF0012},    // X Y, placed before X alone
    {{0x58, 0, 0, 0}, 1, 0xFFFF0013},       // X
};

// One table row. Its calls run in order on a single state, so a value held by one call is still
// there for the next.
struct scenario {
    const char *why;
    bool own_table; // long_rows instead of the module's table
    int flags;
    std::vector<step> calls;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the description of a row
// instead of its raw bytes.
void PrintTo(const scenario &s, std::ostream *os) { *os << s.why; }

// The parameterized suites register under their prefixes, as in OneCall/Compose, so the plain TEST
// at the end can use the same suite name without this fixture.
class Compose : public ::testing::TestWithParam<scenario> {};

TEST_P(Compose, CallByCall)
{
    const scenario &s = GetParam();
    // The literal 4 goes with either table and equals the number of rows in long_rows, so a change
    // to those rows has to be carried here too.
    bound_state b(mod(), mod().ucs2, composed_target(), s.own_table ? long_rows : mod().comp_tab,
                  4, 0);
    // Must be fatal, because the next lines write through b.st.
    ASSERT_EQ(b.opened, 1);
    // The binding takes no flags, so they are put straight into the state before the first call.
    b.st->flags = static_cast<uint32_t>(s.flags);
    // The lambda reads the number of values held for composition, which is compared with the held
    // count of each step: 1 after a lone base letter.
    run_scenario(mod(), b.st, true, s.calls, [](const generic_state *st) { return st->comp_buf_len; });
}

// Each constant is one two-byte unit, so consumed counts are twice the number of characters: CA +
// MACRON is 4.
const bytes CA = ucs2({0x00CA});
const bytes EA = ucs2({0x00EA});
const bytes MACRON = ucs2({0x0304});
const bytes CARON = ucs2({0x030C});
const bytes BOM = ucs2({0xFEFF});

// Arguments of conv are input, output, bytes consumed, values held and room; those of fails are
// input, room, errno, output, consumed and held. A broken prefix gives up only its first value and
// the rest is matched again: in ABD, A B begins the row A B C, D breaks it, A is written, and B D
// gives 0xFFFF0011. In Xz the row X Y keeps X waiting, and when z breaks it X comes out as itself,
// not as 0xFFFF0013.
INSTANTIATE_TEST_SUITE_P(
    OneCall, Compose,
    ::testing::Values(
        scenario{"complete: E-circumflex with macron", false, 0, {conv(CA + MACRON, pinc(0xFFFF0002), 4)}},
        scenario{"complete: e-circumflex with caron", false, 0, {conv(EA + CARON, pinc(0xFFFF0001), 4)}},
        scenario{"no match after a prefix: the base alone, then the next", false, 0,
                 {conv(CA + ucs2("A"), CA + ucs2("A"), 4)}},
        scenario{"no match at the first character", false, 0, {conv(ucs2("A"), ucs2("A"), 2)}},
        scenario{"a lone byte after a prefix: the prefix held, then EINVAL; the mark completes it", false, 0,
                 {fails(CA + bytes{0x03}, 4096, EINVAL, {}, 2, 1), conv(bytes{0x03, 0x04}, pinc(0xFFFF0002), 2)}},
        scenario{"an illegal unit after a prefix: the base, then EILSEQ", false, 0,
                 {fails(CA + ucs2({0xFFFF}) + ucs2("A"), 4096, EILSEQ, CA, 2, 0)}},
        scenario{"the illegal unit replaced", false, CV_SUBST_INVALID,
                 {conv(CA + ucs2({0xFFFF}) + MACRON, CA + ucs2("?") + MACRON, 6)}},
        scenario{"a byte-order mark in between", false, 0, {conv(CA + BOM + MACRON, CA + MACRON, 6)}},
        scenario{"two composed characters in a row", false, 0,
                 {conv(CA + CARON + EA + MACRON, pinc(0xFFFF0003) + pinc(0xFFFF0000), 8)}},
        scenario{"a base letter breaking a prefix starts its own", false, 0,
                 {conv(CA + EA + CARON, CA + pinc(0xFFFF0001), 6)}},
        scenario{"a composed character that does not fit", false, 0,
                 {fails(CA + MACRON, 3, E2BIG, {}, 0, 0), conv(CA + MACRON, pinc(0xFFFF0002), 4, 0, 4)}},
        scenario{"a three-value row", true, 0, {conv(ucs2("ABC"), pinc(0xFFFF0010), 6)}},
        scenario{"a complete row placed after a longer one is a prefix", true, 0,
                 {conv(ucs2("Xz"), ucs2("Xz"), 4), conv(ucs2("XY"), pinc(0xFFFF0012), 4)}},
        scenario{"the first character alone, the rest matched again", true, 0,
                 {conv(ucs2("ABD"), ucs2("A") + pinc(0xFFFF0011), 6)}}));

// A held value was already consumed by the call that read it, so the next call counts only its own
// input. When the held value fits but the following character does not, the value is written and
// the held count drops to 0, yet consumed is 0, so the caller sends that character again.
INSTANTIATE_TEST_SUITE_P(
    AcrossCalls, Compose,
    ::testing::Values(
        scenario{"prefix held, completed by the next call", false, 0,
                 {conv(CA, {}, 2, 1), conv(MACRON, pinc(0xFFFF0002), 2)}},
        scenario{"held, then no match: the held value comes out first", false, 0,
                 {conv(CA, {}, 2, 1), conv(ucs2("A"), CA + ucs2("A"), 2)}},
        scenario{"held, then a base letter that composes with what follows", false, 0,
                 {conv(CA, {}, 2, 1), conv(CA + MACRON, CA + pinc(0xFFFF0002), 4)}},
        scenario{"held, then an illegal unit: written, then EILSEQ", false, 0,
                 {conv(CA, {}, 2, 1), fails(ucs2({0xFFFF}) + ucs2("A"), 4096, EILSEQ, CA, 0, 0)}},
        scenario{"held, then a lone byte: kept while the character is incomplete", false, 0,
                 {conv(CA, {}, 2, 1), fails(bytes{0x03}, 4096, EINVAL, {}, 0, 1), conv(MACRON, pinc(0xFFFF0002), 2)}},
        scenario{"held, then a byte-order mark", false, 0,
                 {conv(CA, {}, 2, 1), conv(BOM + MACRON, CA + MACRON, 4)}},
        scenario{"held, then no room for it: E2BIG, kept", false, 0,
                 {conv(CA, {}, 2, 1), fails(ucs2("A"), 1, E2BIG, {}, 0, 1), conv(ucs2("A"), CA + ucs2("A"), 2)}},
        scenario{"held, room for it but not the next", false, 0,
                 {conv(CA, {}, 2, 1), fails(ucs2("A"), 2, E2BIG, CA, 0, 0), conv(ucs2("A"), ucs2("A"), 2)}},
        scenario{"two values held, completed", true, 0, {conv(ucs2("AB"), {}, 4, 2), conv(ucs2("C"), pinc(0xFFFF0010), 2)}},
        scenario{"two values held, broken: the first out, the second matched again", true, 0,
                 {conv(ucs2("AB"), {}, 4, 2), conv(ucs2("D"), ucs2("A") + pinc(0xFFFF0011), 2)}},
        scenario{"two values held, broken by a character matching nothing", true, 0,
                 {conv(ucs2("AB"), {}, 4, 2), conv(ucs2("z"), ucs2("ABz"), 2)}}));

// Arguments of flush are room, output and values held; FAIL as room stands for a reset without an
// output buffer. After a reset that wrote the base letter, a following mark no longer composes and
// comes out alone.
INSTANTIATE_TEST_SUITE_P(
    WithReset, Compose,
    ::testing::Values(
        scenario{"reset with output writes the held value", false, 0,
                 {conv(CA, {}, 2, 1), flush(2, CA), conv(MACRON, MACRON, 2)}},
        scenario{"reset with too little room keeps it", false, 0,
                 {conv(CA, {}, 2, 1), flush_fails(1, 1), flush(2, CA), flush(2, {})}},
        scenario{"reset without output keeps it", false, 0,
                 {conv(CA, {}, 2, 1), flush(FAIL, {}, 1), conv(MACRON, pinc(0xFFFF0002), 2)}},
        scenario{"reset writes two held values", true, 0, {conv(ucs2("AB"), {}, 4, 2), flush(4, ucs2("AB"))}}));

// Any split of the input into two calls, with a reset at the end, gives what
// one call and the reset give.
TEST(Compose, AnySplitGivesTheResultOfOneCall)
{
    // Both samples end in a base letter, so the last value is still held after the input and only
    // the flush brings it out.
    const bytes samples[] = {CA + CA + MACRON + ucs2("A") + EA + CARON + EA,
                             CA + BOM + MACRON + EA + EA + MACRON + CA};
    for (const bytes &in : samples) {
        bytes whole;
        {
            // The reference run has a state of its own, so nothing it holds can reach the split
            // runs.
            bound_state b(mod(), mod().ucs2, composed_target(), mod().comp_tab, 4, 0);
            whole = b.convert(in).out;
            whole = whole + b.flush(64).out;
        }
        // Steps of two keep the cut between units, since an odd cut would end the first call with
        // EINVAL. Splits 0 and in.size() make one of the two calls empty.
        for (std::size_t split = 0; split <= in.size(); split += 2) {
            bound_state b(mod(), mod().ucs2, composed_target(), mod().comp_tab, 4, 0);
            const bytes first(in.begin(), in.begin() + static_cast<long>(split));
            const bytes second(in.begin() + static_cast<long>(split), in.end());
            call_result r1 = b.convert(first);
            call_result r2 = b.convert(second);
            call_result r3 = b.flush(64);
            // Composing is not counted as a non-identical conversion, so the three return values
            // add up to 0.
            EXPECT_EQ(r1.ret + r2.ret + r3.ret, 0u) << split;
            // With the first sample split at 2, the first call writes nothing and holds CA, the
            // second writes it before the composed character, and the flush adds the final EA.
            EXPECT_EQ(hex(r1.out + r2.out + r3.out), hex(whole)) << split;
        }
    }
}

} // namespace
