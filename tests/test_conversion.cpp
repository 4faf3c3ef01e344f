// Conversion through the module's exports: single characters under every
// policy, output room, incomplete input, the whole mapping table, and the
// equivalence of one call with any chunking of input and output.  The
// character cases run through the sweep (tests/sweep.h) for every pair
// that reads Big5, and the chunking properties for every pair.

#include <cctype>
#include <map>
#include <random>
#include <filesystem>
#include <set>

#include "sweep.h"

using namespace icvtest;

namespace {

// The result of one call on a fresh conversion. The output is given as UCS-2BE and is recoded for
// pairs with another target.
struct conversion_case {
    const char *why;
    bytes in;
    int flags;
    bytes out;
    std::size_t ret;  // FAIL for a failed call
    int err;          // errno of a failed call
    std::size_t consumed;
};

void PrintTo(const conversion_case &c, std::ostream *os) { *os << c.why; }

// The replacement character "?" as one UCS-2BE unit.
const bytes Q = ucs2({0x3F});

// A non-identical character adds 2 to the result, so three of them give 6; illegal input that is
// dropped, replaced or escaped adds nothing. After a lead byte with a bad trail, what is consumed
// depends on the second byte. With 88 0A the lead alone is illegal and the line feed survives, and
// with A1 87 45 the 87 starts a character of its own. With A1 FF or A1 80 both bytes form one
// illegal sequence. A lone lead at the end is EINVAL under all the policies tried here, since more
// input could complete it.
const conversion_case CHARACTER_CASES[] = {
    conversion_case{"ASCII letter", raw("A"), 0, ucs2({0x41}), 0, 0, 1},
    conversion_case{"NUL is a character outside whole-string calls", {0x00}, 0, ucs2({0}), 0, 0, 1},
    conversion_case{"ideographic space", {0xA1, 0x40}, 0, ucs2({0x3000}), 0, 0, 2},
    conversion_case{"frequent ideograph", {0xA4, 0x40}, 0, ucs2({0x4E00}), 0, 0, 2},
    conversion_case{"HKSCS code in lead 0x88", {0x88, 0x66}, 0, ucs2({0x00CA}), 0, 0, 2},
    conversion_case{"composed character: two units, not non-identical", {0x88, 0x62}, 0,
                    ucs2({0x00CA, 0x0304}), 0, 0, 2},
    conversion_case{"composed 0x88A3", {0x88, 0xA3}, 0, ucs2({0x00EA, 0x0304}), 0, 0, 2},
    conversion_case{"composed 0x88A5", {0x88, 0xA5}, 0, ucs2({0x00EA, 0x030C}), 0, 0, 2},
    conversion_case{"composed 0x8864", {0x88, 0x64}, 0, ucs2({0x00CA, 0x030C}), 0, 0, 2},
    conversion_case{"code mapped to U+FFFD converts silently", {0xA1, 0xC3}, 0, ucs2({0xFFFD}), 0, 0, 2},
    conversion_case{"duplicate box drawing code", {0xF9, 0xF9}, 0, ucs2({0x2550}), 0, 0, 2},
    conversion_case{"beyond U+FFFF: ? and count 2", {0x87, 0x45}, 0, Q, 2, 0, 2},
    conversion_case{"beyond U+FFFF, hex", {0x87, 0x45}, CV_HEX_NON_IDENTICAL, ucs2("NI--87NI--45"), 2, 0, 2},
    conversion_case{"beyond U+FFFF, dropped", {0x87, 0x45}, CV_DROP_NON_IDENTICAL, {}, 2, 0, 2},
    conversion_case{"drop wins over hex", {0x87, 0x45}, CV_DROP_NON_IDENTICAL | CV_HEX_NON_IDENTICAL, {}, 2,
                    0, 2},
    conversion_case{"hex wins over translit", {0x8B, 0xC3}, CV_HEX_NON_IDENTICAL | CV_TRANSLIT,
                    ucs2("NI--8BNI--C3"), 2, 0, 2},
    conversion_case{"translit without a library gives ?", {0x87, 0x45}, CV_TRANSLIT, Q, 2, 0, 2},
    conversion_case{"0x80 never valid", {0x80}, 0, {}, FAIL, EILSEQ, 0},
    conversion_case{"0x80 dropped", {0x80}, CV_DROP_ILLEGAL, {}, 0, 0, 1},
    conversion_case{"0x80 replaced", {0x80}, CV_SUBST_INVALID, Q, 0, 0, 1},
    conversion_case{"0x80 escaped", {0x80}, CV_HEX_ILLEGAL, ucs2("IL--80"), 0, 0, 1},
    conversion_case{"drop wins over hex for illegal", {0x80}, CV_DROP_ILLEGAL | CV_HEX_ILLEGAL, {}, 0, 0, 1},
    conversion_case{"subst wins over hex", {0x80}, CV_SUBST_INVALID | CV_HEX_ILLEGAL, Q, 0, 0, 1},
    conversion_case{"0xFF never valid", {0xFF}, CV_HEX_ILLEGAL, ucs2("IL--FF"), 0, 0, 1},
    conversion_case{"unmapped well-formed code", {0x81, 0x40}, 0, {}, FAIL, EILSEQ, 0},
    conversion_case{"unmapped code replaced", {0x81, 0x40}, CV_SUBST_INVALID, Q, 0, 0, 2},
    conversion_case{"unmapped code escaped byte by byte", {0x81, 0x40}, CV_HEX_ILLEGAL, ucs2("IL--81IL--40"),
                    0, 0, 2},
    conversion_case{"unmapped code dropped", {0x87, 0x66}, CV_DROP_ILLEGAL, {}, 0, 0, 2},
    conversion_case{"absent code A3E1", {0xA3, 0xE1}, 0, {}, FAIL, EILSEQ, 0},
    conversion_case{"bad trail 0x7F", {0xA1, 0x7F}, 0, {}, FAIL, EILSEQ, 0},
    conversion_case{"stray lead keeps the line feed (drop)", {0x88, 0x0A}, CV_DROP_ILLEGAL, ucs2({0x0A}), 0, 0,
                    2},
    conversion_case{"stray lead keeps the line feed (subst)", {0x88, 0x0A}, CV_SUBST_INVALID,
                    ucs2({0x3F, 0x0A}), 0, 0, 2},
    conversion_case{"stray lead keeps the line feed (hex)", {0x88, 0x0A}, CV_HEX_ILLEGAL,
                    ucs2("IL--88\n"), 0, 0, 2},
    conversion_case{"stray lead, no policy: stops at the lead", {0x88, 0x0A}, 0, {}, FAIL, EILSEQ, 0},
    conversion_case{"stray lead before a lead byte", {0xA1, 0x87, 0x45}, CV_SUBST_INVALID, Q + Q, 2, 0, 3},
    conversion_case{"stray lead before 0xFF: one sequence", {0xA1, 0xFF}, CV_SUBST_INVALID, Q, 0, 0, 2},
    conversion_case{"stray lead before 0x80: one sequence", {0xA1, 0x80}, CV_HEX_ILLEGAL,
                    ucs2("IL--A1IL--80"), 0, 0, 2},
    conversion_case{"bad trail 0x7F is a character of its own", {0xA1, 0x7F}, CV_SUBST_INVALID,
                    ucs2({0x3F, 0x7F}), 0, 0, 2},
    conversion_case{"lone lead at the end: EINVAL", {0x81}, 0, {}, FAIL, EINVAL, 0},
    conversion_case{"lone lead at the end, drop", {0x81}, CV_DROP_ILLEGAL, {}, FAIL, EINVAL, 0},
    conversion_case{"lone lead at the end, subst", {0xA1}, CV_SUBST_INVALID, {}, FAIL, EINVAL, 0},
    conversion_case{"lone lead at the end, hex", {0xFE}, CV_HEX_ILLEGAL, {}, FAIL, EINVAL, 0},
    conversion_case{"three non-identical characters count 6", {0x87, 0x45, 0x41, 0x8B, 0xC3, 0x87, 0x45}, 0,
                    Q + ucs2({0x41}) + Q + Q, 6, 0, 7}};

// Each case through every pair that reads Big5 and where it applies: a
// case with a non-identical character only where the target is UCS-2 (the
// Unicode targets write those characters as they are).  The expected
// output of the other targets is the UCS-2BE output recoded by the C
// library.
using pair_case = std::tuple<const icvkit::pair_desc *, conversion_case>;

class ConversionCase : public ::testing::TestWithParam<pair_case> {};

TEST_P(ConversionCase, GivesExactBytesResultAndConsumptionHoweverFed)
{
    const auto &[p, c] = GetParam();
    // Comparing against the C library's conversion keeps one table of expected bytes for all
    // targets.
    const bytes out = std::string(p->to) == "UCS-2BE" ? c.out : recode(c.out, "UCS-2BE", p->to);
    // The return value, errno and consumed count do not depend on the target encoding, so they are
    // passed on as they stand in the case.
    sweep_case(*p, c.in, c.flags, {out, c.ret, c.err, c.consumed});
}

// The pairs are held by address, which stays valid because PAIRS lives as long as the program.
std::vector<pair_case> applicable_cases()
{
    std::vector<pair_case> v;
    for (const icvkit::pair_desc &p : icvkit::PAIRS) {
        if (!icvkit::reads_big5(p))
            continue;
        // A positive ret other than FAIL marks a case with a non-identical character. The case 87
        // 45 with ret 2, for instance, is kept for a UCS-2 target and skipped for the others,
        // while failures and plain successes go to each pair that reads Big5.
        for (const conversion_case &c : CHARACTER_CASES)
            if (p.ucs2_target || c.ret == 0 || c.ret == FAIL)
                v.emplace_back(&p, c);
    }
    return v;
}

// Parameterized test names may hold just letters, digits and underscores, so the punctuation is
// dropped: "UCS-2BE" becomes "UCS2BE".
std::string target_name(const icvkit::pair_desc &p)
{
    std::string name;
    for (const char *q = p.to; *q != 0; ++q)
        if (std::isalnum(static_cast<unsigned char>(*q)))
            name += *q;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Characters, ConversionCase, ::testing::ValuesIn(applicable_cases()),
                         [](const ::testing::TestParamInfo<pair_case> &info) {
                             // Many cases share a target, and the index keeps their names
                             // distinct, as test names within a suite must be.
                             return target_name(*std::get<0>(info.param)) + "_" + std::to_string(info.index);
                         });

// The tests' pair list (generated from the build's) names exactly the
// modules the build put in its module directory: none missing, none left
// over from a pair the list no longer has.
TEST(Conversion, PairListIsTheBuildsModules)
{
    std::set<std::string> built, listed;
    for (const auto &entry : std::filesystem::directory_iterator(ICV_MODULE_DIR))
        if (entry.path().extension() == ".so")
            built.insert(entry.path().stem().string());
    for (const icvkit::pair_desc &p : icvkit::PAIRS) {
        EXPECT_TRUE(listed.insert(p.module).second) << "listed twice: " << p.module;
        EXPECT_EQ(std::string(p.module), std::string(p.from) + "%" + p.to) << "module name is not from%to";
    }
    EXPECT_EQ(listed, built) << "the pair list and the modules in " << ICV_MODULE_DIR << " differ";
}

// What the pair list says of a pair's bulk converter is what its binding
// installs; the sweep runs with it on and off only where it is said.
TEST(Conversion, PairListNamesTheBulkConverters)
{
    for (const icvkit::pair_desc &p : icvkit::PAIRS) {
        const module &m = icvkit::load(p);
        ASSERT_NE(m.handle, nullptr) << icvkit::module_file(p);
        void *cd = m.open();
        ASSERT_NE(cd, ICV_FAILED) << p.module;
        // The handle that open returns is the address of the conversion's state, which is why its
        // fields can be read through a cast.
        EXPECT_EQ(static_cast<generic_state *>(cd)->fast_convert != nullptr, p.bulk) << p.module;
        m.close(cd);
    }
}

TEST(Conversion, EmptyInputWritesNothing)
{
    call_result r = convert({}, 0);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.err, 0);
    EXPECT_TRUE(r.out.empty());
}

