// The two-pass decoder of the pairs that read Big5 and write a unit per
// character, on the test copies with the AVX2 path forced
// (tests/bulk_copies.h): every code it converts
// goes through it and must come out as the steps give it; the descriptor
// takes the path the text calls for and keeps it across calls; the ends of
// input and room, at every length, leave what the steps leave.  The
// general lockstep suite (test_decode_bulk) runs on the same copies with
// random input; these tests make sure its text reaches the two passes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit/guarded_page.h"
#include "bulk/decode_bulk.h"
#include "encodings/BIG5-HKSCS2008_index.h"
#include "bulk_copies.h"
#include "lockstep.h"
#include "module.h"
#include "pairs.h"

namespace {

using namespace icvtest;

void add_code(bytes &b, uint32_t code)
{
    b.push_back(static_cast<unsigned char>(code >> 8));
    b.push_back(static_cast<unsigned char>(code));
}

// The table's two-byte codes by kind.
struct code_kinds {
    std::vector<uint32_t> plain;  // a BMP value the bulk converters write
    std::vector<uint32_t> beyond; // a value beyond U+FFFF
    std::vector<uint32_t> other;  // composed, U+FFFE/U+FFFF-like values: the step's
};

const code_kinds &kinds()
{
    static const code_kinds k = [] {
        code_kinds r;
        const code_pair *tab = mod().unicode_tab;
        for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i) {
            const uint32_t code = tab[i].key;
            const uint32_t v = tab[i].value;
            if (code < 0x8000)
                continue;
            if (is_big5hk2008_composed_code(code) || (v > ucs2_form::MAX && v < UNICODE_BMP_END))
                r.other.push_back(code);
            else if (v >= UNICODE_BMP_END)
                r.beyond.push_back(code);
            else
                r.plain.push_back(code);
        }
        return r;
    }();
    return k;
}

// Text that switches between ASCII and two-byte characters at nearly every
// character: the shape the loops hand to the two passes.
bytes dense_text(std::mt19937 &rng, std::size_t size, bool beyond_bmp)
{
    bytes b;
    const code_kinds &k = kinds();
    while (b.size() < size) {
        for (unsigned n = 1 + rng() % 3; n != 0; --n)
            b.push_back(static_cast<unsigned char>(0x20 + rng() % 0x5F));
        for (unsigned n = 1 + rng() % 6; n != 0; --n) {
            if (beyond_bmp && rng() % 16 == 0)
                add_code(b, k.beyond[rng() % k.beyond.size()]);
            else
                add_code(b, k.plain[rng() % k.plain.size()]);
        }
    }
    return b;
}

// Text in long runs (markup and paragraphs): the loops' shape.
bytes long_runs(std::mt19937 &rng, std::size_t size)
{
    bytes b;
    const code_kinds &k = kinds();
    while (b.size() < size) {
        for (unsigned n = 200 + rng() % 200; n != 0; --n)
            b.push_back(static_cast<unsigned char>(0x20 + rng() % 0x5F));
        for (unsigned n = 100 + rng() % 100; n != 0; --n)
            add_code(b, k.plain[rng() % k.plain.size()]);
    }
    return b;
}

// One whole conversion in one call with ample room, on a descriptor with
// its bulk converter and on one without.
void expect_same_as_steps(const module &m, void *bulk_cd, const bytes &in, const std::string &where)
{
    void *step_cd = m.open_attr(static_cast<int>(state(bulk_cd)->flags), nullptr);
    state(step_cd)->fast_convert = nullptr;
    const call_result a = call(m, bulk_cd, in, in.size() * 2 + 64);
    const call_result b = call(m, step_cd, in, in.size() * 2 + 64);
    EXPECT_EQ(hex(a.out), hex(b.out)) << where;
    EXPECT_EQ(a.ret, b.ret) << where;
    EXPECT_EQ(a.err, b.err) << where;
    EXPECT_EQ(a.consumed, b.consumed) << where;
    m.close(step_cd);
}

class TwoPass : public bulk_copy_test {
protected:
    bool ucs2() const { return std::string(pair().to) == "UCS-2BE"; }

    // A descriptor whose bulk converter has chosen the two passes.
    void *in_two_passes(int flags) const
    {
        void *cd = m().open_attr(flags, nullptr);
        const generic_bulk_fn at_open = state(cd)->fast_convert;
        std::mt19937 rng(1);
        const bytes warm = dense_text(rng, 16384, false);
        const call_result r = call(m(), cd, warm, warm.size() * 2 + 64);
        EXPECT_EQ(r.consumed, warm.size());
        EXPECT_NE(state(cd)->fast_convert, at_open) << "dense text did not bring the two passes";
        // A reset leaves the state as at open but for the choice.
        m().iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }
};

