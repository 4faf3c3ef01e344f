// The way back's bulk paths (plain loops; block loops that classify sixteen
// UTF-8 bytes, thirty-two with AVX2, or eight 16-bit units at a time) on
// the pairs that write Big5 and their test copies (tests/bulk_copies.h),
// against the per-character steps of the same
// module: text built around what the block classification must tell
// apart, in random calls of up to 64 bytes; input that ends on the last
// byte before an unreadable page; and the composition bound the block loops
// rely on.


#include <cstring>
#include <memory>
#include <random>
#include <type_traits>

#include "kit/guarded_page.h"
#include "bulk_copies.h"
#include "lockstep.h"
#include "pairs.h"
#include "bulk/way_back_bulk.h"

using namespace icvtest;

namespace {

class WayBackBlocks : public bulk_copy_test {
protected:
    const std::string &path() const { return GetParam().path; }
    std::string source() const { return pair().from; }
    bool utf8() const { return source() == "UTF-8"; }
    bool ucs2() const { return source() == "UCS-2BE"; }
};

// Text made of the pieces the block classification tells apart: each
// piece names what it tests.
class edge_text {
public:
    edge_text(uint32_t seed, std::string form) : rng_(seed), form_(std::move(form)) {}
    std::mt19937 &rng() { return rng_; }

    bytes make(std::size_t pieces)
    {
        bytes b;
        for (std::size_t i = 0; i < pieces; ++i)
            add_piece(b);
        return b;
    }

private:
    std::mt19937 rng_;
    std::string form_;

    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    void add(bytes &b, std::vector<uint32_t> cps) { b = b + unicode_form(cps, form_); }