// The room is checked before the character counts as consumed, so the caller can repeat the call
// with the same input and lose nothing.
TEST(Conversion, NoOutputRoomIsE2BigWithNothingConsumed)
{
    call_result r = convert(raw("A"), 0, 0);
    EXPECT_EQ(r.ret, FAIL);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.consumed, 0u);
}

TEST(Conversion, OutputRoomForExactlyNCharactersThenResume)
{
    // "A", U+3000, the composed 88 62 (4 bytes), "B".
    const bytes in = {0x41, 0xA1, 0x40, 0x88, 0x62, 0x42};
    const bytes all = ucs2({0x41, 0x3000, 0x00CA, 0x0304, 0x42});
    struct {
        std::size_t room, written, consumed;
    } rows[] = {{1, 0, 0}, {2, 2, 1}, {3, 2, 1}, {4, 4, 3}, {5, 4, 3}, {7, 4, 3}, {8, 8, 5}, {9, 8, 5}};
    for (auto row : rows) {
        void *cd = mod().open();
        call_result first = call(mod(), cd, in, row.room);
        EXPECT_EQ(first.ret, FAIL) << row.room;
        EXPECT_EQ(first.err, E2BIG) << row.room;
        EXPECT_EQ(first.out.size(), row.written) << row.room;
        EXPECT_EQ(first.consumed, row.consumed) << row.room;
        // The second call resumes at the character that did not fit.
        bytes rest(in.begin() + static_cast<long>(first.consumed), in.end());
        call_result second = call(mod(), cd, rest, 64);
        EXPECT_EQ(second.ret, 0u);
        EXPECT_EQ(hex(first.out + second.out), hex(all)) << row.room;
        mod().close(cd);
    }
}

