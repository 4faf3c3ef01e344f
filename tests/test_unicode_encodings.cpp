// The reading sides of the UTF-8 and UTF-16 encodings, through the engine:
// a test copy of a module exports the engine and the descriptors, and the
// tests bind a Unicode source to a Unicode target, which no module pairs.
// Every length of UTF-8, surrogate pairs, byte-order marks, incomplete
// characters at the end of a buffer, any split of the input, and the whole
// table read back.  Malformed input of each form, through the modules that
// read it, is test_malformed_input.cpp's.

#include <algorithm>

#include "pairs.h"

using namespace icvtest;

namespace {

// One module copy, loaded at the first call and shared by all tests here. It supplies both the
// engine and the encoding descriptors.
module &kit()
{
    static module m(ICV_KIT_MODULE_FILE);
    return m;
}

// Looks a descriptor up by its exported symbol name, such as "utf8_desc", not by the name of the
// encoding.
const encoding_desc *desc(const char *name) { return kit().sym<const encoding_desc *>(name); }

// One engine call over `in` from the source descriptor into the target.
call_result read_through(const char *from, const char *to, const bytes &in, int flags, std::size_t room = 4096)
{
    // A fresh state for each call, so no case sees anything left over from another.
    bound_state s(kit(), desc(from), desc(to));
    EXPECT_EQ(s.opened, 1);
    // The flags are put straight into the state after binding and before the conversion, as the
    // constructor takes only the module and the two descriptors.
    s.st->flags = static_cast<uint32_t>(flags);
    return s.convert(in, room);
}

struct read_case {
    const char *why;
    bytes in;
    int flags;
    std::vector<uint32_t> out; // code points written
    // Stays 0 in the rows that replace, drop or escape illegal input: such sequences are not
    // counted in the result.
    std::size_t ret;
    int err;
    std::size_t consumed;
};

void PrintTo(const read_case &c, std::ostream *os) { *os << c.why; }

// Turns the expected code points into bytes of the target, so that a table can be written without
// regard to the encoding it is checked in. Each value is first laid out as big-endian UTF-32:
// 0x27267 becomes 00 02 72 67.
bytes encode(const std::vector<uint32_t> &code_points, const char *target)
{
    bytes utf32;
    for (uint32_t c : code_points)
        for (int shift = 24; shift >= 0; shift -= 8)
            utf32.push_back(static_cast<unsigned char>(c >> shift));
    return recode(utf32, "UTF-32BE", target);
}

// `to` is the descriptor's symbol and `to_name` the encoding's name for the expected bytes. Both
// must mean the same encoding, or every comparison fails.
void expect_case(const read_case &c, const char *from, const char *to, const char *to_name)
{
    const call_result r = read_through(from, to, c.in, c.flags);
    EXPECT_EQ(hex(r.out), hex(encode(c.out, to_name))) << c.why;
    EXPECT_EQ(r.ret, c.ret) << c.why;
    EXPECT_EQ(r.err, c.err) << c.why;
    EXPECT_EQ(r.consumed, c.consumed) << c.why;
}

constexpr int SUBST = CV_SUBST_INVALID;

// ---- UTF-8 ----------------------------------------------------------------------

class Utf8Reading : public ::testing::TestWithParam<read_case> {};

// UTF-16BE is the target because it can hold every code point in the table, those beyond U+FFFF as
// surrogate pairs.
TEST_P(Utf8Reading, GivesCodePointsAndIllegalSequences)
{
    expect_case(GetParam(), "utf8_desc", "utf16be_desc", "UTF-16BE");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Reading,
    ::testing::Values(
        read_case{"ASCII", raw("A"), 0, {0x41}, 0, 0, 1},
        read_case{"NUL is a character", {0x00}, 0, {0}, 0, 0, 1},
        read_case{"two bytes", {0xC3, 0xA9}, 0, {0xE9}, 0, 0, 2},
        read_case{"three bytes", {0xE4, 0xB8, 0xAD}, 0, {0x4E2D}, 0, 0, 3},
        read_case{"four bytes", {0xF0, 0xA7, 0x89, 0xA7}, 0, {0x27267}, 0, 0, 4},
        read_case{"lowest of each length", {0xC2, 0x80, 0xE0, 0xA0, 0x80, 0xF0, 0x90, 0x80, 0x80}, 0,
                  {0x80, 0x800, 0x10000}, 0, 0, 9},
        read_case{"highest of each length", {0xDF, 0xBF, 0xEF, 0xBF, 0xBD, 0xF4, 0x8F, 0xBF, 0xBF}, 0,
                  {0x7FF, 0xFFFD, 0x10FFFF}, 0, 0, 9},
        read_case{"around the surrogates", {0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}, 0, {0xD7FF, 0xE000}, 0, 0, 6},
        read_case{"a noncharacter is a character", {0xEF, 0xBF, 0xBE}, 0, {0xFFFE}, 0, 0, 3},
        read_case{"byte-order mark at the start is consumed", {0xEF, 0xBB, 0xBF, 0x41}, 0, {0x41}, 0, 0, 4},
        read_case{"byte-order mark inside is consumed too", {0x41, 0xEF, 0xBB, 0xBF, 0x42}, 0, {0x41, 0x42}, 0, 0,
                  5},
        read_case{"cut at the end: incomplete", {0x41, 0xE2, 0x82}, 0, {0x41}, FAIL, EINVAL, 1},
        read_case{"cut at the end under a policy: still incomplete", {0x41, 0xF0, 0x9F, 0x98}, SUBST, {0x41}, FAIL,
                  EINVAL, 1},
        read_case{"lead alone at the end", {0xC3}, SUBST, {}, FAIL, EINVAL, 0},
        read_case{"E0 A0 at the end is a valid start", {0xE0, 0xA0}, SUBST, {}, FAIL, EINVAL, 0}));

// ---- UTF-16 ---------------------------------------------------------------------

// Cases written in big-endian order; the little-endian reader gets every
// unit's two bytes swapped (a last odd byte stays).
bytes little_endian(const bytes &be)
{
    bytes le = be;
    // The bound stops before an unpaired last byte: 00 41 00 becomes 41 00 00, with the final byte
    // left where it was.
    for (std::size_t i = 0; i + 1 < le.size(); i += 2)
        std::swap(le[i], le[i + 1]);
    return le;
}

// `little` must agree with the descriptor, as it decides whether the case's input is swapped.
struct utf16_reader {
    const char *desc;
    bool little;
};

void PrintTo(const utf16_reader &r, std::ostream *os) { *os << r.desc; }

class Utf16Reading : public ::testing::TestWithParam<std::tuple<read_case, utf16_reader>> {};

TEST_P(Utf16Reading, GivesCodePointsAndIllegalUnits)
{
    // A copy, because the input may be swapped below and the parameter itself is constant.
    read_case c = std::get<0>(GetParam());
    const utf16_reader reader = std::get<1>(GetParam());
    if (reader.little)
        c.in = little_endian(c.in);
    expect_case(c, reader.desc, "utf8_desc", "UTF-8");
}

const read_case UTF16_CASES[] = {
    {"one unit", {0x00, 0x41}, 0, {0x41}, 0, 0, 2},
    {"NUL is a character", {0x00, 0x00}, 0, {0}, 0, 0, 2},
    {"BMP ideograph", {0x4E, 0x2D}, 0, {0x4E2D}, 0, 0, 2},
    {"last BMP unit", {0xFF, 0xFD}, 0, {0xFFFD}, 0, 0, 2},
    {"surrogate pair", {0xD8, 0x5C, 0xDE, 0x67}, 0, {0x27267}, 0, 0, 4},
    {"lowest and highest pair", {0xD8, 0x00, 0xDC, 0x00, 0xDB, 0xFF, 0xDF, 0xFF}, 0, {0x10000, 0x10FFFF}, 0, 0, 8},
    {"byte-order mark is consumed", {0xFE, 0xFF, 0x00, 0x41}, 0, {0x41}, 0, 0, 4},
    {"byte-order mark inside is consumed", {0x00, 0x41, 0xFE, 0xFF, 0x00, 0x42}, 0, {0x41, 0x42}, 0, 0, 6},
    {"reversed mark reads as U+FFFE", {0xFF, 0xFE}, 0, {0xFFFE}, 0, 0, 2},
    {"high surrogate at the end: incomplete", {0x00, 0x41, 0xD8, 0x5C}, SUBST, {0x41}, FAIL, EINVAL, 2},
    {"pair cut after three bytes", {0xD8, 0x5C, 0xDE}, SUBST, {}, FAIL, EINVAL, 0},
    {"odd byte at the end", {0x00, 0x41, 0x00}, SUBST, {0x41}, FAIL, EINVAL, 2},
};

// Every case runs with both readers, 17 * 2 = 34 tests.
INSTANTIATE_TEST_SUITE_P(Cases, Utf16Reading,
                         ::testing::Combine(::testing::ValuesIn(UTF16_CASES),
                                            ::testing::Values(utf16_reader{"utf16be_desc", false},
                                                              utf16_reader{"utf16le_desc", true})));

// ---- Writing sides --------------------------------------------------------------

// Without a composition table a composed character reaches the writer as
// its private code, which no Unicode encoding can write: it becomes "?",
// never ill-formed bytes.
TEST(Writing, UnexpandedPrivateCodeIsWrittenAsQuestionMark)
{
    const struct {
        const char *desc, *name;
    } targets[] = {{"utf8_desc", "UTF-8"}, {"utf16be_desc", "UTF-16BE"}, {"utf16le_desc", "UTF-16LE"}};
    for (const auto &t : targets) {
        // 88 62 is the composed character that other modules write as 00CA 0304. The plain letters
        // around it show that only this character is replaced and that reading goes on after it.
        const call_result r = read_through("big5hk2008_desc", t.desc, {0x41, 0x88, 0x62, 0x42}, 0);
        EXPECT_EQ(hex(r.out), hex(encode({'A', '?', 'B'}, t.name))) << t.name;
        // The question mark written for the private code does not count as a non-identical
        // character.
        EXPECT_EQ(r.ret, 0u) << t.name;
    }
}

// ---- Any split, and the whole table read back ---------------------------------------

// One call over the input, against the input given in two calls split at
// every position (an incomplete character carried to the second call).
void expect_any_split_same(const char *from, const char *to, const bytes &in)
{
    // The reference result. It must finish without error and consume everything, so the input may
    // not end inside a character.
    bound_state whole(kit(), desc(from), desc(to));
    whole.st->flags = SUBST;
    const call_result one = whole.convert(in);
    ASSERT_EQ(one.err, 0) << from;
    ASSERT_EQ(one.consumed, in.size()) << from;
    // Both ends are included, so an empty first call and an empty second call are tried as well.
    for (std::size_t split = 0; split <= in.size(); ++split) {
        // A new state for each split, since the one before has already read the input to its end.
        bound_state s(kit(), desc(from), desc(to));
        s.st->flags = SUBST;
        const bytes head(in.begin(), in.begin() + static_cast<long>(split));
        const call_result first = s.convert(head);
        // EINVAL is expected when the split falls inside a character; any other error means the
        // cut was taken for illegal input.
        EXPECT_TRUE(first.err == 0 || first.err == EINVAL) << from << " split " << split;
        // Starts where the first call stopped, not at the split. With 41 F0 A7 as the head, one
        // byte is consumed and the second call gets F0 A7 again, followed by the rest of the
        // character.
        const bytes rest(in.begin() + static_cast<long>(first.consumed), in.end());
        const call_result second = s.convert(rest);
        EXPECT_EQ(second.err, 0) << from << " split " << split;
        EXPECT_EQ(hex(first.out + second.out), hex(one.out)) << from << " split " << split;
    }
}

TEST(Reading, AnySplitGivesTheSameResultAsOneCall)
{
    // Mixes whole characters of one, three and four bytes with a cut sequence (E2 82), a
    // byte-order mark, an encoded surrogate and a lone continuation byte, so that splits fall
    // inside legal and illegal sequences alike. It ends with a complete character, as the
    // reference call requires.
    const bytes utf8 = {0x41, 0xF0, 0xA7, 0x89, 0xA7, 0xE2, 0x82, 0xC3, 0xA9, 0xEF, 0xBB, 0xBF,
                        0xED, 0xA0, 0x80, 0xE4, 0xB8, 0xAD, 0x80, 0xF4, 0x8F, 0xBF, 0xBF, 0x42};
    expect_any_split_same("utf8_desc", "utf16le_desc", utf8);
    // Holds two valid pairs, a lone low surrogate, a byte-order mark and a high surrogate before a
    // plain unit. Odd splits also cut single units in half.
    const bytes utf16 = {0x00, 0x41, 0xD8, 0x5C, 0xDE, 0x67, 0xDC, 0x00, 0xFE, 0xFF,
                         0xD8, 0x00, 0x00, 0x42, 0x4E, 0x2D, 0xDB, 0xFF, 0xDF, 0xFF};
    expect_any_split_same("utf16be_desc", "utf8_desc", utf16);
    expect_any_split_same("utf16le_desc", "utf8_desc", little_endian(utf16));
}

// Every mapped Big5 code written by a module, read back by each Unicode
// reader and written again, gives what the module of that target writes.
TEST(Reading, TheWholeTableReadsBack)
{
    bytes big5;
    for (int i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i) {
        // The key is the two-byte Big5 code, appended with its high byte first.
        big5.push_back(static_cast<unsigned char>(mod().unicode_tab[i].key >> 8));
        big5.push_back(static_cast<unsigned char>(mod().unicode_tab[i].key));
    }
    // Eight bytes of output for each two-byte code. A single character takes at most four in these
    // encodings, and a composed one such as 00CA 0304 takes four as well, so E2BIG cannot blur the
    // comparison.
    const std::size_t room = big5.size() * 4;
    // Each target is named twice: the encoding name selects the module that writes from Big5, and
    // the symbol selects the descriptor in the test copy. Each of the three encodings is read once
    // and written once.
    const struct {
        const char *from_target, *from_desc, *to_target, *to_desc;
    } routes[] = {{"UTF-8", "utf8_desc", "UTF-16LE", "utf16le_desc"},
                  {"UTF-16BE", "utf16be_desc", "UTF-8", "utf8_desc"},
                  {"UTF-16LE", "utf16le_desc", "UTF-16BE", "utf16be_desc"}};
    for (const auto &route : routes) {
        // `written` is Big5 converted to the first encoding, `again` is that output converted on
        // to the second, and `direct` is Big5 converted to the second in one step. The last two
        // must agree in both bytes and result.
        const call_result written = convert_with(pair_module(route.from_target), big5, 0, room);
        ASSERT_EQ(written.err, 0) << route.from_target;
        const call_result direct = convert_with(pair_module(route.to_target), big5, 0, room);
        const call_result again = read_through(route.from_desc, route.to_desc, written.out, 0, room);
        EXPECT_EQ(again.err, 0) << route.from_desc;
        EXPECT_EQ(again.consumed, written.out.size()) << route.from_desc;
        EXPECT_EQ(again.ret, direct.ret) << route.from_desc;
        // Compares the bytes as a plain condition, so a failure reports the route and does not
        // print the whole table.
        EXPECT_TRUE(again.out == direct.out) << route.from_desc << " to " << route.to_desc;
    }
}

} // namespace
