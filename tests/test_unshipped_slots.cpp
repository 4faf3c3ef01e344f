// The descriptor slots and state fields that no shipped descriptor or
// binding sets, driven through test descriptors on the module's engine:
// the private-data save_udata / restore_udata pair on both sides, the
// target's output_reset, the direct converter in place of the pivot, and
// the raw bytes a hex replacement shows instead of the consumed input.  A descriptor of
// another encoding may set any of them; these tests keep them working.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "module.h"

namespace {

using namespace icvtest;

// Private data of the test descriptors: how many characters the side has
// seen, and the count saved before the character in hand.
struct counter {
    int seen;
    int saved;
};

counter *counter_of(void *udata) { return static_cast<counter *>(udata); }

int init_counter(void **udata)
{
    if (*udata == nullptr) {
        *udata = std::calloc(1, sizeof(counter));
        if (*udata == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    *counter_of(*udata) = {0, 0};
    return 1;
}

void save_counter(void *udata) { counter_of(udata)->saved = counter_of(udata)->seen; }
void restore_counter(void *udata) { counter_of(udata)->seen = counter_of(udata)->saved; }

// Big5's reader that counts every read, the failed ones too: only a
// restore takes a failed read back.
int read_counting(generic_state *st, const unsigned char *in, std::size_t left, uint32_t *inc)
{
    ++counter_of(st->from_enc_udata)->seen;
    return mod().big5->read_char(st, in, left, inc);
}

// UCS-2BE written by hand, counting every value written.
int output_counting(generic_state *st, uint32_t inc, unsigned char *out, std::size_t room)
{
    if (room < 2) {
        st->_errno = E2BIG;
        return 0;
    }
    out[0] = static_cast<unsigned char>(inc >> 8);
    out[1] = static_cast<unsigned char>(inc);
    ++counter_of(st->to_enc_udata)->seen;
    return 2;
}

// Two bytes, FF FF, that end the output on a flush.
int output_end_mark(generic_state *st, unsigned char *out, std::size_t room)
{
    if (room < 2) {
        st->_errno = E2BIG;
        return 0;
    }
    out[0] = out[1] = 0xFF;
    return 2;
}

// A shipped descriptor whose udata is the counter, saved and restored.
encoding_desc with_counter(encoding_desc e)
{
    e.init_udata = init_counter;
    e.save_udata = save_counter;
    e.restore_udata = restore_counter;
    return e;
}

const encoding_desc *counting_source()
{
    static const encoding_desc d = [] {
        encoding_desc e = with_counter(*mod().big5);
        e.read_char = read_counting;
        return e;
    }();
    return &d;
}

const encoding_desc *counting_target()
{
    static const encoding_desc d = [] {
        encoding_desc e = with_counter(*mod().ucs2);
        e.output_char = output_counting;
        e.output_reset = output_end_mark;
        return e;
    }();
    return &d;
}

int seen(void *udata) { return counter_of(udata)->seen; }

// The source's data is saved before each character and put back when the
// call ends in an error, so it stands where the caller's input pointer
// stands; the target's is saved around each character's output and put
// back when that output does not fit whole.
TEST(UnshippedSlots, PrivateDataIsSavedAndRestoredOnBothSides)
{
    struct row {
        const char *why;
        bytes in;
        std::size_t room;
        int source_seen; // characters the source's data stands after
        int target_seen; // values the target's data stands after
        std::string out;
    };
    const row rows[] = {
        {"whole input converted", {'a', 'b'}, 64, 2, 2, "00 61 00 62"},
        {"incomplete last character taken back", {'a', 'b', 0xA4}, 64, 2, 2, "00 61 00 62"},
        {"illegal input taken back", {'a', 0x80, 'b'}, 64, 1, 1, "00 61"},
        // 88 62 is one character written as two values (00CA 0304): room
        // for the first only, and both the output and the target's count
        // roll back.
        {"composed character without room", {'a', 0x88, 0x62}, 5, 1, 1, "00 61"},
        {"composed character with room", {'a', 0x88, 0x62}, 6, 2, 3, "00 61 00 CA 03 04"},
    };
    for (const row &r : rows) {
        bound_state b(mod(), counting_source(), counting_target(), mod().comp_tab, 4, 1);
        ASSERT_EQ(b.opened, 1) << r.why;
        const call_result res = b.convert(r.in, r.room);
        EXPECT_EQ(hex(res.out), r.out) << r.why;
        EXPECT_EQ(seen(b.st->from_enc_udata), r.source_seen) << r.why;
        EXPECT_EQ(seen(b.st->to_enc_udata), r.target_seen) << r.why;
    }
}

// A flush writes the target's reset bytes after what the state holds, all
// or nothing; a reset without an output buffer writes nothing and
// re-initialises both sides' data.
TEST(UnshippedSlots, FlushWritesTheTargetsResetBytes)
{
    bound_state b(mod(), counting_source(), counting_target(), mod().comp_tab, 4, 1);
    ASSERT_EQ(b.opened, 1);
    ASSERT_EQ(hex(b.convert({'a'}).out), "00 61");
    call_result r = b.flush(1);
    EXPECT_EQ(r.ret, FAIL);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_TRUE(r.out.empty());
    r = b.flush(2);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(hex(r.out), "FF FF");
    EXPECT_EQ(seen(b.st->from_enc_udata), 0);
    EXPECT_EQ(seen(b.st->to_enc_udata), 0);

    // Held values first, then the reset bytes.
    b.st->hex_buf[0] = 'I';
    b.st->hex_buf_len = 1;
    r = b.flush(4);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(hex(r.out), "00 49 FF FF");

    const char *null_in = nullptr;
    std::size_t left = 0;
    EXPECT_EQ(b.iconv(&null_in, &left, nullptr, nullptr), 0u);
}

// A direct converter takes the place of the pivot: its inc is written as
// it gives it; 0 means no exact counterpart (the non-identical policy
// replaces the character, counted), -1 no Unicode value at all (illegal
// input).
int direct_upper(uint32_t *dst, uint32_t inc)
{
    if (inc == 'x')
        return 0;
    if (inc == 'y')
        return -1;
    *dst = inc >= 'a' && inc <= 'z' ? inc - 'a' + 'A' : inc;
    return 1;
}

TEST(UnshippedSlots, DirectConverterReplacesThePivot)
{
    struct row {
        const char *why;
        uint32_t flags;
        bytes in;
        std::size_t ret;
        int err;
        std::string out;
    };
    const row rows[] = {
        {"its incs are written", 0, {'a', 'b'}, 0, 0, "00 41 00 42"},
        {"0: non-identical, replaced and counted", 0, {'a', 'x', 'b'}, 1, 0, "00 41 00 3F 00 42"},
        {"0 under the hex policy: the source bytes", CV_HEX_NON_IDENTICAL, {'x'}, 1, 0,
         "00 4E 00 49 00 2D 00 2D 00 37 00 38"},
        {"-1: no Unicode value, illegal input", 0, {'a', 'y', 'b'}, FAIL, EILSEQ, "00 41"},
        {"-1 under the drop policy", CV_DROP_ILLEGAL, {'a', 'y', 'b'}, 0, 0, "00 41 00 42"},
    };
    for (const row &r : rows) {
        bound_state b(mod(), mod().big5, mod().ucs2, mod().comp_tab, 4, 1);
        ASSERT_EQ(b.opened, 1) << r.why;
        b.st->direct_conv = direct_upper;
        b.st->flags = r.flags;
        const call_result res = b.convert(r.in);
        EXPECT_EQ(res.ret, r.ret) << r.why;
        EXPECT_EQ(res.err, r.err) << r.why;
        EXPECT_EQ(hex(res.out), r.out) << r.why;
    }
}

// Raw bytes in the state stand for the consumed input in a hex
// replacement, of illegal input and of a non-identical character alike,
// and are cleared after the character that used them.
TEST(UnshippedSlots, RawBytesStandForTheConsumedInputInHexEscapes)
{
    // A Big5 code whose value lies beyond U+FFFF: non-identical in UCS-2.
    uint32_t beyond = 0;
    for (int i = 0; i < BIG5HK2008_UNICODE_ROWS && beyond == 0; ++i)
        if (mod().unicode_tab[i].value > 0xFFFF)
            beyond = mod().unicode_tab[i].key;
    ASSERT_NE(beyond, 0u);
    const std::string escaped_ab = "00 2D 00 2D 00 41 00 42"; // "--AB"
    struct row {
        const char *why;
        uint32_t flags;
        bytes in;
        std::string out;
    };
    const row rows[] = {
        {"illegal input", CV_HEX_ILLEGAL, {0x80, 'z'}, "00 49 00 4C " + escaped_ab + " 00 7A"},
        {"non-identical character", CV_HEX_NON_IDENTICAL,
         {static_cast<unsigned char>(beyond >> 8), static_cast<unsigned char>(beyond), 'z'},
         "00 4E 00 49 " + escaped_ab + " 00 7A"},
    };
    for (const row &r : rows) {
        bound_state b(mod(), mod().big5, mod().ucs2, mod().comp_tab, 4, 1);
        ASSERT_EQ(b.opened, 1) << r.why;
        b.st->flags = r.flags;
        b.st->raw_bytes[0] = 0xAB;
        b.st->raw_len = 1;
        const call_result res = b.convert(r.in);
        EXPECT_EQ(hex(res.out), r.out) << r.why;
        EXPECT_EQ(b.st->raw_len, 0u) << r.why;
    }
}

} // namespace
