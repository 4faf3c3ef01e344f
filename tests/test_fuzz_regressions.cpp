// Faults that the fuzz targets under fuzz/ found, each pinned by the
// smallest call sequence that showed it.  The inputs themselves are kept in
// fuzz/regressions/<target>/ and replayed by the fuzz replay tests.

#include <cstdlib>

#include "module.h"

using namespace icvtest;

namespace {

// An engine state composing on input: UCS-2BE source, the module's Big5
// descriptor as the target (it writes the composed characters' codes).
struct composing_state {
    generic_state *st = nullptr;
    composing_state()
    {
        st = static_cast<generic_state *>(std::calloc(1, sizeof(generic_state)));
        st->from_enc = mod().ucs2;
        st->to_enc = mod().big5;
        EXPECT_EQ(mod().generic_open(st), 1);
        st->comp_table = mod().comp_tab;
        st->comp_len = 4;
        st->comp_mode = 0;
    }
    ~composing_state()
    {
        mod().generic_close(st);
        std::free(st);
    }
    composing_state(const composing_state &) = delete;
    composing_state &operator=(const composing_state &) = delete;

    call_result call(const bytes &in, std::size_t room) { return engine_convert_once(st, in, room); }
};

// fuzz_compose: a base letter held from an earlier call, completed by a
// mark in a call whose output room was too small for the composed code.
// The failed call emptied the composition buffer although the base letter's
// input was consumed long before, so the retry read the mark alone: the
// base letter was lost and the mark came out as "?".
TEST(FuzzRegression, HeldBaseLetterSurvivesE2bigOfTheComposedCode)
{
    ASSERT_NE(mod().handle, nullptr) << dlerror();
    composing_state c;
    call_result r = c.call(ucs2({0x00EA}), 8);
    ASSERT_EQ(r.ret, 0u);
    EXPECT_EQ(r.consumed, 2u);
    EXPECT_TRUE(r.out.empty()) << "the base letter is held";

    r = c.call(ucs2({0x030C}), 1);
    EXPECT_EQ(r.ret, FAIL);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_TRUE(r.out.empty());

    r = c.call(ucs2({0x030C}), 2);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.consumed, 2u);
    EXPECT_EQ(hex(r.out), "88 A5") << "U+00EA U+030C is the one code 0x88A5";
}

} // namespace