// The two characters fill 4 bytes exactly. A full buffer is no error once the input is used up.
TEST(Conversion, RoomRunningOutExactlyAtTheEndSucceeds)
{
    call_result r = convert({0x41, 0xA1, 0x40}, 0, 4);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.consumed, 3u);
}

// The "A" fills both bytes. 0x80 would be dropped and need no room, yet the full buffer is
// reported before the next character is looked at, so consumed is 1 and not 2.
TEST(Conversion, RoomRunningOutBeforeDroppableInputIsStillE2Big)
{
    call_result r = convert({0x41, 0x80}, CV_DROP_ILLEGAL, 2);
    EXPECT_EQ(r.ret, FAIL);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.consumed, 1u);
}

// A partly written character could not be resumed, because consumed counts input bytes and has no
// way to say that half of a character's output is already there.
TEST(Conversion, MultiUnitOutputIsNeverSplit)
{
    // A hex escape of a two-byte character needs 24 bytes; a composed
    // character needs 4.  With less, nothing of the character is written.
    for (std::size_t room = 1; room < 24; ++room) {
        // "NI--87NI--45" is 12 characters of 2 bytes each, which gives the 24 bytes that bound the
        // loop.
        call_result r = convert({0x87, 0x45}, CV_HEX_NON_IDENTICAL, room);
        EXPECT_EQ(r.err, E2BIG) << room;
        EXPECT_TRUE(r.out.empty()) << room;
        EXPECT_EQ(r.consumed, 0u) << room;
    }
    EXPECT_EQ(convert({0x87, 0x45}, CV_HEX_NON_IDENTICAL, 24).ret, 2u);
    // Both rooms would hold the first unit, U+00CA, but not the combining mark after it.
    for (std::size_t room : {2u, 3u}) {
        call_result r = convert({0x88, 0x62}, 0, room);
        EXPECT_EQ(r.err, E2BIG);
        EXPECT_TRUE(r.out.empty());
    }
}

