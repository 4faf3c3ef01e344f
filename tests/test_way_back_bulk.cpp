// The way back's bulk converters (the state's fast_convert of the pairs
// that write Big5) against the per-character step, on the module as built
// and on every test copy with a bulk path forced (bulk_copies.h).  Case
// tables go through the sweep (bulk converter on and off), and the bulk
// converter on its own must take plain text whole and stop exactly where
// the step has work to do.  The lockstep against the step on random text
// is test_bulk_lockstep.cpp's; malformed input of each form is
// test_malformed_input.cpp's.


#include <algorithm>
#include <cstring>
#include <random>

#include "kit/guarded_page.h"
#include "bulk_copies.h"
#include "lockstep.h"
#include "pairs.h"
#include "sweep.h"
#include "bulk/way_back_bulk.h"

using namespace icvtest;

namespace {


constexpr uint32_t E_CIRCUMFLEX = 0x00CA;       // base letters of the composed characters
constexpr uint32_t E_CIRCUMFLEX_SMALL = 0x00EA;
constexpr uint32_t MACRON = 0x0304;             // their marks (no Big5 form alone)
constexpr uint32_t CARON = 0x030C;
constexpr uint32_t A_DIAERESIS = 0x00C4;        // no Big5 form
constexpr uint32_t BYTE_ORDER_MARK = 0xFEFF;
constexpr uint32_t GRINNING_FACE = 0x1F600;     // no Big5 form, beyond U+FFFF
constexpr uint32_t HKSCS_BEYOND_BMP = 0x27267;  // 87 45, beyond U+FFFF
constexpr uint32_t ZHONG = 0x4E2D;              // A4 A4
constexpr uint32_t WEN = 0x6587;                // A4 E5
constexpr uint32_t IDEOGRAPHIC_SPACE = 0x3000;  // A1 40

class WayBackBulk : public bulk_copy_test {
protected:
    std::string source() const { return pair().from; }
    bytes form(const std::vector<uint32_t> &cps) const { return unicode_form(cps, source()); }
    bool ucs2() const { return source() == "UCS-2BE"; }
};

// ---- Case tables through the sweep ------------------------------------------------

struct text_case {
    const char *why;
    std::vector<uint32_t> in;
    int flags;
    bytes out;            // of one call (a base letter at the end stays held)
    std::size_t ret;
    bool beyond_bmp;      // no UCS-2 form
};

const text_case TEXT_CASES[] = {
    {"ideographs and ASCII", {'a', ZHONG, WEN, 'b', IDEOGRAPHIC_SPACE}, 0,
     {0x61, 0xA4, 0xA4, 0xA4, 0xE5, 0x62, 0xA1, 0x40}, 0, false},
    {"base letters without a mark are their own codes", {ZHONG, E_CIRCUMFLEX, ZHONG, E_CIRCUMFLEX_SMALL, 'x'}, 0,
     {0xA4, 0xA4, 0x88, 0x66, 0xA4, 0xA4, 0x88, 0xA7, 0x78}, 0, false},
    {"base letter and mark compose", {ZHONG, E_CIRCUMFLEX, MACRON, WEN, E_CIRCUMFLEX_SMALL, CARON}, 0,
     {0xA4, 0xA4, 0x88, 0x62, 0xA4, 0xE5, 0x88, 0xA5}, 0, false},
    {"a base letter at the end waits for a mark", {ZHONG, E_CIRCUMFLEX}, 0, {0xA4, 0xA4}, 0, false},
    {"a mark alone has no Big5 form", {ZHONG, MACRON, ZHONG}, 0, {0xA4, 0xA4, '?', 0xA4, 0xA4}, 2, false},
    {"a mark alone dropped", {ZHONG, CARON, ZHONG}, CV_DROP_NON_IDENTICAL, {0xA4, 0xA4, 0xA4, 0xA4}, 2, false},
    {"no Big5 form between ideographs", {WEN, A_DIAERESIS, WEN}, 0, {0xA4, 0xE5, '?', 0xA4, 0xE5}, 2, false},
    {"byte-order mark is no character", {'a', BYTE_ORDER_MARK, ZHONG}, 0, {0x61, 0xA4, 0xA4}, 0, false},
    {"NUL is a character outside whole strings", {'a', 0, ZHONG}, 0, {0x61, 0x00, 0xA4, 0xA4}, 0, false},
    {"private-use value of a composed code", {ZHONG, 0xF325, 0xF346}, 0, {0xA4, 0xA4, 0x88, 0x62, 0x88, 0xA5}, 0,
     false},
    {"a value of two codes", {ZHONG, 0x2550}, 0, {0xA4, 0xA4, 0xF9, 0xF9}, 0, false},
    {"escape restored behind ideographs", {ZHONG, 'I', 'L', '-', '-', '8', '0', ZHONG}, CV_UNHEX_ILLEGAL,
     {0xA4, 0xA4, 0x80, 0xA4, 0xA4}, 0, false},
    {"HKSCS character beyond U+FFFF", {ZHONG, HKSCS_BEYOND_BMP, ZHONG}, 0, {0xA4, 0xA4, 0x87, 0x45, 0xA4, 0xA4}, 0,
     true},
    {"beyond U+FFFF without a Big5 form", {ZHONG, GRINNING_FACE, ZHONG}, 0, {0xA4, 0xA4, '?', 0xA4, 0xA4}, 4, true},
};

TEST_P(WayBackBulk, TextCasesHoweverFed)
{
    ASSERT_TRUE(pair().bulk);
    for (const text_case &c : TEXT_CASES) {
        if (c.beyond_bmp && ucs2())
            continue;
        SCOPED_TRACE(c.why);
        const bytes in = form(c.in);
        sweep_case(pair(), in, c.flags, {c.out, c.ret, 0, in.size()}, &m());
    }
}

// ---- The bulk converter alone -------------------------------------------------

// A descriptor in use: its first character has gone through a call,
// ready for the bulk converter.
void *ready(const module &m, int flags, const bytes &first)
{
    void *cd = m.open_attr(flags, nullptr);
    EXPECT_NE(cd, ICV_FAILED);
    EXPECT_NE(state(cd)->fast_convert, nullptr);
    EXPECT_EQ(hex(call(m, cd, {&first, 4096, false}).out), "61");
    return cd;
}

struct bulk_run {
    std::size_t consumed;
    bytes out;
};

bulk_run run_bulk(void *cd, const bytes &in, std::size_t room)
{
    std::vector<char> buffer(room + 1, 0x5A);
    const char *ip = reinterpret_cast<const char *>(in.data());
    std::size_t il = in.size();
    char *op = buffer.data();
    std::size_t ol = room;
    state(cd)->fast_convert(state(cd), &ip, &il, &op, &ol);
    EXPECT_EQ(ip + il, reinterpret_cast<const char *>(in.data() + in.size()));
    EXPECT_EQ(op + ol, buffer.data() + room);
    EXPECT_EQ(buffer[room], 0x5A) << "written past the room";
    return {in.size() - il, bytes(buffer.data(), op)};
}

TEST_P(WayBackBulk, BulkTakesPlainTextWhole)
{
    std::mt19937 rng(3);
    std::vector<uint32_t> cps;
    bytes expected;
    const uint32_t plain[][2] = {{ZHONG, 0xA4A4}, {WEN, 0xA4E5}, {IDEOGRAPHIC_SPACE, 0xA140}, {0x00E9, 0x886D},
                                 {0x0100, 0x8856}, {0x2550, 0xF9F9}};
    // Beyond U+FFFF (where the form has them): the first and last values of
    // plane 2 that have a code, and one between, through the plane's index.
    const uint32_t beyond_bmp[][2] = {{0x20021, 0x9C71}, {HKSCS_BEYOND_BMP, 0x8745}, {0x2F9D4, 0x8FF0}};
    for (int i = 0; i < 2000; ++i) {
        if (!ucs2() && rng() % 8 == 0) {
            const auto &p = beyond_bmp[rng() % std::size(beyond_bmp)];
            cps.push_back(p[0]);
            expected.push_back(static_cast<unsigned char>(p[1] >> 8));
            expected.push_back(static_cast<unsigned char>(p[1]));
        } else if (rng() % 2 == 0) {
            const auto c = static_cast<unsigned char>(0x20 + rng() % 0x5F);
            cps.push_back(c);
            expected.push_back(c);
        } else {
            const auto &p = plain[rng() % std::size(plain)];
            cps.push_back(p[0]);
            expected.push_back(static_cast<unsigned char>(p[1] >> 8));
            expected.push_back(static_cast<unsigned char>(p[1]));
        }
    }
    for (int flags : {0, static_cast<int>(GENERIC_BULK_FLAGS)}) {
        void *cd = ready(m(), flags, form({'a'}));
        const bytes in = form(cps);
        const bulk_run r = run_bulk(cd, in, expected.size());
        EXPECT_EQ(r.consumed, in.size()) << "flags " << flags;
        EXPECT_EQ(hex(r.out), hex(expected)) << "flags " << flags;
        m().close(cd);
    }
}

// Behind "a" and an ideograph, the bulk converter stops exactly before each of these
// and writes only what it consumed.
TEST_P(WayBackBulk, BulkStopsWhereTheStepHasWork)
{
    struct stop {
        const char *why;
        bytes at;
        bool last = false; // cut: nothing may follow it
    };
    const bytes wen = form({WEN});
    std::vector<stop> stops = {
        {"base letter", form({E_CIRCUMFLEX, MACRON})},
        {"small base letter", form({E_CIRCUMFLEX_SMALL, 'x'})},
        {"macron alone", form({MACRON})},
        {"caron alone", form({CARON})},
        {"no Big5 form", form({A_DIAERESIS})},
        {"byte-order mark", form({BYTE_ORDER_MARK})},
        {"cut ideograph", bytes(wen.begin(), wen.end() - 1), true},
    };
    if (source() == "UTF-8") {
        stops.push_back({"surrogate", {0xED, 0xA0, 0x80}});
        stops.push_back({"overlong", {0xE0, 0x80, 0x80}});
        stops.push_back({"continuation byte", {0x80}});
        const bytes four = form({HKSCS_BEYOND_BMP});
        stops.push_back({"cut four-byte form", bytes(four.begin(), four.end() - 1), true});
        stops.push_back({"four-byte form cut by ASCII", {0xF0, 0xA7, 0x89, 'x'}});
    } else {
        stops.push_back({"noncharacter", form({0xFFFF})});
        stops.push_back({"lone low surrogate", source() == "UTF-16LE" ? bytes{0x00, 0xDC} : bytes{0xDC, 0x00}});
        if (!ucs2()) {
            const bytes pair = form({HKSCS_BEYOND_BMP});
            stops.push_back({"cut surrogate pair", bytes(pair.begin(), pair.end() - 2), true});
            stops.push_back({"high surrogate alone", bytes(pair.begin(), pair.begin() + 2) + form({ZHONG})});
        }
    }
    // Beyond U+FFFF without a code: in plane 1, in plane 2 (just before its
    // first value with a code) and in plane 3 (past the plane's index).
    for (uint32_t v : {GRINNING_FACE, uint32_t{0x20000}, uint32_t{0x30000}, uint32_t{0x10FFFF}})
        if (!ucs2())
            stops.push_back({"beyond U+FFFF without a code", form({v})});
    const bytes before = form({'a', ZHONG});
    const bytes written = {0x61, 0xA4, 0xA4};
    for (const stop &s : stops) {
        void *cd = ready(m(), 0, form({'a'}));
        const bytes in = before + s.at + (s.last ? bytes{} : form({ZHONG, 'z'}));
        const bulk_run r = run_bulk(cd, in, 64);
        EXPECT_EQ(r.consumed, before.size()) << s.why;
        EXPECT_EQ(hex(r.out), hex(written)) << s.why;
        m().close(cd);
    }
}

TEST_P(WayBackBulk, BulkStopsWhereTheRoomEnds)
{
    const bytes in = form({'a', ZHONG, 'b', WEN});
    const struct {
        std::size_t room;
        std::size_t chars; // consumed
        const char *out;
    } rooms[] = {{0, 0, ""},           {1, 1, "61"},          {2, 1, "61"},
                 {3, 2, "61 A4 A4"},   {4, 3, "61 A4 A4 62"}, {5, 3, "61 A4 A4 62"},
                 {6, 4, "61 A4 A4 62 A4 E5"}};
    for (const auto &r : rooms) {
        void *cd = ready(m(), 0, form({'a'}));
        const bulk_run got = run_bulk(cd, in, r.room);
        const std::vector<uint32_t> all = {'a', ZHONG, 'b', WEN};
        EXPECT_EQ(got.consumed, form(std::vector<uint32_t>(all.begin(), all.begin() + static_cast<long>(r.chars))).size())
            << "room " << r.room;
        EXPECT_EQ(hex(got.out), r.out) << "room " << r.room;
        m().close(cd);
    }
}

// Flag words outside the allow-list and anything held: the bulk converter leaves
// every character to the step.
TEST_P(WayBackBulk, BulkStaysOutOfStatesItIsNotExactIn)
{
    const bytes in = form({'a', ZHONG, 'b'});
    for (int flags : {CV_UNHEX_ILLEGAL, CV_UNHEX_NON_IDENTICAL, 0x8000}) {
        void *cd = ready(m(), flags, form({'a'}));
        EXPECT_EQ(run_bulk(cd, in, 64).consumed, 0u) << "flags " << flags;
        m().close(cd);
    }
    const struct {
        const char *why;
        void (*hold)(generic_state *);
    } held[] = {
        {"composition held", [](generic_state *st) { st->comp_buf[st->comp_buf_len++] = E_CIRCUMFLEX; }},
        {"escape candidate held", [](generic_state *st) { st->hex_buf[st->hex_buf_len++] = 'I'; }},
        {"broken candidate marked", [](generic_state *st) { st->hex_carried_broken = 1; }},
        {"raw bytes kept", [](generic_state *st) { st->raw_len = 1; }},
        {"wide source", [](generic_state *st) { st->from_wchar = 1; }},
    };
    for (const auto &h : held) {
        void *cd = ready(m(), 0, form({'a'}));
        const generic_state saved = *state(cd);
        h.hold(state(cd));
        EXPECT_EQ(run_bulk(cd, in, 64).consumed, 0u) << h.why;
        *state(cd) = saved;
        m().close(cd);
    }
    // A fresh descriptor, whose byte order (for UCS-2) the first character
    // decides: the bulk converter takes that character too, and leaves the byte order
    // as the step's reader leaves it.
    void *cd = m().open_attr(0, nullptr);
    void *g = m().open_attr(0, nullptr);
    state(g)->fast_convert = nullptr;
    const bulk_run r = run_bulk(cd, in, 64);
    EXPECT_EQ(r.consumed, in.size()) << "a fresh descriptor";
    EXPECT_EQ(hex(r.out), hex(call(m(), g, {&in, 4096, false}).out));
    expect_same_udata(state(cd)->from_enc_udata, state(g)->from_enc_udata, "fresh descriptor");
    m().close(g);
    m().close(cd);
}

// A NUL in a whole-string call is the step's.  Where it ends the string,
// nothing after it is read: the NUL is the last byte before an unreadable
// page, and the length given runs past it.
TEST_P(WayBackBulk, BulkStopsAtNulOfAWholeStringAndReadsNothingPastIt)
{
    icvkit::guarded_page page;
    ASSERT_TRUE(page.ready());

    std::vector<uint32_t> cps;
    for (int i = 0; i < 40; ++i)
        cps.push_back(i % 3 == 0 ? ZHONG : 'a' + static_cast<uint32_t>(i % 26));
    const bytes before = form(cps);
    const bytes text = before + form({0});
    unsigned char *start = page.place(text.data(), text.size());
    const std::size_t claimed = text.size() + 64;

    for (int flags : {0, CV_SKIP_NUL}) {
        void *cd = ready(m(), flags, form({'a'}));
        generic_state *st = state(cd);
        st->via_iconvstr = 1;
        const std::size_t length = flags == 0 ? claimed : text.size(); // with CV_SKIP_NUL the length is input
        std::vector<char> out(4096);
        const char *ip = reinterpret_cast<const char *>(start);
        std::size_t il = length;
        char *op = out.data();
        std::size_t ol = out.size();
        st->fast_convert(st, &ip, &il, &op, &ol);
        EXPECT_EQ(length - il, before.size()) << "flags " << flags;
        st->via_iconvstr = 0;
        m().close(cd);
    }
    // The whole-string entry too, through the step after the bulk converter.
    std::vector<char> out(4096);
    std::size_t il = claimed;
    std::size_t ol = out.size();
    errno = 0;
    const std::size_t ret = m().iconvstr(reinterpret_cast<const char *>(start), &il, out.data(), &ol, 0);
    EXPECT_EQ(ret, 0u) << errno;
    bytes expected;
    for (uint32_t c : cps)
        expected = expected + (c == ZHONG ? bytes{0xA4, 0xA4} : bytes{static_cast<unsigned char>(c)});
    EXPECT_EQ(hex(bytes(out.data(), out.data() + out.size() - ol)), hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Sources, WayBackBulk,
                         ::testing::ValuesIn(bulk_copies_of([](const icvkit::pair_desc &p) {
                             return std::string(p.to) == icvkit::BIG5;
                         })),
                         [](const ::testing::TestParamInfo<bulk_copy> &info) { return copy_name(info.param); });

} // namespace
