// BIG5-HKSCS:2008 written as a target, through big5hk2008_target_desc and
// the way back's table of every value.  The modules of the way back do not export them,
// so this program links the encoding objects and the engine itself and
// drives the descriptor both directly and through the engine (UCS-2BE in,
// Big5 out, with composition on input as a module of the way back binds it).
#include <icv/icv_engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008_target.h"
#include "kit/constants.h"
#include "kit/state_binder.h"
#include "table_invariants.h"

namespace {

using icvkit::FAIL;
using icvtest::invariants;
using bytes = std::vector<unsigned char>;

constexpr uint32_t UNTOUCHED = 0xDEADBEEF;

// Codes of each value of the decoding table, ascending.
const std::map<uint32_t, std::vector<uint32_t>> &codes_by_value()
{
    static const std::map<uint32_t, std::vector<uint32_t>> m = [] {
        std::map<uint32_t, std::vector<uint32_t>> v;
        for (const code_pair &p : big5hk2008_unicode_tab)
            v[p.value].push_back(p.key);
        return v;
    }();
    return m;
}

std::map<uint32_t, uint32_t> choices()
{
    std::map<uint32_t, uint32_t> c;
    for (const auto &line : invariants().lines("choice"))
        if (line.size() == 2)
            c[static_cast<uint32_t>(line[0])] = static_cast<uint32_t>(line[1]);
    return c;
}

// ucs4_to_inc of the descriptor on one value: its result and the inc
// (UNTOUCHED when nothing was stored).
std::pair<int, uint32_t> to_inc(uint32_t ucs4)
{
    uint32_t inc = UNTOUCHED;
    const int r = big5hk2008_target_desc.ucs4_to_inc(&inc, &ucs4, sizeof ucs4);
    return {r, inc};
}

class Big5Target : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(invariants().error(), ""); }
};

TEST_F(Big5Target, WayBackTableIsTheInverseOfTheDecodingTable)
{
    const std::vector<uint32_t> no_form = invariants().flat("no_form");
    ASSERT_EQ(static_cast<uint64_t>(BIG5HK2008_WAY_BACK_ROWS), invariants().one("reverse_rows"));
    std::size_t expected_rows = 0;
    for (const auto &[value, codes] : codes_by_value())
        expected_rows += std::find(no_form.begin(), no_form.end(), value) == no_form.end();
    EXPECT_EQ(static_cast<std::size_t>(BIG5HK2008_WAY_BACK_ROWS), expected_rows);
    uint32_t prev = 0;
    for (const code_pair &row : unicode_big5hk2008_way_back_tab) {
        ASSERT_GT(row.key, prev) << std::hex << "keys out of order at U+" << row.key;
        prev = row.key;
        const auto it = codes_by_value().find(row.key);
        ASSERT_NE(it, codes_by_value().end()) << std::hex << "U+" << row.key << " is no value of the mapping";
        EXPECT_NE(std::find(it->second.begin(), it->second.end(), row.value), it->second.end())
            << std::hex << "U+" << row.key << " -> 0x" << row.value << " is none of its codes";
    }
}

// Every value of the mapping, beyond the BMP too: one code gives that code,
// several give the recorded choice, a value without a Big5 form gives 0.
TEST_F(Big5Target, EveryValueMapsBackToItsCode)
{
    const std::vector<uint32_t> no_form = invariants().flat("no_form");
    const std::map<uint32_t, uint32_t> chosen = choices();
    ASSERT_EQ(chosen.size(), 8u);
    ASSERT_EQ(no_form, (std::vector<uint32_t>{0xFFFD}));
    std::size_t single = 0, multiple = 0;
    for (const auto &[value, codes] : codes_by_value()) {
        SCOPED_TRACE(::testing::Message() << std::hex << "U+" << value);
        const auto [r, inc] = to_inc(value);
        if (std::find(no_form.begin(), no_form.end(), value) != no_form.end()) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(inc, UNTOUCHED);
        } else if (codes.size() == 1) {
            ++single;
            EXPECT_EQ(r, 4);
            EXPECT_EQ(inc, codes[0]);
        } else {
            ++multiple;
            ASSERT_EQ(chosen.count(value), 1u) << "no choice recorded";
            EXPECT_EQ(r, 4);
            EXPECT_EQ(inc, chosen.at(value));
        }
    }
    EXPECT_EQ(multiple, chosen.size());
    EXPECT_EQ(single + multiple, static_cast<std::size_t>(BIG5HK2008_WAY_BACK_ROWS));
}