// The whole table, one code a call, is the WholeTable test of test_unicode_targets.cpp,
// for every pair that reads Big5.

// ---- One call against any chunking ---------------------------------------------

using icvkit::stream_result;

stream_result convert_whole(const module &m, const bytes &in, int flags)
{
    void *cd = m.open_attr(flags, nullptr);
    const stream_result r = icvkit::in_one_call(m, cd, in);
    m.close(cd);
    return r;
}

// Feeds the input in chunks of the given sizes (cycled) with the given
// output rooms (cycled), through the shared driver.
stream_result convert_chunked(const icvkit::pair_desc &p, const bytes &in, int flags,
                              const std::vector<std::size_t> &chunks, const std::vector<std::size_t> &rooms)
{
    const module &m = icvkit::load(p);
    void *cd = m.open_attr(flags, nullptr);
    const stream_result r = icvkit::in_pieces(m, cd, in, icvkit::plan_for(p, chunks, rooms));
    m.close(cd);
    return r;
}

// Text made of every kind of token, valid and invalid.
bytes random_text(std::mt19937 &rng, int tokens)
{
    static const std::vector<bytes> pieces = {
        raw("a"),     raw("Z"),     raw("\n"),    {0x00},       {0xA1, 0x40}, {0xA4, 0x40}, {0xC6, 0xA1},
        {0xF9, 0xFE}, {0x88, 0x62}, {0x88, 0xA5}, {0x87, 0x45}, {0x8B, 0xC3}, {0x81, 0x40}, {0xA3, 0xE1},
        {0x80},       {0xFF},       {0x88, 0x0A}, {0xA1, 0xFF}, {0xA1},       raw("IL--41"), raw("NI--4"),
        raw("IL-"),   raw("NI--a0")};
    bytes text;
    // Both bounds of the distribution are inclusive, hence the size less one.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    for (int i = 0; i < tokens; ++i)
        text = text + pieces[pick(rng)];
    return text;
}

