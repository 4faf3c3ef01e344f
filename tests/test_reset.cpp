// Reset and flush: a conversion call without input returns the descriptor
// to its initial state and, given an output buffer, first writes what it
// still holds.

#include "module.h"

using namespace icvtest;

namespace {

// Low twelve bits of the UCS-2 writer's private word: 0 undecided, 0x101
// once output has settled the byte order.
uint32_t ucs2_writer_state(void *cd)
{
    return *static_cast<const uint32_t *>(static_cast<generic_state *>(cd)->to_enc_udata) & 0xFFF;
}

TEST(Reset, WithoutOutputBufferOnAFreshDescriptor)
{
    void *cd = mod().open();
    // inbuf null, and inbuf pointing at a null pointer; outbuf null, and
    // outbuf pointing at a null pointer.
    for (bool null_inbuf : {true, false}) {
        for (bool null_outbuf : {true, false}) {
            const char *in = nullptr;
            std::size_t il = 5;
            char *out = nullptr;
            std::size_t ol = 5;
            errno = 0;
            const std::size_t ret =
                mod().iconv(cd, null_inbuf ? nullptr : &in, &il, null_outbuf ? nullptr : &out, &ol);
            EXPECT_EQ(ret, 0u);
            EXPECT_EQ(errno, 0);
            EXPECT_EQ(ol, 5u);
        }
    }
    mod().close(cd);
}

TEST(Reset, OutputBufferWithoutCountIsEinval)
{
    void *cd = mod().open_attr(CV_UNHEX_ILLEGAL, nullptr);
    const bytes held = raw("IL-");
    call(mod(), cd, {&held});
    char buf[16];
    char *out = buf;
    errno = 0;
    EXPECT_EQ(mod().iconv(cd, nullptr, nullptr, &out, nullptr), FAIL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out, buf);
    // Nothing was flushed: the held values are still there for a proper reset.
    EXPECT_EQ(static_cast<generic_state *>(cd)->hex_buf_len, 3);
    EXPECT_EQ(hex(reset(mod(), cd, 6).out), hex(ucs2("IL-")));
    mod().close(cd);
}

TEST(Reset, NullDescriptorIsEbadf)
{
    for (bool engine : {false, true}) {
        char buf[4];
        char *out = buf;
        std::size_t ol = sizeof buf;
        errno = 0;
        const std::size_t ret = engine ? mod().generic_iconv(nullptr, nullptr, nullptr, &out, &ol)
                                       : mod().iconv(nullptr, nullptr, nullptr, &out, &ol);
        EXPECT_EQ(ret, FAIL);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(Reset, SuccessLeavesErrnoCountAndSettingsAlone)
{
    void *cd = mod().open_attr(CV_UNHEX_ILLEGAL | CV_HEX_NON_IDENTICAL, nullptr);
    generic_state *st = static_cast<generic_state *>(cd);
    const bytes in = raw("IL--41") + bytes{0x87, 0x45};
    ASSERT_EQ(call(mod(), cd, {&in}).ret, 2u);
    for (std::size_t room : {FAIL, std::size_t{16}}) {
        errno = EDOM;
        const char *no_input = nullptr;
        char buf[16];
        char *out = buf;
        std::size_t ol = sizeof buf;
        EXPECT_EQ(mod().iconv(cd, &no_input, nullptr, room == FAIL ? nullptr : &out, &ol), 0u);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(st->num_non_identical, 2u);
        EXPECT_EQ(st->flags, static_cast<uint32_t>(CV_UNHEX_ILLEGAL | CV_HEX_NON_IDENTICAL));
        EXPECT_EQ(st->hex_restored, 1);
        EXPECT_EQ(st->comp_mode, 1);
        EXPECT_EQ(st->comp_len, 4u);
    }
    mod().close(cd);
}

TEST(Reset, ClearsTheStatusAndReinitialisesTheWriter)
{
    for (std::size_t room : {FAIL, std::size_t{8}}) {
        void *cd = mod().open();
        generic_state *st = static_cast<generic_state *>(cd);
        EXPECT_EQ(ucs2_writer_state(cd), 0u);
        const bytes in = {0x41, 0x80};
        call_result r = call(mod(), cd, {&in});
        ASSERT_EQ(r.err, EILSEQ);
        EXPECT_EQ(st->_errno, EILSEQ);
        EXPECT_EQ(ucs2_writer_state(cd), 0x101u);
        void *const udata = st->to_enc_udata;
        EXPECT_EQ(reset(mod(), cd, room).ret, 0u);
        EXPECT_EQ(st->_errno, 0);
        EXPECT_EQ(st->to_enc_udata, udata); // kept, not reallocated
        EXPECT_EQ(ucs2_writer_state(cd), 0u);
        // Output after the reset starts with the character itself.
        const bytes a = raw("A");
        EXPECT_EQ(hex(call(mod(), cd, {&a}).out), hex(ucs2("A")));
        mod().close(cd);
    }
}

// The status a flush looks at is its own: neither an E2BIG left by the
// conversion call before nor one left by a failed flush makes a successful
// write look failed (which would write the held values twice).
TEST(Reset, FlushStatusIsItsOwn)
{
    struct row {
        const char *why;
        std::size_t failing_room; // 0: the call before the flush fails instead
    } rows[] = {{"retry after a flush without room", 4}, {"flush after a call that failed with E2BIG", 0}};
    for (const row &r : rows) {
        void *cd = mod().open_attr(CV_UNHEX_ILLEGAL, nullptr);
        const bytes held = raw("IL-");
        call(mod(), cd, {&held});
        if (r.failing_room > 0) {
            call_result f = reset(mod(), cd, r.failing_room);
            EXPECT_EQ(f.ret, FAIL) << r.why;
            EXPECT_EQ(f.err, E2BIG) << r.why;
            EXPECT_TRUE(f.out.empty()) << r.why;
        } else {
            const bytes more = raw("A"); // one byte of room: not even the held "I" fits
            EXPECT_EQ(call(mod(), cd, {&more, 1}).err, E2BIG) << r.why;
        }
        EXPECT_EQ(static_cast<generic_state *>(cd)->_errno, E2BIG) << r.why;
        call_result ok = reset(mod(), cd, 6);
        EXPECT_EQ(ok.ret, 0u) << r.why;
        EXPECT_EQ(hex(ok.out), hex(ucs2("IL-"))) << r.why;
        EXPECT_EQ(static_cast<generic_state *>(cd)->hex_buf_len, 0) << r.why;
        EXPECT_TRUE(reset(mod(), cd, 6).out.empty()) << r.why;
        mod().close(cd);
    }
}

// Both carry buffers held at once (set by the test): the escape candidate
// is written first; when the composition then does not fit, what was
// written stays written and the composition stays held.
TEST(Reset, FlushWritesHexThenCompositionAndKeepsWhatDidNotFit)
{
    static const encoding_desc target = *mod().ucs2; // a descriptor of its own
    bound_state b(mod(), mod().ucs2, &target, mod().comp_tab, 4, 0);
    ASSERT_EQ(b.opened, 1);
    b.st->hex_buf[0] = 'I';
    b.st->hex_buf[1] = 'L';
    b.st->hex_buf_len = 2;
    b.st->comp_buf[0] = 0x00CA;
    b.st->comp_buf_len = 1;
    call_result r = b.flush(5);
    EXPECT_EQ(r.ret, FAIL);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(hex(r.out), hex(ucs2("IL")));
    EXPECT_EQ(b.st->hex_buf_len, 0);
    EXPECT_EQ(b.st->comp_buf_len, 1u);
    r = b.flush(2);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(hex(r.out), hex(ucs2({0x00CA})));
    EXPECT_EQ(b.st->comp_buf_len, 0u);
}

} // namespace