// Every code the decoder converts, each between ASCII characters, in one
// stretch the two passes take whole: a wrong unit of any code's table
// entry, or a wrong surrogate pair, shows.
TEST_P(TwoPass, EveryCodeComesOutAsTheStepsWriteIt)
{
    const code_kinds &k = kinds();
    for (bool with_beyond : {false, true}) {
        bytes in;
        std::size_t i = 0;
        for (uint32_t code : k.plain) {
            add_code(in, code);
            if (++i % 3 == 0)
                in.push_back(static_cast<unsigned char>('a' + i % 26));
            if (with_beyond && i % 5 == 0)
                add_code(in, k.beyond[i % k.beyond.size()]);
        }
        void *cd = in_two_passes(0);
        const generic_bulk_fn chosen = state(cd)->fast_convert;
        expect_same_as_steps(m(), cd, in, with_beyond ? "with characters beyond U+FFFF" : "plain codes");
        EXPECT_EQ(state(cd)->fast_convert, chosen) << "the two passes did not keep the text";
        m().close(cd);
    }
}

// The choice follows the text and lasts across calls: dense text brings
// the two passes, long runs bring the loops back, and a caller feeding 64
// bytes at a time gets the two passes too.
TEST_P(TwoPass, TheDescriptorKeepsThePathTheTextCallsFor)
{
    std::mt19937 rng(7);
    void *cd = m().open_attr(0, nullptr);
    const generic_bulk_fn loops = state(cd)->fast_convert;
    expect_same_as_steps(m(), cd, dense_text(rng, 16384, false), "dense");
    const generic_bulk_fn two_pass = state(cd)->fast_convert;
    EXPECT_NE(two_pass, loops);
    // A reset keeps the descriptor's binding, and the choice with it.
    reset(m(), cd, 64);
    EXPECT_EQ(state(cd)->fast_convert, two_pass);
    expect_same_as_steps(m(), cd, long_runs(rng, 16384), "long runs");
    EXPECT_EQ(state(cd)->fast_convert, loops);
    m().close(cd);

    void *small = m().open_attr(0, nullptr);
    void *steps = m().open_attr(0, nullptr);
    state(steps)->fast_convert = nullptr;
    lockstep_side a{&m(), small, {}};
    lockstep_side b{&m(), steps, {}};
    const bytes text = dense_text(rng, 8192, false);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t len = std::min<std::size_t>(64, text.size() - pos);
        const call_outcome f = lockstep_call(a, &text, pos, len, 256);
        const call_outcome g = lockstep_call(b, &text, pos, len, 256);
        expect_same_call(f, g, "64-byte call at " + std::to_string(pos));
        ASSERT_GT(g.consumed, 0u);
        pos += g.consumed;
    }
    EXPECT_EQ(hex(a.out), hex(b.out));
    EXPECT_NE(state(small)->fast_convert, loops) << "64-byte calls of dense text kept the loops";
    m().close(small);
    m().close(steps);
}

// Every length of a short stretch, in every room around its output, on a
// descriptor in the two passes: the short last block, a lead byte at the
// end of the input, a character that does not fit, and nothing past the
// room (guard bytes).
TEST_P(TwoPass, EveryLengthAndRoomAtTheEnds)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 6 && !HasFailure(); ++round) {
        const bytes text = dense_text(rng, 400, round % 2 == 1);
        for (std::size_t len = 1; len <= 300 && !HasFailure(); ++len) {
            const std::size_t out_max = 4 * len;
            for (std::size_t room : {out_max, 2 * len, 2 * len - 1, len + 1, std::size_t{33}, std::size_t{2}}) {
                void *cd = in_two_passes(0);
                void *steps = m().open_attr(0, nullptr);
                state(steps)->fast_convert = nullptr;
                lockstep_side a{&m(), cd, {}};
                lockstep_side b{&m(), steps, {}};
                const call_outcome f = lockstep_call(a, &text, 0, len, room);
                const call_outcome g = lockstep_call(b, &text, 0, len, room);
                expect_same_call(f, g, "len " + std::to_string(len) + " room " + std::to_string(room));
                expect_same_state(state(cd), state(steps), "len " + std::to_string(len));
                m().close(cd);
                m().close(steps);
            }
        }
    }
}

