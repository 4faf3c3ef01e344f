// The modules BIG5-HKSCS2008%UTF-8, %UTF-16BE and %UTF-16LE through their
// exports, and every pair that reads Big5 for the whole table: every code
// against the table, characters beyond U+FFFF
// (which these targets hold, so no policy for non-identical characters
// touches them), output that is never split, byte-order marks, and the
// whole-string call.  Expected bytes come from the C library's encoder.

#include <algorithm>
#include <cstdio>
#include <map>

#include "sweep.h"

using namespace icvtest;

namespace {

class UnicodeTarget : public ::testing::TestWithParam<const char *> {
protected:
    const char *target() const { return GetParam(); }
    const module &m() const { return pair_module(target()); }
    bytes enc(std::initializer_list<uint32_t> code_points) const { return encode_code_points(code_points, target()); }
};

// A fresh descriptor: composition expanded on output through the Big5
// encoding's table, no private data, and its pair's bulk converter if the
// list gives it one (never the UCS-2BE pair's).
TEST_P(UnicodeTarget, FreshDescriptorIsBound)
{
    void *cd = m().open();
    ASSERT_NE(cd, ICV_FAILED);
    const generic_state *st = static_cast<const generic_state *>(cd);
    EXPECT_EQ(st->flags, 0u);
    EXPECT_EQ(st->comp_mode, 1);
    ASSERT_EQ(st->comp_len, 4u);
    ASSERT_NE(st->comp_table, nullptr);
    for (unsigned i = 0; i < st->comp_len; ++i) {
        EXPECT_EQ(st->comp_table[i].pinc, mod().comp_tab[i].pinc) << i;
        EXPECT_EQ(st->comp_table[i].seq_len, mod().comp_tab[i].seq_len) << i;
        for (unsigned k = 0; k < GENERIC_COMP_BUF_SIZE; ++k)
            EXPECT_EQ(st->comp_table[i].seq[k], mod().comp_tab[i].seq[k]) << i;
    }
    EXPECT_EQ(st->fast_convert != nullptr, big5_pair(target()).bulk) << "a bulk converter where the pair list names one";
    EXPECT_EQ(st->from_enc_udata, nullptr);
    EXPECT_EQ(st->to_enc_udata, nullptr);
    EXPECT_NE(st->from_enc, st->to_enc);
    const generic_bulk_fn bulk = st->fast_convert;
    m().close(cd);

    void *ucs2_cd = mod().open();
    EXPECT_NE(static_cast<const generic_state *>(ucs2_cd)->fast_convert, nullptr);
    EXPECT_NE(static_cast<const generic_state *>(ucs2_cd)->fast_convert, bulk);
    mod().close(ucs2_cd);
}

// Every well-formed two-byte code, one call each, through every pair that
// reads Big5 (the one whole-table walk of decoding): a row converts to its
// value (the base letter and the mark for the four composed codes; "?",
// counted as two non-identical bytes, where a UCS-2 target has no form);
// a code without a row is illegal input.
class WholeTable : public ::testing::TestWithParam<const char *> {};

TEST_P(WholeTable, EveryCodeOneCallEach)
{
    const icvkit::pair_desc &p = big5_pair(GetParam());
    const module &m = icvkit::load(p);
    ASSERT_NE(m.handle, nullptr) << dlerror();
    std::map<uint32_t, uint32_t> rows;
    for (int i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i)
        rows[mod().unicode_tab[i].key] = mod().unicode_tab[i].value;
    const std::map<uint32_t, std::pair<uint32_t, uint32_t>> composed = {
        {0x8862, {0xCA, 0x304}}, {0x8864, {0xCA, 0x30C}}, {0x88A3, {0xEA, 0x304}}, {0x88A5, {0xEA, 0x30C}}};
    auto without_form = [&p](uint32_t value) { return p.ucs2_target && value > 0xFFFF; };

    // The expected form of every row, from one call of the C library.
    bytes utf32;
    std::vector<uint32_t> codes;
    for (const auto &[code, value] : rows) {
        const auto c = composed.find(code);
        std::vector<uint32_t> written = {without_form(value) ? uint32_t{'?'} : value};
        if (c != composed.end())
            written = {c->second.first, c->second.second};
        written.push_back(0); // a NUL after each row separates the rows
        for (uint32_t v : written)
            for (int shift = 24; shift >= 0; shift -= 8)
                utf32.push_back(static_cast<unsigned char>(v >> shift));
        codes.push_back(code);
    }
    const bytes all = recode(utf32, "UTF-32BE", p.peer_to);
    const bytes nul = encode_code_points({0}, p.peer_to);

    void *cd = m.open();
    ASSERT_NE(cd, ICV_FAILED);
    std::size_t at = 0, row = 0, mapped = 0, illegal = 0;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail > 0x7E && trail < 0xA1)
                continue;
            const uint32_t code = lead << 8 | trail;
            const bytes in = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail), 0};
            call_result r = call(m, cd, {&in, 64, false});
            const auto found = rows.find(code);
            if (found == rows.end()) {
                ++illegal;
                EXPECT_EQ(r.err, EILSEQ) << std::hex << code;
                EXPECT_EQ(r.consumed, 0u) << std::hex << code;
                continue;
            }
            ++mapped;
            ASSERT_EQ(codes[row++], code);
            // This row's bytes and the separating NUL, as the C library wrote them.
            ASSERT_LE(r.out.size(), all.size() - at) << std::hex << code;
            const bytes expected(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + r.out.size()));
            EXPECT_EQ(hex(r.out), hex(expected)) << std::hex << code;
            EXPECT_EQ(hex(bytes(r.out.end() - static_cast<long>(nul.size()), r.out.end())), hex(nul)) << std::hex << code;
            EXPECT_EQ(r.ret, without_form(found->second) ? 2u : 0u) << std::hex << code;
            EXPECT_EQ(r.consumed, 3u) << std::hex << code;
            at += r.out.size();
        }
    }
    m.close(cd);
    EXPECT_EQ(at, all.size());
    EXPECT_EQ(mapped, 18470u);
    EXPECT_EQ(illegal, 19782u - 18470u);
}