// The choices for the repeated box-drawing characters, as the C library's
// iconv BIG5-HKSCS writes them: the codes of lead byte 0xF9.
TEST_F(Big5Target, RepeatedValuesWriteTheChosenCode)
{
    const std::map<uint32_t, uint32_t> expected = {
        {0x2550, 0xF9F9}, {0x255E, 0xF9E9}, {0x2561, 0xF9EB}, {0x256A, 0xF9EA},
        {0x256D, 0xF9FA}, {0x256E, 0xF9FB}, {0x256F, 0xF9FD}, {0x2570, 0xF9FC},
    };
    EXPECT_EQ(choices(), expected);
    for (const auto &[value, code] : expected)
        EXPECT_EQ(to_inc(value), std::make_pair(4, code)) << std::hex << "U+" << value;
}

TEST_F(Big5Target, ValuesWithoutABig5Form)
{
    // Below the first mapped value, C1 controls, surrogates, noncharacters,
    // gaps among the ideographs, beyond the last value, beyond Unicode.
    const uint32_t none[] = {0x80,    0x9F,    0xA0,    0xA1,    0xA4,     0xD800,  0xDFFF,
                             0xFFFD,  0xFFFE,  0xFFFF,  0x10000, 0x1F600,  0x2F9D5, 0x2FFFF,
                             0x10FFFF, 0x110000, 0x7FFFFFFF, 0xFFFEFFFF};
    for (uint32_t v : none) {
        if (codes_by_value().count(v) && v != 0xFFFD)
            ADD_FAILURE() << std::hex << "U+" << v << " is mapped; pick another probe";
        EXPECT_EQ(to_inc(v), std::make_pair(0, UNTOUCHED)) << std::hex << "U+" << v;
    }
    // Every BMP value outside the mapping and ASCII has none either.
    for (uint32_t v = 0x80; v <= 0xFFFF; ++v)
        if (!codes_by_value().count(v) && to_inc(v).first != 0)
            ADD_FAILURE() << std::hex << "U+" << v << " has a form but no row";
}

TEST_F(Big5Target, AsciiAndPincsPassUnchanged)
{
    for (uint32_t v = 0; v < 0x80; ++v)
        EXPECT_EQ(to_inc(v), std::make_pair(4, v));
    for (uint32_t p = 0xFFFF0000; p <= 0xFFFF0003; ++p)
        EXPECT_EQ(to_inc(p), std::make_pair(4, p));
}

// output_char: one or two bytes, written only when they fit.
TEST_F(Big5Target, OutputWritesOneOrTwoBytesWhenTheyFit)
{
    struct row {
        uint32_t inc;
        bytes out;
    };
    const row rows[] = {
        {0x00, {0x00}},           {0x41, {0x41}},           {0x7F, {0x7F}},
        {0xA140, {0xA1, 0x40}},   {0xF9F9, {0xF9, 0xF9}},   {0x8740, {0x87, 0x40}},
        {0xFFFF0000, {0x88, 0xA3}}, {0xFFFF0001, {0x88, 0xA5}}, {0xFFFF0002, {0x88, 0x62}},
        {0xFFFF0003, {0x88, 0x64}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << "inc 0x" << r.inc);
        for (std::size_t room = 0; room <= r.out.size() + 1; ++room) {
            generic_state st{};
            unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
            const int n = big5hk2008_target_desc.output_char(&st, r.inc, buf, room);
            if (room < r.out.size()) {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(st._errno, E2BIG);
                EXPECT_TRUE(std::all_of(buf, buf + 4, [](unsigned char b) { return b == 0xEE; }));
            } else {
                EXPECT_EQ(n, static_cast<int>(r.out.size()));
                EXPECT_EQ(st._errno, 0);
                EXPECT_EQ(bytes(buf, buf + n), r.out);
            }
        }
    }
}

// ---- Through the engine: UCS-2BE in, Big5 out --------------------------------

struct converted {
    std::size_t ret = 0;
    int err = 0;
    std::size_t consumed = 0;
    bytes out;
};

// A state on the engine linked into this program (the kit's binder):
// UCS-2BE in, Big5 out, composing on input (base letter plus mark read as
// one pinc).
class Engine : icvkit::state_binder {
public:
    explicit Engine(int flags = 0)
        : icvkit::state_binder({&_generic_iconv_open, &_generic_iconv_close, &_generic_iconv},
                               {&ucs2be_desc, &big5hk2008_target_desc, unicode_comp_hk_tab, 4, 0, false, false,
                                static_cast<uint32_t>(flags)})
    {
    }

