// The modules that write Big5 (UTF-8, UCS-2BE, UTF-16BE and UTF-16LE to
// BIG5-HKSCS2008), through their exports as a host loads them: every
// character of the table, composition on input, characters without a Big5
// form under each policy, input cut at the end, the order of held
// values and restored escapes, and the lossless round trip of damaged text.

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "malformed_input.h"
#include "pairs.h"
#include "translit_plugin.h"

using namespace icvtest;

namespace {

constexpr int32_t FORWARD_ROWS = 18470;
constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Values of more than one code: the code written for each (the one the C
// library's iconv writes).
const std::map<uint32_t, uint32_t> CHOSEN_CODE = {
    {0x2550, 0xF9F9}, {0x255E, 0xF9E9}, {0x2561, 0xF9EB}, {0x256A, 0xF9EA},
    {0x256D, 0xF9FA}, {0x256E, 0xF9FB}, {0x256F, 0xF9FD}, {0x2570, 0xF9FC},
};

bytes big5(std::initializer_list<uint32_t> codes)
{
    bytes b;
    for (uint32_t c : codes) {
        if (c > 0xFF)
            b.push_back(static_cast<unsigned char>(c >> 8));
        b.push_back(static_cast<unsigned char>(c & 0xFF));
    }
    return b;
}

// Open with flags, convert in one call per piece (with what an earlier call
// left unconsumed, as a streaming caller does), flush, close.
struct pieces_result {
    bytes out;
    std::size_t ret = 0; // the sum of the calls' results
    int err = 0;         // the first failure other than an incomplete tail
};

pieces_result convert_pieces(const module &m, const std::vector<bytes> &pieces, int flags)
{
    pieces_result r;
    void *cd = m.open_attr(flags, nullptr);
    EXPECT_NE(cd, ICV_FAILED);
    bytes pending;
    for (const bytes &p : pieces) {
        if (p.empty())
            continue; // an empty input pointer would be a reset
        pending = pending + p;
        const call_result c = call(m, cd, {&pending, 4 * pending.size() + 64, false});
        r.out = r.out + c.out;
        if (c.err != 0 && c.err != EINVAL && r.err == 0)
            r.err = c.err;
        if (c.err == 0)
            r.ret += c.ret;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(c.consumed));
    }
    EXPECT_EQ(hex(pending), "") << "input left over";
    const call_result f = reset(m, cd, 4096);
    EXPECT_EQ(f.err, 0);
    r.out = r.out + f.out;
    m.close(cd);
    return r;
}

class WayBack : public ::testing::TestWithParam<std::string> {
protected:
    const module &m() const { return way_back_module(GetParam()); }
    bytes form(const std::vector<uint32_t> &cps) const { return unicode_form(cps, GetParam()); }
    bool bmp_only() const { return GetParam() == "UCS-2BE"; }
};

TEST_P(WayBack, ModuleExportsTheEntryPointsAndOpens)
{
    ASSERT_NE(m().handle, nullptr) << dlerror();
    ASSERT_NE(m().open, nullptr);
    EXPECT_EQ(*m().lib_version, 1);
    EXPECT_EQ(m().generic_iconv, nullptr) << "the engine is not exported";
    EXPECT_EQ(m().way_back_tab, nullptr);
    void *cd = m().open();
    ASSERT_NE(cd, ICV_FAILED);
    m().close(cd);
}

// Every value of the table, in one stream, gives its code: the single code
// of the value, the recorded one of a value held by several codes; the
// private-use values of the composed characters give those codes; U+FFFD
// has no Big5 form.
TEST_P(WayBack, EveryValueOfTheTableGivesItsCode)
{
    const code_pair *tab = mod().unicode_tab;
    ASSERT_NE(tab, nullptr);
    std::vector<uint32_t> values;
    bytes expected;
    std::map<uint32_t, int> seen;
    for (int32_t i = 0; i < FORWARD_ROWS; ++i) {
        const uint32_t v = tab[i].value, code = tab[i].key;
        if (v == REPLACEMENT_CHARACTER || (bmp_only() && v > 0xFFFF))
            continue;
        const auto chosen = CHOSEN_CODE.find(v);
        if (chosen != CHOSEN_CODE.end() && chosen->second != code)
            continue;
        ++seen[v];
        values.push_back(v);
        expected = expected + big5({code});
    }
    EXPECT_EQ(seen.size(), values.size()) << "each value once";
    EXPECT_EQ(values.size(), bmp_only() ? 18455u - 1713u : 18455u);
    const pieces_result r = convert_pieces(m(), {form(values)}, 0);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.ret, 0u);
    ASSERT_EQ(r.out.size(), expected.size());
    for (std::size_t i = 0, k = 0; i < values.size(); ++i) {
        const std::size_t n = values[i] >= 0x80 ? 2 : 1;
        ASSERT_EQ(hex(bytes(r.out.begin() + k, r.out.begin() + k + n)),
                  hex(bytes(expected.begin() + k, expected.begin() + k + n)))
            << "U+" << std::hex << values[i];
        k += n;
    }
    // The value of several codes, alone, and U+FFFD.
    EXPECT_EQ(hex(convert_with(m(), form({0x2550})).out), hex(big5({0xF9F9})));
    const call_result fffd = convert_with(m(), form({REPLACEMENT_CHARACTER}));
    EXPECT_EQ(hex(fffd.out), "3F");
    EXPECT_EQ(fffd.ret, form({REPLACEMENT_CHARACTER}).size());
}

