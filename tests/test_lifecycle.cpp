// Opening, binding and closing descriptors, caller mistakes at the entry
// points, and the engine's direct-conversion hook.

#include "module.h"

using namespace icvtest;

namespace {

// Views the opaque handle as the engine's own state, so tests can read or change fields directly;
// use it only between a successful open and the close.
generic_state *state(void *cd) { return static_cast<generic_state *>(cd); }

TEST(Lifecycle, LibraryVersionIsOne)
{
    ASSERT_NE(mod().lib_version, nullptr);
    EXPECT_EQ(*mod().lib_version, 1);
}

TEST(Lifecycle, FreshDescriptorIsBoundToThePair)
{
    void *cd = mod().open();
    ASSERT_NE(cd, ICV_FAILED);
    const generic_state *st = state(cd);
    EXPECT_EQ(st->from_enc, mod().big5);
    EXPECT_EQ(st->to_enc, mod().ucs2);
    // The composition table is attached at open, while every buffer that carries input between
    // calls must start empty.
    EXPECT_EQ(st->comp_mode, 1);
    EXPECT_EQ(st->comp_table, mod().comp_tab);
    EXPECT_EQ(st->comp_len, 4u);
    EXPECT_EQ(st->flags, 0u);
    EXPECT_EQ(st->num_non_identical, 0u);
    EXPECT_EQ(st->from_wchar, 0);
    EXPECT_EQ(st->to_wchar, 0);
    EXPECT_EQ(st->hex_buf_len, 0);
    EXPECT_EQ(st->hex_carried_broken, 0);
    EXPECT_EQ(st->comp_buf_len, 0u);
    EXPECT_EQ(st->raw_len, 0u);
    EXPECT_EQ(st->from_enc_udata, nullptr);
    EXPECT_NE(st->to_enc_udata, nullptr); // the UCS-2 byte-order state
    EXPECT_EQ(st->direct_conv, nullptr);
    mod().close(cd);
}

TEST(Lifecycle, OpenAttrStoresTheWholeFlagWord)
{
    // A non-null address that is not expected to be readable: if open_attr followed it, the test
    // would most likely crash rather than pass by luck.
    void *invalid = reinterpret_cast<void *>(static_cast<intptr_t>(0x10));
    // The last two values set high bits as well; -1 must come back as 0xFFFFFFFF, which shows that
    // no bits are masked off.
    for (int flags : {0, CV_SUBST_INVALID, 0x7FFF0000 | CV_HEX_ILLEGAL, -1}) {
        // reserved is never read, whatever it points to.
        void *cd = mod().open_attr(flags, invalid);
        ASSERT_NE(cd, ICV_FAILED);
        EXPECT_EQ(state(cd)->flags, static_cast<uint32_t>(flags));
        mod().close(cd);
    }
}

TEST(Lifecycle, UnknownFlagBitsChangeNoConversion)
{
    // One single-byte character and two two-byte codes, compared on both the output and the
    // returned count.
    const bytes in = {0x41, 0x87, 0x45, 0xA1, 0x40};
    call_result plain = convert(in, 0);
    call_result odd = convert(in, 0x00F0 | 0x10000);
    EXPECT_EQ(hex(odd.out), hex(plain.out));
    EXPECT_EQ(odd.ret, plain.ret);
}

TEST(Lifecycle, NoByteOrderMarkEvenAfterReset)
{
    void *cd = mod().open();
    EXPECT_EQ(hex(call(mod(), cd, raw("A")).out), hex(ucs2("A")));
    char buf[8];
    char *op = buf;
    std::size_t ol = sizeof buf;
    EXPECT_EQ(mod().iconv(cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(ol, sizeof buf);
    EXPECT_EQ(hex(call(mod(), cd, raw("B")).out), hex(ucs2("B")));
    mod().close(cd);
}

TEST(CallerMistakes, NullDescriptor)
{
    // Cleared first so that the EBADF seen below can only come from this call.
    errno = 0;
    mod().close(nullptr);
    EXPECT_EQ(errno, EBADF);

    const char *ip = "A";
    std::size_t il = 1;
    char out[4];
    char *op = out;
    std::size_t ol = sizeof out;
    errno = 0;
    EXPECT_EQ(mod().iconv(nullptr, &ip, &il, &op, &ol), FAIL);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(il, 1u);
}

TEST(CallerMistakes, NullArgumentsOfAConversionCallTouchNothing)
{
    void *cd = mod().open();
    const char *in = "AB";
    char out[8];
    struct row {
        const char *why;
        bool null_inleft, null_outbuf, null_outptr, null_outleft;
    } rows[] = {
        {"null input count", true, false, false, false},
        {"null output buffer", false, true, false, false},
        {"null output pointer", false, false, true, false},
        {"null output count", false, false, false, true},
    };
    for (const row &r : rows) {
        const char *ip = in;
        std::size_t il = 2;
        char *op = r.null_outptr ? nullptr : out;
        std::size_t ol = sizeof out;
        errno = 0;
        const std::size_t ret = mod().iconv(cd, &ip, r.null_inleft ? nullptr : &il, r.null_outbuf ? nullptr : &op,
                                            r.null_outleft ? nullptr : &ol);
        EXPECT_EQ(ret, FAIL) << r.why;
        EXPECT_EQ(errno, EINVAL) << r.why;
        EXPECT_EQ(ip, in) << r.why;
        EXPECT_EQ(il, 2u) << r.why;
        EXPECT_EQ(ol, sizeof out) << r.why;
    }
    // The descriptor still works.
    EXPECT_EQ(hex(call(mod(), cd, raw("AB")).out), hex(ucs2("AB")));
    mod().close(cd);
}

TEST(CallerMistakes, EngineOpenRefusesABrokenState)
{
    ASSERT_NE(mod().generic_open, nullptr);
    errno = 0;
    EXPECT_EQ(mod().generic_open(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);

    // Zeroed, so a field that is non-null after the call was set by generic_open.
    generic_state st{};
    st.from_enc = mod().big5;
    st.to_enc = mod().ucs2;
    // Both sides wide is refused, and the refusal must leave no target state attached.
    st.from_wchar = 1;
    st.to_wchar = 1;
    EXPECT_EQ(mod().generic_open(&st), 0);
    EXPECT_EQ(st.to_enc_udata, nullptr);
    st.to_wchar = 0;
    // A wide target needs output_wchar, which UCS-2 lacks.
    st.from_wchar = 0;
    st.to_wchar = 1;
    EXPECT_EQ(mod().generic_open(&st), 0);
}

// ---- The engine's hooks -------------------------------------------------------

// Maps ASCII letters to themselves, refuses digits as having no counterpart
// and everything else as having no Unicode value.
int letters_only(uint32_t *dst, uint32_t inc)
{
    // The return value carries the verdict: positive is the number of bytes stored in dst, 0 is
    // non-identical and negative is illegal input. The last two leave dst unwritten.
    if ((inc >= 'a' && inc <= 'z') || (inc >= 'A' && inc <= 'Z')) {
        *dst = inc;
        // One uint32_t was written, hence 4.
        return 4;
    }
    if (inc >= '0' && inc <= '9')
        return 0;
    return -1;
}

TEST(Hooks, DirectConversionReplacesThePivot)
{
    void *cd = mod().open_attr(CV_SUBST_INVALID, nullptr);
    state(cd)->direct_conv = letters_only;
    // "a" direct; "1" non-identical (count 1, "?"); "-" has no value: "?" by
    // the illegal-input policy, no count.
    call_result r = call(mod(), cd, raw("a1-"));
    EXPECT_EQ(hex(r.out), hex(ucs2("a??")));
    EXPECT_EQ(r.ret, 1u);
    state(cd)->flags = 0;
    r = call(mod(), cd, raw("b-"));
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.consumed, 1u);
    mod().close(cd);
}

TEST(Hooks, WideCharacterSourceAndTarget)
{
    // Big5 wide units (dense values) in, UCS-2 out.
    generic_state in{};
    in.from_enc = mod().big5;
    in.to_enc = mod().ucs2;
    in.from_wchar = 1;
    ASSERT_EQ(mod().generic_open(&in), 1);
    const uint32_t units[] = {0x41, 0x14A0};
    const char *ip = reinterpret_cast<const char *>(units);
    // Counts are in bytes even for wide units: two units make 8.
    std::size_t il = sizeof units;
    char out[8];
    char *op = out;
    std::size_t ol = sizeof out;
    EXPECT_EQ(mod().generic_iconv(&in, &ip, &il, &op, &ol), 0u);
    // The call moved op past its last byte, so out to op is exactly what was written.
    EXPECT_EQ(hex(bytes(out, op)), hex(ucs2({0x41, 0x3000})));
    // The state is a local object, so it ends with generic_close, not with the close used for
    // handles from open.
    mod().generic_close(&in);

    // UCS-2 in, Big5 wide units out.
    generic_state outst{};
    outst.from_enc = mod().ucs2;
    outst.to_enc = mod().big5;
    outst.to_wchar = 1;
    ASSERT_EQ(mod().generic_open(&outst), 1);
    const bytes src = ucs2({0x41});
    ip = reinterpret_cast<const char *>(src.data());
    il = src.size();
    uint32_t wide[2] = {0, 0};
    op = reinterpret_cast<char *>(wide);
    ol = sizeof wide;
    EXPECT_EQ(mod().generic_iconv(&outst, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(wide[0], 0x41u);
    // The room was 8 bytes and one 4-byte unit was written, which leaves 4.
    EXPECT_EQ(ol, 4u);
    mod().generic_close(&outst);
    // UCS-2 is the source this time, so this checks that closing leaves no stale pointer on the
    // source side.
    EXPECT_EQ(outst.from_enc_udata, nullptr);
}

} // namespace