    int opened() const { return state_binder::opened; }

    // One conversion call with `room` bytes of output, then a flush.
    converted convert(const bytes &in, std::size_t room = 1 << 16)
    {
        converted c;
        std::vector<char> buf(room + 1);
        const char *ip = reinterpret_cast<const char *>(in.data());
        std::size_t il = in.size();
        char *op = buf.data();
        std::size_t ol = room;
        errno = 0;
        c.ret = iconv(&ip, &il, &op, &ol);
        c.err = c.ret == FAIL ? errno : 0;
        c.consumed = in.size() - il;
        if (c.ret != FAIL && iconv(nullptr, nullptr, &op, &ol) == FAIL)
            c.err = -1;
        c.out.assign(buf.data(), op);
        return c;
    }
};

bytes ucs2(std::initializer_list<uint32_t> units)
{
    bytes b;
    for (uint32_t u : units) {
        b.push_back(static_cast<unsigned char>(u >> 8));
        b.push_back(static_cast<unsigned char>(u));
    }
    return b;
}

// Every value through a module of the way back is test_way_back.cpp's
// (EveryValueOfTheTableGivesItsCode); every value through the descriptor
// is EveryValueMapsBackToItsCode above.

TEST_F(Big5Target, EngineCasesByPolicy)
{
    struct row {
        const char *why;
        int flags;
        bytes in;
        bytes out;
        std::size_t ret;
    };
    const row rows[] = {
        {"E-circumflex with macron: the composed code", 0, ucs2({0x00CA, 0x0304}), {0x88, 0x62}, 0},
        {"E-circumflex with caron", 0, ucs2({0x00CA, 0x030C}), {0x88, 0x64}, 0},
        {"e-circumflex with macron", 0, ucs2({0x00EA, 0x0304}), {0x88, 0xA3}, 0},
        {"e-circumflex with caron", 0, ucs2({0x00EA, 0x030C}), {0x88, 0xA5}, 0},
        {"the private-use value of a composed code", 0, ucs2({0xF325, 0xF327, 0xF344, 0xF346}),
         {0x88, 0x62, 0x88, 0x64, 0x88, 0xA3, 0x88, 0xA5}, 0},
        {"a base letter alone is its own code", 0, ucs2({0x00CA, 'A', 0x00EA}), {0x88, 0x66, 'A', 0x88, 0xA7}, 0},
        {"a repeated value: the chosen code", 0, ucs2({0x2550, 0x256D}), {0xF9, 0xF9, 0xF9, 0xFA}, 0},
        {"U+FFFD has no Big5 form: ?", 0, ucs2({'x', 0xFFFD, 'y'}), {'x', '?', 'y'}, 2},
        {"U+FFFD dropped", CV_DROP_NON_IDENTICAL, ucs2({'x', 0xFFFD, 'y'}), {'x', 'y'}, 2},
        {"U+FFFD as an escape of its source bytes", CV_HEX_NON_IDENTICAL, ucs2({0xFFFD}),
         {'N', 'I', '-', '-', 'F', 'F', 'N', 'I', '-', '-', 'F', 'D'}, 2},
        {"an unmapped value: ?", 0, ucs2({0x00A4, 0x0304}), {'?', '?'}, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        Engine e(r.flags);
        ASSERT_EQ(e.opened(), 1);
        const converted c = e.convert(r.in);
        EXPECT_EQ(c.err, 0);
        EXPECT_EQ(c.ret, r.ret);
        EXPECT_EQ(c.consumed, r.in.size());
        EXPECT_EQ(c.out, r.out);
    }
}

// A two-byte code that does not fit: E2BIG, nothing of it written, and the
// character is not consumed.
TEST_F(Big5Target, EngineStopsBeforeACodeThatDoesNotFit)
{
    Engine e;
    ASSERT_EQ(e.opened(), 1);
    const converted c = e.convert(ucs2({'A', 0x3000}), 2);
    EXPECT_EQ(c.ret, FAIL);
    EXPECT_EQ(c.err, E2BIG);
    EXPECT_EQ(c.consumed, 2u);
    EXPECT_EQ(c.out, bytes{'A'});
}

} // namespace