struct composed_case {
    uint32_t base, mark, code;
};

const composed_case COMPOSED[] = {
    {0x00EA, 0x0304, 0x88A3},
    {0x00EA, 0x030C, 0x88A5},
    {0x00CA, 0x0304, 0x8862},
    {0x00CA, 0x030C, 0x8864},
};

// Base plus mark gives the composed code, in one call and split anywhere
// in two, and with the base held across a reset without an output buffer.
TEST_P(WayBack, BasePlusMarkComposesAcrossEverySplitAndAReset)
{
    for (const composed_case &c : COMPOSED) {
        const bytes in = form({'a', c.base, c.mark, 'b'});
        const bytes expected = big5({'a', c.code, 'b'});
        for (std::size_t cut = 0; cut <= in.size(); ++cut) {
            const pieces_result r =
                convert_pieces(m(), {bytes(in.begin(), in.begin() + cut), bytes(in.begin() + cut, in.end())}, 0);
            EXPECT_EQ(r.err, 0) << "cut " << cut;
            EXPECT_EQ(hex(r.out), hex(expected)) << "U+" << std::hex << c.base << " cut " << std::dec << cut;
        }
        void *cd = m().open();
        const bytes base = form({c.base}), mark = form({c.mark});
        const call_result held = call(m(), cd, {&base, 4096, false});
        EXPECT_EQ(held.err, 0);
        EXPECT_EQ(held.consumed, base.size());
        EXPECT_EQ(hex(held.out), "");
        EXPECT_EQ(reset(m(), cd, FAIL).err, 0);
        const call_result after = call(m(), cd, {&mark, 4096, false});
        EXPECT_EQ(hex(after.out), hex(big5({c.code})));
        m().close(cd);
    }
}

