// Faults that the fuzz targets under fuzz/ found, each pinned by the
// smallest call sequence that showed it.  The inputs themselves are kept in
// fuzz/regressions/<target>/ and replayed by the fuzz replay tests.

#include "module.h"

using namespace icvtest;

namespace {

// An engine state composing on input: UCS-2BE source, the module's Big5
// descriptor as the target (it writes the composed characters' codes).
icvkit::binding composing() { return {mod().ucs2, mod().big5, mod().comp_tab, 4, 0}; }

// fuzz_compose: a base letter held from an earlier call, completed by a
// mark in a call whose output room was too small for the composed code.
// The failed call emptied the composition buffer although the base letter's
// input was consumed long before, so the retry read the mark alone: the
// base letter was lost and the mark came out as "?".
TEST(FuzzRegression, HeldBaseLetterSurvivesE2bigOfTheComposedCode)
{
    ASSERT_NE(mod().handle, nullptr) << dlerror();
    bound_state c(mod(), composing());
    EXPECT_EQ(c.opened, 1);
    call_result r = c.convert(ucs2({0x00EA}), 8);
    ASSERT_EQ(r.ret, 0u);
    EXPECT_EQ(r.consumed, 2u);
    EXPECT_TRUE(r.out.empty()) << "the base letter is held";

    r = c.convert(ucs2({0x030C}), 1);
    EXPECT_EQ(r.ret, FAIL);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_TRUE(r.out.empty());

    r = c.convert(ucs2({0x030C}), 2);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.consumed, 2u);
    EXPECT_EQ(hex(r.out), "88 A5") << "U+00EA U+030C is the one code 0x88A5";
}

} // namespace