INSTANTIATE_TEST_SUITE_P(Targets, WholeTable, ::testing::ValuesIn(big5_targets(true)),
                         encoding_param_name);

// Characters beyond U+FFFF are written as they are under every policy for
// non-identical characters, and never counted, however the input is fed.
TEST_P(UnicodeTarget, BeyondBmpIsNotNonIdentical)
{
    const int policies[] = {0, CV_HEX_NON_IDENTICAL, CV_DROP_NON_IDENTICAL, CV_TRANSLIT,
                            CV_HEX_NON_IDENTICAL | CV_DROP_NON_IDENTICAL | CV_TRANSLIT};
    struct row {
        bytes in;
        std::initializer_list<uint32_t> out;
    };
    const row rows[] = {
        {{0x87, 0x45}, {0x27267}},                     // first value beyond U+FFFF
        {{0x87, 0xDC}, {0x2ADFF}},                     // the one in Extension C
        {{0x8B, 0xC3}, {0x2F878}},                     // a compatibility ideograph beyond U+FFFF
        {{0x41, 0x87, 0x45, 0x8B, 0xC3, 0x42}, {0x41, 0x27267, 0x2F878, 0x42}},
    };
    for (int flags : policies) {
        for (const row &r : rows) {
            SCOPED_TRACE(hex(r.in) + " flags " + std::to_string(flags));
            sweep_case(big5_pair(target()), r.in, flags, {enc(r.out), 0, 0, r.in.size()});
        }
    }
}

// A character whose output is several units (a four-byte UTF-8 sequence,
// a surrogate pair, a composed character, a hex escape) is written whole or
// not at all, and the next call with room resumes at it.
TEST_P(UnicodeTarget, MultiUnitOutputIsNeverSplit)
{
    struct row {
        bytes in;
        int flags;
        bytes out;
    };
    const row rows[] = {
        {{0x87, 0x45}, 0, enc({0x27267})},
        {{0x88, 0x62}, 0, enc({0xCA, 0x304})},
        {{0xA1, 0x40}, 0, enc({0x3000})},
        {{0x80}, CV_HEX_ILLEGAL, enc({'I', 'L', '-', '-', '8', '0'})},
    };
    for (const row &r : rows) {
        for (std::size_t room = 1; room < r.out.size(); ++room) {
            void *cd = m().open_attr(r.flags, nullptr);
            call_result first = call(m(), cd, {&r.in, room, false});
            EXPECT_EQ(first.err, E2BIG) << hex(r.in) << " room " << room;
            EXPECT_TRUE(first.out.empty()) << hex(r.in) << " room " << room;
            EXPECT_EQ(first.consumed, 0u) << hex(r.in) << " room " << room;
            call_result second = call(m(), cd, {&r.in, r.out.size(), false});
            EXPECT_EQ(hex(second.out), hex(r.out)) << hex(r.in) << " room " << room;
            EXPECT_EQ(second.err, 0);
            m().close(cd);
        }
    }
}

// No byte-order mark, neither at the start nor after a reset.
TEST_P(UnicodeTarget, NoByteOrderMarkIsWritten)
{
    const bytes in = {0x41, 0xA1, 0x40};
    const bytes expected = enc({0x41, 0x3000});
    void *cd = m().open();
    EXPECT_EQ(hex(call(m(), cd, {&in, 64, false}).out), hex(expected));
    call_result flush = reset(m(), cd, 64);
    EXPECT_EQ(flush.ret, 0u);
    EXPECT_TRUE(flush.out.empty());
    EXPECT_EQ(hex(call(m(), cd, {&in, 64, false}).out), hex(expected));
    m().close(cd);
}