// A base letter that no mark follows is its own code: before another
// character, at the end (written by the flush), and flushed by a reset
// with an output buffer.
TEST_P(WayBack, BaseLetterAloneIsItsOwnCode)
{
    EXPECT_EQ(hex(convert_pieces(m(), {form({0x00CA, 'A'})}, 0).out), hex(big5({0x8866, 'A'})));
    EXPECT_EQ(hex(convert_pieces(m(), {form({0x00EA})}, 0).out), hex(big5({0x88A7})));
    EXPECT_EQ(hex(convert_pieces(m(), {form({0x00CA, 0x0301})}, 0).out), hex(big5({0x8866, '?'})));
    void *cd = m().open();
    const bytes base = form({0x00CA});
    EXPECT_EQ(hex(call(m(), cd, {&base, 4096, false}).out), "");
    EXPECT_EQ(reset(m(), cd, 1).err, E2BIG);
    EXPECT_EQ(hex(reset(m(), cd, 2).out), hex(big5({0x8866})));
    m().close(cd);
    // The whole-string call flushes what it holds.
    std::vector<char> out(8);
    std::size_t inlen = base.size(), outlen = out.size();
    EXPECT_NE(m().iconvstr(reinterpret_cast<const char *>(base.data()), &inlen, out.data(), &outlen, 0), FAIL);
    EXPECT_EQ(hex(bytes(out.data(), out.data() + out.size() - outlen)), hex(big5({0x8866})));
}

// Characters without a Big5 form, between two letters, under each policy.
TEST_P(WayBack, CharacterWithoutBig5FormUnderEachPolicy)
{
    std::vector<uint32_t> no_form = {REPLACEMENT_CHARACTER, 0x0180};
    if (!bmp_only())
        no_form.push_back(0x1F600);
    for (uint32_t c : no_form) {
        const bytes src = form({c});
        std::string escape;
        for (unsigned char b : src)
            escape += "NI--" + hex({b});
        struct policy {
            int flags;
            std::string between;
        } policies[] = {
            {0, "?"},
            {CV_DROP_NON_IDENTICAL, ""},
            {CV_HEX_NON_IDENTICAL, escape},
            {CV_DROP_NON_IDENTICAL | CV_HEX_NON_IDENTICAL, ""},
            {CV_SUBST_INVALID | CV_HEX_ILLEGAL, "?"},
        };
        for (const policy &p : policies) {
            const call_result r = convert_with(m(), form({'a', c, 'b'}), p.flags);
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.ret, src.size()) << "counted in source bytes";
            EXPECT_EQ(hex(r.out), hex(raw("a" + p.between + "b"))) << "U+" << std::hex << c << " flags " << p.flags;
        }
    }
    if (GetParam() == "UTF-8") {
        EXPECT_EQ(hex(convert_with(m(), form({0x1F600}), CV_HEX_NON_IDENTICAL).out),
                  hex(raw("NI--F0NI--9FNI--98NI--80")));
    }
}

// Transliteration through the plug-in: its values written as Big5 (those
// beyond U+FFFF included), "?" when it refuses, nothing for an empty
// result; counted as non-identical in every case.
TEST(WayBackTranslit, PluginResultIsWrittenAsBig5)
{
    const module m(ICV_WAY_BACK_TRANSLIT_FILE);
    ASSERT_NE(m.handle, nullptr) << dlerror();
    const bytes in = unicode_form({'a', 0x1F600, 'b'}, "UTF-8");
    const struct {
        int mode;
        bytes between;
    } cases[] = {
        {TRANSLIT_REFUSE, raw("?")},
        {TRANSLIT_EMPTY, {}},
        {TRANSLIT_ONE_A, raw("A")},
        {TRANSLIT_A_THEN_NO_UCS2, big5({'A', 0x8BC3})}, // U+2F878 has a Big5 form
    };
    for (const auto &c : cases) {
        void *cd = m.open_attr(CV_TRANSLIT, nullptr);
        ASSERT_NE(cd, ICV_FAILED);
        void *plugin = static_cast<generic_state *>(cd)->translit_handle;
        ASSERT_NE(plugin, nullptr) << "the plug-in was not loaded";
        const auto set = reinterpret_cast<translit_plugin_set_fn>(dlsym(plugin, "translit_plugin_set"));
        ASSERT_NE(set, nullptr);
        set(c.mode);
        const call_result r = call(m, cd, {&in, 4096, false});
        EXPECT_EQ(r.err, 0) << c.mode;
        EXPECT_EQ(r.ret, 4u) << c.mode;
        EXPECT_EQ(hex(r.out), hex(raw("a") + c.between + raw("b"))) << c.mode;
        m.close(cd);
    }
}

