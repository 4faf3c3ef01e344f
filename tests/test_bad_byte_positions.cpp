// An illegal byte (0x80 or 0xFF, which begin no character) put at every
// position of valid texts.  Under the stop policy the conversion stops
// exactly at the illegal sequence, and a caller that steps over it goes on
// as if the text had started after it.  Under every other policy the whole
// text converts as the part before the illegal sequence, its replacement,
// and the part after it, each converted alone.
//
// Between characters the illegal sequence is the byte alone; between a lead
// byte and its trail byte it is the lead byte with the injected byte (a lead
// byte followed by a byte that begins nothing is one illegal sequence of two
// bytes), and the orphaned trail byte is read as what it is on its own.

#include "module.h"

using namespace icvtest;

namespace {

struct policy {
    const char *name;
    int flags;
};

const policy RESUMING[] = {
    {"drop", CV_DROP_ILLEGAL},
    {"subst", CV_SUBST_INVALID},
    {"hex", CV_HEX_ILLEGAL},
    {"hex both", CV_HEX_ILLEGAL | CV_HEX_NON_IDENTICAL},
    {"subst, drop non-identical", CV_SUBST_INVALID | CV_DROP_NON_IDENTICAL},
    {"drop, translit", CV_DROP_ILLEGAL | CV_TRANSLIT},
};

bool is_lead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// Byte offsets at which a character starts.
std::vector<std::size_t> character_starts(const bytes &text)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); i += is_lead(text[i]) ? 2 : 1)
        starts.push_back(i);
    return starts;
}

bytes replacement(int flags, const bytes &illegal)
{
    if (flags & CV_DROP_ILLEGAL)
        return {};
    if (flags & CV_SUBST_INVALID)
        return ucs2("?");
    bytes r;
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char b : illegal)
        r = r + ucs2(std::string("IL--") + digits[b >> 4] + digits[b & 15]);
    return r;
}

// A valid text: ASCII, common and HKSCS ideographs, a composed character,
// characters beyond U+FFFF and a U+FFFD code, and a sample of the table.
bytes sample_text()
{
    bytes t = raw("Hi, ") + bytes{0xA4, 0x40, 0xA1, 0x40, 0x88, 0x62, 0x87, 0x45, 0xF9, 0xF9, 0xA1, 0xC3} +
              raw("<a>") + bytes{0x88, 0x66, 0x8B, 0xC3, 0x88, 0xA5};
    for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; i += 1499) {
        const uint32_t code = mod().unicode_tab[i].key;
        t.push_back(static_cast<unsigned char>(code >> 8));
        t.push_back(static_cast<unsigned char>(code));
        t.push_back(static_cast<unsigned char>('0' + i % 10));
    }
    return t;
}

struct injection {
    bytes text;          // the text with the byte put in
    std::size_t start;   // where the illegal sequence starts
    bytes illegal;       // the illegal sequence
    bytes before, after; // the valid text around it
};

// Every way of putting `bad` into `text`: before each character, between
// the bytes of each two-byte character, and at the end.
std::vector<injection> injections(const bytes &text, unsigned char bad)
{
    std::vector<injection> all;
    auto split = [&](std::size_t at, bool inside) {
        injection in;
        in.text = bytes(text.begin(), text.begin() + at) + bytes{bad} + bytes(text.begin() + at, text.end());
        in.start = inside ? at - 1 : at;
        in.illegal = inside ? bytes{text[at - 1], bad} : bytes{bad};
        in.before = bytes(text.begin(), text.begin() + in.start);
        in.after = bytes(text.begin() + at, text.end());
        all.push_back(in);
    };
    for (std::size_t s : character_starts(text)) {
        split(s, false);
        if (is_lead(text[s]))
            split(s + 1, true);
    }
    split(text.size(), false);
    return all;
}

class BadByteEverywhere : public ::testing::TestWithParam<unsigned char> {
protected:
    void SetUp() override { ASSERT_NE(mod().handle, nullptr) << dlerror(); }
};

TEST_P(BadByteEverywhere, StopPolicyStopsExactlyThereAndStepsOverIt)
{
    const bytes text = sample_text();
    for (const injection &in : injections(text, GetParam())) {
        SCOPED_TRACE("illegal sequence " + hex(in.illegal) + " at " + std::to_string(in.start));
        void *cd = mod().open_attr(0, nullptr);
        ASSERT_NE(cd, ICV_FAILED);
        const call_result r = call(mod(), cd, in.text, 1 << 14);
        EXPECT_EQ(r.ret, FAIL);
        EXPECT_EQ(r.err, EILSEQ);
        EXPECT_EQ(r.consumed, in.start);
        const call_result before = convert(in.before);
        EXPECT_EQ(hex(r.out), hex(before.out));

        // Step over the illegal sequence and go on with the same descriptor.
        const bytes rest(in.text.begin() + static_cast<std::ptrdiff_t>(in.start + in.illegal.size()),
                         in.text.end());
        const call_result resumed = call(mod(), cd, rest, 1 << 14);
        const call_result fresh = convert(in.after);
        EXPECT_EQ(hex(resumed.out), hex(fresh.out));
        EXPECT_EQ(resumed.ret, fresh.ret);
        EXPECT_EQ(resumed.err, fresh.err);
        EXPECT_EQ(resumed.consumed, fresh.consumed); // an orphaned trail byte may stop it again
        mod().close(cd);
    }
}

TEST_P(BadByteEverywhere, OtherPoliciesResumeRightAfterTheIllegalSequence)
{
    const bytes text = sample_text();
    for (const policy &p : RESUMING) {
        for (const injection &in : injections(text, GetParam())) {
            SCOPED_TRACE(std::string(p.name) + ": illegal sequence " + hex(in.illegal) + " at " +
                         std::to_string(in.start));
            const call_result whole = convert(in.text, p.flags, 1 << 14);
            const call_result before = convert(in.before, p.flags, 1 << 14);
            const call_result after = convert(in.after, p.flags, 1 << 14);
            ASSERT_NE(before.ret, FAIL);
            ASSERT_NE(after.ret, FAIL);
            EXPECT_EQ(whole.err, 0);
            EXPECT_EQ(whole.consumed, in.text.size());
            EXPECT_EQ(whole.ret, before.ret + after.ret) << "an illegal sequence is not non-identical";
            EXPECT_EQ(hex(whole.out), hex(before.out + replacement(p.flags, in.illegal) + after.out));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(IllegalBytes, BadByteEverywhere, ::testing::Values(0x80, 0xFF),
                         [](const ::testing::TestParamInfo<unsigned char> &info) {
                             return "byte_" + hex(bytes{info.param});
                         });

} // namespace