// The whole-string call: NUL ends the string unless skipped, an
// incomplete last character is replaced under CV_SUBST_INVALID.
TEST_P(UnicodeTarget, WholeStringCall)
{
    struct row {
        bytes in;
        int flags;
        bytes out;
        std::size_t ret;
        int err;
        std::size_t left;
    };
    const row rows[] = {
        {raw("ab") + bytes{0} + raw("cd"), 0, enc({'a', 'b'}), 0, 0, 3},
        {raw("ab") + bytes{0} + raw("cd"), CV_SKIP_NUL, enc({'a', 'b', 'c', 'd'}), 0, 0, 0},
        {{0x87, 0x45, 0x81}, 0, enc({0x27267}), FAIL, EINVAL, 1},
        {{0x87, 0x45, 0x81}, CV_SUBST_INVALID, enc({0x27267, '?'}), 0, 0, 0},
    };
    for (const row &r : rows) {
        char out[64];
        std::size_t inlen = r.in.size();
        std::size_t outlen = sizeof out;
        errno = 0;
        const std::size_t ret =
            m().iconvstr(reinterpret_cast<const char *>(r.in.data()), &inlen, out, &outlen, r.flags);
        EXPECT_EQ(ret, r.ret) << hex(r.in);
        if (r.ret == FAIL) {
            EXPECT_EQ(errno, r.err) << hex(r.in);
        }
        EXPECT_EQ(inlen, r.left) << hex(r.in);
        EXPECT_EQ(hex(bytes(out, out + (sizeof out - outlen))), hex(r.out)) << hex(r.in);
    }
}

// The shipped sample through the new modules agrees with the UCS-2BE
// module wherever UCS-2 can hold the character: recoded by the C library,
// the two outputs are the same text but for the characters beyond U+FFFF.
TEST_P(UnicodeTarget, SampleAgreesWithTheUcs2ModuleInsideTheBmp)
{
    const bytes text = [] {
        bytes b;
        FILE *f = std::fopen(ICV_SOURCE_DIR "/samples/hongkong.big5hkscs", "rb");
        if (f == nullptr)
            return b;
        for (int c; (c = std::fgetc(f)) != EOF;)
            b.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
        return b;
    }();
    ASSERT_FALSE(text.empty());
    const call_result ucs2_out = convert_with(mod(), text, CV_HEX_NON_IDENTICAL, text.size() * 24);
    const call_result own = convert_with(m(), text, 0, text.size() * 4);
    ASSERT_EQ(own.err, 0);
    ASSERT_EQ(own.consumed, text.size());
    EXPECT_EQ(own.ret, 0u);
    EXPECT_GT(ucs2_out.ret, 0u) << "the sample has characters beyond U+FFFF";
    // Escapes in the UCS-2 output stand for the characters beyond U+FFFF;
    // the same text written by the module of the target, with those
    // characters escaped by hand, must match.
    const bytes own_utf32 = recode(own.out, target(), "UTF-32BE");
    bytes escaped;
    for (std::size_t i = 0; i + 4 <= own_utf32.size(); i += 4) {
        const uint32_t v = static_cast<uint32_t>(own_utf32[i]) << 24 | own_utf32[i + 1] << 16 | own_utf32[i + 2] << 8 |
                           own_utf32[i + 3];
        if (v <= 0xFFFF) {
            escaped.push_back(static_cast<unsigned char>(v >> 8));
            escaped.push_back(static_cast<unsigned char>(v));
        } else {
            escaped = escaped + ucs2("<beyond>");
        }
    }
    // The UCS-2 output with each escape (two per character: NI--XX NI--XX)
    // replaced by the same marker.
    bytes marked;
    const bytes ni = ucs2("NI--");
    for (std::size_t i = 0; i < ucs2_out.out.size();) {
        if (ucs2_out.out.size() - i >= 24 && std::equal(ni.begin(), ni.end(), ucs2_out.out.begin() + static_cast<long>(i))) {
            marked = marked + ucs2("<beyond>");
            i += 24;
        } else {
            marked.push_back(ucs2_out.out[i]);
            marked.push_back(ucs2_out.out[i + 1]);
            i += 2;
        }
    }
    EXPECT_EQ(hex(escaped), hex(marked));
}

INSTANTIATE_TEST_SUITE_P(Targets, UnicodeTarget, ::testing::ValuesIn(UNICODE_TARGETS),
                         encoding_param_name);

} // namespace