// Malformed input of each form under each policy is test_malformed_input.cpp's.

// A sequence cut by the end of the input: a conversion call leaves it for
// the next call (EINVAL) under every policy; the whole-string call
// replaces it under CV_SUBST_INVALID and otherwise fails with EINVAL.
TEST_P(WayBack, TruncatedAtTheEndOfACallAndOfAWholeString)
{
    std::vector<bytes> cuts;
    if (GetParam() == "UTF-8")
        cuts = {{0xE4}, {0xE4, 0xB8}, {0xF0, 0x9F, 0x98}, {0xC3}};
    else if (GetParam() == "UTF-16LE")
        cuts = {{0x41}, {0x3D, 0xD8}, {0x3D, 0xD8, 0x00}};
    else if (GetParam() == "UTF-16BE")
        cuts = {{0x00}, {0xD8, 0x3D}, {0xD8, 0x3D, 0xDE}};
    else
        cuts = {{0x00}};
    for (const bytes &cut : cuts) {
        const bytes in = form({'a'}) + cut;
        for (int flags : {0, CV_SUBST_INVALID, CV_DROP_ILLEGAL, CV_HEX_ILLEGAL}) {
            const call_result r = convert_with(m(), in, flags);
            EXPECT_EQ(r.err, EINVAL) << hex(cut);
            EXPECT_EQ(r.consumed, form({'a'}).size()) << hex(cut);
            EXPECT_EQ(hex(r.out), "61");
        }
        // Of the illegal-input policies the whole-string call takes "?" only.
        const struct {
            int flags;
            int err;
            std::string out;
        } whole[] = {{0, EINVAL, "a"}, {CV_SUBST_INVALID, 0, "a?"}, {CV_DROP_ILLEGAL, EINVAL, "a"},
                     {CV_HEX_ILLEGAL, EINVAL, "a"}};
        for (const auto &w : whole) {
            std::vector<char> out(256);
            std::size_t inlen = in.size(), outlen = out.size();
            errno = 0;
            const std::size_t ret =
                m().iconvstr(reinterpret_cast<const char *>(in.data()), &inlen, out.data(), &outlen, w.flags);
            EXPECT_EQ(ret == FAIL ? errno : 0, w.err) << hex(cut) << " flags " << w.flags;
            EXPECT_EQ(hex(bytes(out.data(), out.data() + out.size() - outlen)), hex(raw(w.out)))
                << hex(cut) << " flags " << w.flags;
        }
    }
}

// Every split of the input into up to three calls.
std::vector<std::vector<bytes>> splits(const bytes &in)
{
    std::vector<std::vector<bytes>> all;
    for (std::size_t i = 0; i <= in.size(); ++i)
        for (std::size_t j = i; j <= in.size(); ++j)
            all.push_back({bytes(in.begin(), in.begin() + i), bytes(in.begin() + i, in.begin() + j),
                           bytes(in.begin() + j, in.end())});
    return all;
}