// Every pair of the list.
class Chunking : public ::testing::TestWithParam<const icvkit::pair_desc *> {
protected:
    const icvkit::pair_desc &pair() const { return *GetParam(); }
    const module &m() const { return icvkit::load(pair()); }
};

// The chunk sizes go down to a single byte, which cuts two-byte characters apart, and the rooms
// down to 1, which is less than one output unit. The driver has to carry leftovers from call to
// call and still arrive at the same result.
TEST_P(Chunking, AnyChunkingGivesTheSameResultAsOneCall)
{
    // The fixed seed repeats the same inputs on each run with the same standard library, so a
    // failure can be reproduced; the flags and the input are in the messages.
    std::mt19937 rng(20261220);
    // The combinations pair an illegal-input policy with a non-identical one, because a stream may
    // hit both kinds of character within one chunk.
    const int flag_choices[] = {0,
                                CV_DROP_ILLEGAL,
                                CV_SUBST_INVALID,
                                CV_HEX_ILLEGAL,
                                CV_DROP_NON_IDENTICAL,
                                CV_HEX_NON_IDENTICAL,
                                CV_SUBST_INVALID | CV_HEX_NON_IDENTICAL,
                                CV_HEX_ILLEGAL | CV_DROP_NON_IDENTICAL,
                                CV_DROP_ILLEGAL | CV_HEX_NON_IDENTICAL | CV_TRANSLIT};
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const int flags = flag_choices[rng() % std::size(flag_choices)];
        const bytes in = random_text(rng, 1 + static_cast<int>(rng() % 12));
        std::vector<std::size_t> chunks, rooms;
        for (int i = 0; i < 4; ++i) {
            // Four sizes of 1 to 5 bytes are used in rotation, and the rooms next to them range
            // from 1 to 9 bytes.
            chunks.push_back(1 + rng() % 5);
            rooms.push_back(1 + rng() % 9);
        }
        const stream_result whole = convert_whole(m(), in, flags);
        const stream_result pieces = convert_chunked(pair(), in, flags, chunks, rooms);
        // A stream marked as broken has no meaningful output to compare, so this is asserted
        // before the results.
        ASSERT_EQ(whole.broken, nullptr) << hex(in);
        ASSERT_EQ(pieces.broken, nullptr) << hex(in) << " flags " << flags;
        ASSERT_EQ(hex(bytes(pieces.out.begin(), pieces.out.end())), hex(bytes(whole.out.begin(), whole.out.end())))
            << hex(in) << " flags " << flags;
        // Consumption and status matter for inputs that stop early: both ways of feeding must stop
        // at the same byte for the same reason.
        ASSERT_EQ(pieces.consumed, whole.consumed) << hex(in);
        ASSERT_EQ(pieces.status, whole.status) << hex(in);
        ASSERT_EQ(pieces.non_identical, whole.non_identical) << hex(in);
    }
}