    void add_piece(bytes &b)
    {
        const bool utf8 = form_ == "UTF-8";
        const bool ucs2 = form_ == "UCS-2BE";
        switch (pick(utf8 ? 16 : 13)) {
        case 0: // isolated ASCII among ideographs (the mixed shape)
            add(b, {0x4E00 + pick(0x5200), 0x20 + pick(0x5F), 0x4E00 + pick(0x5200)});
            break;
        case 1: { // ASCII runs around block sizes
            std::vector<uint32_t> run(1 + pick(34));
            for (uint32_t &c : run)
                c = 0x20 + pick(0x5F);
            add(b, run);
            break;
        }
        case 2: { // ideographs in a row
            std::vector<uint32_t> run(1 + pick(20));
            for (uint32_t &c : run)
                c = 0x4E00 + pick(0x5200);
            add(b, run);
            break;
        }
        case 3: // two-byte forms with codes (Latin, Greek, Cyrillic) and without
            add(b, {0x80 + pick(0x780)});
            break;
        case 4: // the composition's values and their neighbours
            add(b, {std::vector<uint32_t>{0xC9, 0xCA, 0xCB, 0xE9, 0xEA, 0xEB, 0x303, 0x304, 0x305, 0x30B, 0x30C,
                                          0x30D, BIG5HK2008_WAY_BACK_COMPOSITION_BOUND,
                                          BIG5HK2008_WAY_BACK_COMPOSITION_BOUND + 1}[pick(14)]});
            break;
        case 5: // three-byte boundaries: U+0800, before and after the surrogates, BOM, the end of the BMP
            add(b, {std::vector<uint32_t>{0x800, 0x801, 0xFFF, 0x1000, 0xD7FF, 0xE000, 0xE001, 0xFEFF, 0xFFFD,
                                          0xFFFE, 0xFFFF, 0xF325, 0xF346, 0x2550}[pick(14)]});
            break;
        case 6: // beyond U+FFFF: plane 2 with and without codes, plane 1
            if (!ucs2)
                add(b, {std::vector<uint32_t>{0x20021, 0x27267, 0x2F9D4, 0x20000 + pick(0x10000), 0x1F600,
                                              0x30000 + pick(0x100)}[pick(6)]});
            break;
        case 7:
            add(b, {0});
            break;
        case 8: // a character cut short
            if (const bytes whole = unicode_form({0x4E00 + pick(0x5200)}, form_); whole.size() > 1)
                b = b + bytes(whole.begin(), whole.begin() + 1 + pick(static_cast<uint32_t>(whole.size() - 1)));
            break;
        case 9: { // a lone surrogate unit / surrogate forms in UTF-8
            const uint32_t unit = 0xD800 + pick(0x800);
            if (utf8)
                b = b + bytes{0xED, static_cast<unsigned char>(0x80 | (unit >> 6 & 0x3F)),
                              static_cast<unsigned char>(0x80 | (unit & 0x3F))};
            else
                add(b, {unit});
            break;
        }
        case 10: // an odd byte (units: the rest is shifted by one)
            if (pick(4) == 0)
                b.push_back(static_cast<unsigned char>(pick(256)));
            break;
        case 11: { // escapes, which only the steps restore
            const char *e = pick(2) == 0 ? "IL--80" : "NI--8";
            add(b, std::vector<uint32_t>(e, e + std::strlen(e)));
            break;
        }
        case 12: // a base letter and a mark
            add(b, {pick(2) == 0 ? 0xCAu : 0xEAu, pick(2) == 0 ? 0x304u : 0x30Cu});
            break;
        case 13: { // UTF-8 only: overlong forms at the classes' edges
            static const bytes overlong[] = {{0xC0, 0x80}, {0xC1, 0xBF}, {0xE0, 0x80, 0x80}, {0xE0, 0x9F, 0xBF},
                                             {0xF0, 0x8F, 0xBF, 0xBF}};
            b = b + overlong[pick(std::size(overlong))];
            break;
        }
        case 14: { // UTF-8 only: bytes no form starts with, stray continuation bytes
            static const unsigned char stray[] = {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xF8, 0xFE, 0xFF};
            for (uint32_t n = 1 + pick(3); n != 0; --n)
                b.push_back(stray[pick(std::size(stray))]);
            break;
        }
        default: { // UTF-8 only: a three-byte lead before a wrong second byte
            const unsigned char leads[] = {0xE0, 0xE4, 0xED, 0xEF};
            b.push_back(leads[pick(4)]);
            b.push_back(static_cast<unsigned char>(pick(256)));
            b.push_back(static_cast<unsigned char>(0x80 + pick(0x40)));
            break;
        }
        }
    }
};

// ASCII in runs of 1 to 7 between single Greek letters and ideographs
// (two- and three-byte UTF-8 forms), 60 characters or a few more.
bytes short_runs(std::mt19937 &rng, const std::string &form)
{
    std::vector<uint32_t> cps;
    while (cps.size() < 60) {
        for (uint32_t n = 1 + rng() % 7; n != 0; --n)
            cps.push_back(0x20 + rng() % 0x5F);
        cps.push_back(rng() % 4 == 0 ? 0x391 + rng() % 0x19 : 0x4E00 + rng() % 0x5200);
    }
    return unicode_form(cps, form);
}

int random_flags(std::mt19937 &rng)
{
    switch (rng() % 4) {
    case 0:
        return 0;
    case 1:
        return icvkit::random_flag_word(rng, GENERIC_BULK_FLAGS);
    default:
        return icvkit::random_flag_word(rng);
    }
}

std::size_t small_room(std::mt19937 &rng)
{
    switch (rng() % 5) {
    case 0:
        return rng() % 3;
    case 1:
        return 16 + rng() % 3; // a block's room and just past it
    default:
        return 1 + rng() % 130;
    }
}

// Calls of up to 64 bytes, as a host feeding small pieces makes them.
constexpr lockstep_plan SMALL_CALLS = {64, small_room};

TEST_P(WayBackBlocks, SameResultsAsTheStepsInSmallCalls)
{
    edge_text maker(static_cast<uint32_t>(std::hash<std::string>{}(path() + source())) ^ 20270102u, source());
    std::size_t calls = 0;
    for (int round = 0; round < 2500 && !::testing::Test::HasFailure(); ++round) {
        const bytes in = maker.make(1 + maker.rng()() % 50);
        const int flags = random_flags(maker.rng());
        const bool whole_string = maker.rng()() % 5 == 0;
        calls += run_lockstep(m(), m().open_attr(flags, nullptr), in, flags, whole_string, maker.rng(), SMALL_CALLS,
                              "round " + std::to_string(round) + " flags " + std::to_string(flags) +
                                  (whole_string ? " whole-string" : "") + " input " + hex(in));
    }
    EXPECT_GT(calls, 2500u);
}

// Long text in one call with ample room: the block loops alone decide the
// result, block after block.
TEST_P(WayBackBlocks, SameResultsOnLongTextInOneCall)
{
    edge_text maker(77, source());
    for (int round = 0; round < 200 && !::testing::Test::HasFailure(); ++round) {
        const bytes in = maker.make(100 + maker.rng()() % 400);
        for (int flags : {0, CV_SUBST_INVALID, CV_HEX_ILLEGAL | CV_DROP_NON_IDENTICAL}) {
            void *f = m().open_attr(flags, nullptr);
            void *g = m().open_attr(flags, nullptr);
            state(g)->fast_convert = nullptr;
            const call_result a = call(m(), f, {&in, in.size() * 24, false});
            const call_result b = call(m(), g, {&in, in.size() * 24, false});
            EXPECT_EQ(hex(a.out), hex(b.out)) << round << " " << hex(in);
            EXPECT_EQ(a.ret, b.ret) << round;
            EXPECT_EQ(a.err, b.err) << round;
            EXPECT_EQ(a.consumed, b.consumed) << round;
            m().close(f);
            m().close(g);
        }
    }
}

// Input whose last byte is the last readable one: every length from 0 to
// 40 bytes of text of every kind and to 100 of ASCII in short runs, in one
// call with ample room and with rooms that end inside it.  A read past the input faults; what is
// converted must be what the steps convert.
TEST_P(WayBackBlocks, ReadsNothingPastTheInput)
{
    icvkit::guarded_page page;
    ASSERT_TRUE(page.ready());

    edge_text maker(5, source());
    for (int round = 0; round < 800 && !::testing::Test::HasFailure(); ++round) {
        // Every kind of text up to 40 bytes, then text of ASCII in short
        // runs between single characters up to 100 bytes, where the
        // strides copy whole ASCII runs, sixteen bytes at a time.
        bytes text = round < 400 ? maker.make(40) : short_runs(maker.rng(), source());
        const std::size_t longest = round < 400 ? 40 : 100;
        text.resize(std::min<std::size_t>(text.size(), maker.rng()() % (longest + 1)));
        unsigned char *start = page.place(text.data(), text.size());
        const std::size_t room = maker.rng()() % 2 == 0 ? 4096 : maker.rng()() % 40;
        void *f = m().open_attr(0, nullptr);
        void *g = m().open_attr(0, nullptr);
        state(g)->fast_convert = nullptr;
        std::vector<char> out_f(room + 1), out_g(room + 1);
        const char *ip = reinterpret_cast<const char *>(start);
        std::size_t il = text.size();
        char *op = out_f.data();
        std::size_t ol = room;
        const std::size_t rf = m().iconv(f, &ip, &il, &op, &ol);
        const std::size_t left_f = il, written_f = room - ol;
        ip = reinterpret_cast<const char *>(text.data());
        il = text.size();
        op = out_g.data();
        ol = room;
        const std::size_t rg = m().iconv(g, &ip, &il, &op, &ol);
        EXPECT_EQ(rf, rg) << hex(text);
        EXPECT_EQ(left_f, il) << hex(text);
        ASSERT_EQ(written_f, room - ol) << hex(text);
        EXPECT_EQ(std::memcmp(out_f.data(), out_g.data(), written_f), 0) << hex(text);
        m().close(f);
        m().close(g);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, WayBackBlocks, ::testing::ValuesIn(bulk_copies_of(icvkit::writes_big5)),
                         [](const ::testing::TestParamInfo<bulk_copy> &info) { return copy_name(info.param); });

// The block loops take a value above BIG5HK2008_WAY_BACK_COMPOSITION_BOUND
// without looking at the composition table: every value of the table the
// pairs install must lie at or below it.
TEST(WayBackCompositionBound, HoldsEveryValueOfTheTable)
{
    const module &m = mod();
    ASSERT_NE(m.comp_tab, nullptr);
    for (std::size_t r = 0; r < std::extent_v<decltype(unicode_comp_hk_tab)>; ++r)
        for (uint32_t k = 0; k < m.comp_tab[r].seq_len; ++k)
            EXPECT_LE(m.comp_tab[r].seq[k], BIG5HK2008_WAY_BACK_COMPOSITION_BOUND) << "row " << r;
}

} // namespace