// With composition and escape restoration together, output keeps the
// order of the input whatever the call boundaries: a held base letter is
// released by the next character before the escape stage looks at it.
TEST_P(WayBack, HeldBaseLetterAndEscapesKeepTheInputOrder)
{
    const struct {
        std::vector<uint32_t> in;
        bytes out;
    } cases[] = {
        {{0x00CA, 'I', 'L', '-', '-', '8', '0', 'A'}, big5({0x8866, 0x80, 'A'})},
        {{0x00CA, 'I', 'L', '-', 'x', 'A'}, big5({0x8866, 'I', 'L', '-', 'x', 'A'})},
        {{'I', 'L', '-', 0x00CA, 0x0304, 'A'}, big5({'I', 'L', '-', 0x8862, 'A'})},
        {{0x00EA, 'N', 'I', '-', '-', '4', '1', 0x00EA}, big5({0x88A7, 'N', 'I', '-', '-', '4', '1', 0x88A7})},
        {{0x00EA, 'I', 'L', '-', '-', 'f', 'f', 0x00EA, 0x030C}, big5({0x88A7, 0xFF, 0x88A5})},
    };
    for (const auto &c : cases) {
        const bytes in = form(c.in);
        for (const auto &pieces : splits(in)) {
            const pieces_result r = convert_pieces(m(), pieces, CV_UNHEX_ILLEGAL);
            ASSERT_EQ(r.err, 0);
            ASSERT_EQ(hex(r.out), hex(c.out)) << "pieces " << hex(pieces[0]) << " | " << hex(pieces[1]) << " | "
                                              << hex(pieces[2]);
        }
    }
}

// Random damaged Big5: the codes that come back (one per value, not
// U+FFFD), ASCII without the letters that start an escape, and illegal
// input: stray bytes, lead bytes before ASCII, codes without a character.
bytes random_damaged_big5(std::mt19937 &rng, const std::vector<uint32_t> &codes, std::size_t pieces)
{
    const bytes illegal[] = {{0x80}, {0xFF}, {0x88, 0x0A}, {0xA4, 0x20}, {0x81, 0x40}, {0x87, 0xE0}, {0xFE, 0x20}};
    const std::string ascii = "abcdefghjkmopqrstuvwxyzABCDEFGHJKMOPQRSTUVWXYZ0123456789 -\n";
    bytes b;
    for (std::size_t i = 0; i < pieces; ++i) {
        switch (rng() % 4) {
        case 0:
            b = b + illegal[rng() % std::size(illegal)];
            break;
        case 1:
            b.push_back(static_cast<unsigned char>(ascii[rng() % ascii.size()]));
            break;
        default:
            b = b + big5({codes[rng() % codes.size()]});
        }
    }
    b.push_back('.');
    return b;
}

// Codes whose value comes back to them (in the BMP only: beyond it UCS-2
// has no form).
std::vector<uint32_t> round_trip_codes(bool bmp_only)
{
    std::vector<uint32_t> codes;
    const code_pair *tab = mod().unicode_tab;
    for (int32_t i = 0; i < FORWARD_ROWS; ++i) {
        if (bmp_only && tab[i].value > 0xFFFF)
            continue;
        const auto chosen = CHOSEN_CODE.find(tab[i].value);
        if (tab[i].value != REPLACEMENT_CHARACTER && (chosen == CHOSEN_CODE.end() || chosen->second == tab[i].key))
            codes.push_back(tab[i].key);
    }
    return codes;
}