// Each length of dense text ending at the last byte of a readable page
// whose next page is unreadable: a read past the input, even inside the
// page's last block, is a crash.
TEST_P(TwoPass, NothingIsReadPastTheInput)
{
    icvkit::guarded_page page;
    ASSERT_TRUE(page.ready());
    std::mt19937 rng(31);
    const bytes text = dense_text(rng, 3000, true);
    for (std::size_t len = 1; len <= 2100 && !HasFailure(); len += len < 300 ? 1 : 61) {
        unsigned char *at = page.place(text.data(), len);
        const bytes placed(at, at + len);
        void *cd = in_two_passes(0);
        void *steps = m().open_attr(0, nullptr);
        state(steps)->fast_convert = nullptr;
        bytes out(4 * len + 64), expected(4 * len + 64);
        const char *ip = reinterpret_cast<const char *>(at);
        std::size_t il = len;
        char *op = reinterpret_cast<char *>(out.data());
        std::size_t ol = out.size();
        const std::size_t r = m().iconv(cd, &ip, &il, &op, &ol);
        const char *jp = reinterpret_cast<const char *>(placed.data());
        std::size_t jl = len;
        char *qp = reinterpret_cast<char *>(expected.data());
        std::size_t ql = expected.size();
        const std::size_t q = m().iconv(steps, &jp, &jl, &qp, &ql);
        EXPECT_EQ(r, q) << "len " << len;
        EXPECT_EQ(il, jl) << "len " << len;
        out.resize(out.size() - ol);
        expected.resize(expected.size() - ql);
        EXPECT_EQ(hex(out), hex(expected)) << "len " << len;
        m().close(cd);
        m().close(steps);
    }
}

// Dense text with what the two passes leave to others mixed in (illegal
// bytes, codes without rows, composed characters, NUL, characters beyond
// U+FFFF), cut into random pieces and rooms under random flag words: the
// lockstep driver against the steps.
TEST_P(TwoPass, DenseTextWithTheStepsCharactersInRandomPieces)
{
    std::mt19937 rng(23);
    const code_kinds &k = kinds();
    std::size_t calls = 0;
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        bytes in = dense_text(rng, 500 + rng() % 4000, rng() % 2 == 0);
        for (unsigned n = rng() % 4; n != 0; --n) {
            const std::size_t at = rng() % in.size();
            bytes odd;
            switch (rng() % 5) {
            case 0:
                odd = {static_cast<unsigned char>(rng() % 2 == 0 ? 0x80 : 0xFF)};
                break;
            case 1:
                add_code(odd, (0x81 + rng() % 0x7E) << 8 | (0x40 + rng() % 0xC0));
                break;
            case 2:
                add_code(odd, k.other[rng() % k.other.size()]);
                break;
            case 3:
                odd = {0};
                break;
            default:
                add_code(odd, k.beyond[rng() % k.beyond.size()]);
                break;
            }
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), odd.begin(), odd.end());
        }
        if (rng() % 4 == 0)
            in.push_back(static_cast<unsigned char>(0x81 + rng() % 0x7E)); // a lone lead at the end
        // Flag words the bulk converter serves (others leave it aside).
        const int flags = rng() % 3 == 0 ? random_flag_word(rng) & static_cast<int>(GENERIC_BULK_FLAGS) : 0;
        const lockstep_plan plan = {1 + rng() % 3000, [](std::mt19937 &r) -> std::size_t {
                                        return r() % 4 == 0 ? 1 + r() % 64 : 1 + r() % 8192;
                                    }};
        calls += run_lockstep(m(), in_two_passes(flags), in, flags, false, rng, plan,
                              "round " + std::to_string(round) + " flags " + std::to_string(flags));
    }
    EXPECT_GT(calls, 300u);
}

// The copies with the AVX2 path forced, of the pairs that write a unit
// per character (none where this build has no such path: the suite is then
// empty).
std::vector<bulk_copy> two_pass_copies()
{
    std::vector<bulk_copy> v;
    for (const bulk_copy &c : bulk_copies_of(icvkit::reads_big5))
        if (c.path == "avx2" && std::string(c.pair->to) != "UTF-8")
            v.push_back(c);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Targets, TwoPass, ::testing::ValuesIn(two_pass_copies()),
                         [](const ::testing::TestParamInfo<bulk_copy> &info) { return copy_name(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TwoPass);

} // namespace