// Every input split at every byte position, alone and behind ASCII.
TEST_P(Chunking, SplitAtEveryPosition)
{
    const bytes samples[] = {
        {0x41, 0xA1, 0x40, 0x88, 0x62, 0x87, 0x45, 0xF9, 0xF9, 0x42},
        {0xA4, 0x40, 0x80, 0xA1, 0x0A, 0x81, 0x40, 0xC6, 0xA1},
    };
    for (const bytes &base : samples) {
        // The two ASCII bytes in front shift each character by two and let the conversion begin
        // with text that needs no table.
        for (const bytes &in : {base, raw("xy") + base}) {
            const stream_result whole = convert_whole(m(), in, CV_SUBST_INVALID);
            // Under CV_SUBST_INVALID the samples convert to the end, as neither finishes in a lone
            // lead byte, so the splits below compare complete outputs.
            ASSERT_EQ(whole.status, 0);
            for (std::size_t split = 0; split <= in.size(); ++split) {
                // A split of 0 would ask for an empty first chunk, so the full size is used
                // instead; splits at 0 and at the end thus both feed the input at once. For a
                // split of 3 the chunks are 3 bytes and then the rest. The room of 24 bytes per
                // input byte is ample, which leaves the input cut as the one thing that varies.
                const stream_result parts = convert_chunked(pair(), in, CV_SUBST_INVALID,
                                                            {split == 0 ? in.size() : split, in.size()}, {in.size() * 24});
                EXPECT_EQ(parts.broken, nullptr) << split;
                EXPECT_EQ(parts.out, whole.out) << split;
                EXPECT_EQ(parts.non_identical, whole.non_identical) << split;
            }
        }
    }
}

// The chunking tests feed Big5 text: every pair that reads it (the way back
// has its own, in test_way_back and test_streaming_progress).
std::vector<const icvkit::pair_desc *> every_big5_reading_pair()
{
    std::vector<const icvkit::pair_desc *> v;
    for (const icvkit::pair_desc &p : icvkit::PAIRS)
        if (icvkit::reads_big5(p))
            v.push_back(&p);
    return v;
}

INSTANTIATE_TEST_SUITE_P(EveryModule, Chunking, ::testing::ValuesIn(every_big5_reading_pair()),
                         [](const ::testing::TestParamInfo<const icvkit::pair_desc *> &info) {
                             // The name carries no index, so the pairs that read Big5 must differ
                             // in target name; two equal names would be refused by the test
                             // framework.
                             return target_name(*info.param);
                         });

} // namespace