// Big5 with illegal bytes, to Unicode with CV_HEX_ILLEGAL and back with
// CV_UNHEX_ILLEGAL, comes back byte for byte; so does damaged Unicode
// through Big5 and back.
TEST_P(WayBack, DamagedTextRoundTripsThroughEscapes)
{
    const module &out_module = pair_module(GetParam());
    ASSERT_NE(out_module.handle, nullptr);
    const std::vector<uint32_t> codes = round_trip_codes(bmp_only());
    std::mt19937 rng(14);
    for (int i = 0; i < 200; ++i) {
        const bytes damaged = random_damaged_big5(rng, codes, 1 + rng() % 40);
        const call_result there = convert_with(out_module, damaged, CV_HEX_ILLEGAL, 1 << 16);
        ASSERT_EQ(there.err, 0) << hex(damaged);
        const call_result back = convert_with(m(), there.out, CV_UNHEX_ILLEGAL, 1 << 16);
        ASSERT_EQ(back.err, 0) << hex(damaged);
        ASSERT_EQ(hex(back.out), hex(damaged));
    }
    // Damaged Unicode: characters with a Big5 form and malformed pieces.
    std::vector<bytes> pool = {form({'a'}), form({'z'}), form({0x4E00}), form({0x00CA}), form({0x00CA, 0x0304}),
                               form({0x3000})};
    if (!bmp_only())
        pool.push_back(form({0x27267}));
    for (const malformed_row &c : malformed_rows(GetParam()))
        pool.push_back(row_bytes(c, GetParam()) + form({'z'})); // so that no two pieces pair up
    for (int i = 0; i < 200; ++i) {
        bytes damaged;
        const std::size_t n = 1 + rng() % 20;
        for (std::size_t k = 0; k < n; ++k)
            damaged = damaged + pool[rng() % pool.size()];
        damaged = damaged + form({'.'});
        const call_result there = convert_with(m(), damaged, CV_HEX_ILLEGAL, 1 << 16);
        ASSERT_EQ(there.err, 0) << hex(damaged);
        const call_result back = convert_with(out_module, there.out, CV_UNHEX_ILLEGAL, 1 << 16);
        ASSERT_EQ(back.err, 0) << hex(damaged);
        ASSERT_EQ(hex(back.out), hex(damaged));
    }
}

// The one-way codes and text that reads as an escape do not come back.
TEST_P(WayBack, OneWayCodesAndEscapeTextDoNotRoundTrip)
{
    const module &out_module = pair_module(GetParam());
    const struct {
        bytes big5;
        bytes back;
    } cases[] = {
        {big5({0xA1C3}), raw("?")},            // U+FFFD has no Big5 form
        {big5({0xA2A4}), big5({0xF9F9})},      // U+2550 comes back as its other code
        {raw("IL--41"), raw("A")},             // already reads as an escape
    };
    for (const auto &c : cases) {
        const call_result there = convert_with(out_module, c.big5, CV_HEX_ILLEGAL);
        EXPECT_EQ(hex(convert_with(m(), there.out, CV_UNHEX_ILLEGAL).out), hex(c.back));
    }
}

// The way back's table and its BMP index are in the modules that write Big5
// and in no other: the bytes of their first rows, searched in each file.
TEST(WayBackData, WayBackTablesOnlyInModulesThatWriteBig5)
{
    auto le32 = [](std::initializer_list<uint32_t> words) {
        std::string b;
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i)
                b += static_cast<char>(w >> (8 * i));
        return b;
    };
    // Rows U+00A2 -> A246, U+00A3 -> A247, U+00A5 -> A244, U+00A7 -> A1B1,
    // and the index slots 0xA2..0xA5 (A246, A247, none, A244).
    const std::string rows = le32({0xA2, 0xA246, 0xA3, 0xA247, 0xA5, 0xA244, 0xA7, 0xA1B1});
    const std::string index("\x46\xA2\x47\xA2\x00\x00\x44\xA2", 8);
    auto file = [](const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        EXPECT_TRUE(f.good()) << path;
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    for (const char *source : UNICODE_SOURCES) {
        const std::string so = file(std::string(ICV_MODULE_DIR) + "/" + source + "%BIG5-HKSCS2008.so");
        EXPECT_NE(so.find(rows), std::string::npos) << source;
        EXPECT_NE(so.find(index), std::string::npos) << source;
    }
    for (const char *target : big5_targets(true)) {
        const std::string so = file(std::string(ICV_MODULE_DIR) + "/BIG5-HKSCS2008%" + target + ".so");
        EXPECT_EQ(so.find(rows), std::string::npos) << target;
        EXPECT_EQ(so.find(index), std::string::npos) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, WayBack, ::testing::ValuesIn(std::vector<std::string>(UNICODE_SOURCES.begin(), UNICODE_SOURCES.end())),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             std::string name;
                             for (char ch : info.param)
                                 if (ch != '-')
                                     name += ch;
                             return name;
                         });

} // namespace
