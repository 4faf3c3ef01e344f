// The mapping tables as the module exports them: the 18470-row Big5-HKSCS
// to UCS-4 table against its published invariants, the composed-character
// tables row by row, and the generator against the committed table.
#include "module.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace {

using icvtest::mod;

bool valid_trail(uint32_t t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE); }

// Every code the table may hold, ascending: lead 0x87..0xFE, 157 trails each.
const std::vector<uint32_t> &valid_codes()
{
    static const std::vector<uint32_t> codes = [] {
        std::vector<uint32_t> v;
        for (uint32_t lead = 0x87; lead <= 0xFE; ++lead)
            for (uint32_t t = 0x40; t <= 0xFE; ++t)
                if (valid_trail(t))
                    v.push_back(lead << 8 | t);
        return v;
    }();
    return codes;
}

class Big5Table : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(mod().unicode_tab, nullptr) << "big5hk2008_unicode_tab not exported"; }

    static std::span<const code_pair> rows() { return {mod().unicode_tab, BIG5HK2008_UNICODE_ROWS}; }

    static const code_pair *find(uint32_t key)
    {
        auto r = rows();
        auto it = std::lower_bound(r.begin(), r.end(), key,
                                   [](const code_pair &p, uint32_t k) { return p.key < k; });
        return (it != r.end() && it->key == key) ? &*it : nullptr;
    }
};

TEST_F(Big5Table, KeysAreSortedUniqueAndWellFormed)
{
    uint32_t prev = 0;
    for (const code_pair &p : rows()) {
        ASSERT_GT(p.key, prev) << std::hex << "keys out of order at 0x" << p.key;
        prev = p.key;
        const uint32_t lead = p.key >> 8;
        EXPECT_TRUE(lead >= 0x87 && lead <= 0xFE && valid_trail(p.key & 0xFF))
            << std::hex << "bad key 0x" << p.key;
    }
}

TEST_F(Big5Table, RangeCountsAndSums)
{
    struct range {
        uint32_t first, last, rows, absent, above_bmp;
        uint64_t sum;
    };
    static const range ranges[] = {
        {0x8740, 0x87FE, 125, 32, 40, 8311093},     {0x8840, 0x88FE, 73, 84, 7, 1430163},
        {0x8940, 0xA0FE, 3648, 120, 1375, 270759344}, {0xA140, 0xA3FE, 408, 63, 0, 11750238},
        {0xA440, 0xC67E, 5401, 0, 0, 158922851},    {0xC6A1, 0xC8FE, 359, 49, 3, 4443052},
        {0xC940, 0xF9D5, 7652, 0, 0, 236053691},    {0xF9D6, 0xF9FE, 41, 0, 0, 587268},
        {0xFA40, 0xFEFE, 763, 22, 288, 54601185},   {0x8740, 0xFEFE, 18470, 370, 1713, 746858885},
    };
    for (const range &r : ranges) {
        uint32_t codes = 0, n = 0, above = 0;
        uint64_t sum = 0;
        for (uint32_t c : valid_codes())
            codes += (c >= r.first && c <= r.last);
        for (const code_pair &p : rows()) {
            if (p.key < r.first || p.key > r.last)
                continue;
            ++n;
            above += p.value > 0xFFFF;
            sum += p.value;
        }
        SCOPED_TRACE(::testing::Message() << std::hex << "range 0x" << r.first << "..0x" << r.last);
        EXPECT_EQ(n, r.rows);
        EXPECT_EQ(codes - n, r.absent);
        EXPECT_EQ(above, r.above_bmp);
        EXPECT_EQ(sum, r.sum);
    }
}

TEST_F(Big5Table, AbsentCodesAreExactlyTheListedOnes)
{
    // Inclusive runs of valid codes; a run without a last code is one code.
    struct run {
        uint32_t first;
        uint32_t last = 0;
    };
    static const run absent[] = {
        {0x8766}, {0x87E0, 0x87FE}, {0x88AB, 0x88FE},
        {0x8942}, {0x8944, 0x8945}, {0x894A, 0x894B}, {0x89A7, 0x89AA}, {0x89AF}, {0x89B3, 0x89B4},
        {0x89C0}, {0x89C4}, {0x8A42}, {0x8A63}, {0x8A75}, {0x8AAB}, {0x8AB1}, {0x8ABA}, {0x8AC8},
        {0x8ACD}, {0x8ADD, 0x8ADE}, {0x8AF5}, {0x8B54}, {0x8BDD}, {0x8BFE}, {0x8CA6},
        {0x8CC6, 0x8CC8}, {0x8CCD}, {0x8CE5}, {0x8D41}, {0x8E69}, {0x8E6F}, {0x8E7E}, {0x8EAB},
        {0x8EB4}, {0x8ECD}, {0x8ED0}, {0x8F57}, {0x8F69}, {0x8F6E}, {0x8FCB, 0x8FCC}, {0x8FFE},
        {0x906D}, {0x907A}, {0x90DC}, {0x90F1}, {0x91BF}, {0x9244}, {0x92AF, 0x92B2}, {0x92C8},
        {0x92D1}, {0x9447}, {0x94CA}, {0x95D9}, {0x9644}, {0x96ED}, {0x96FC}, {0x9B61}, {0x9B76},
        {0x9B78}, {0x9B7B}, {0x9BC6}, {0x9BDE}, {0x9BEC}, {0x9BF6}, {0x9C42}, {0x9C53}, {0x9C62},
        {0x9C68}, {0x9C6B}, {0x9C77}, {0x9CBC, 0x9CBD}, {0x9CD0}, {0x9D57}, {0x9D5A}, {0x9DC4},
        {0x9EA9}, {0x9EAC}, {0x9EC4}, {0x9EEF}, {0x9EF4}, {0x9EFD}, {0x9F4E}, {0x9F60}, {0x9F66},
        {0x9FAD}, {0x9FB1}, {0x9FC0}, {0x9FC8}, {0x9FCB}, {0x9FD8}, {0x9FDA}, {0x9FE6}, {0x9FEA},
        {0x9FEF}, {0xA054}, {0xA057}, {0xA05A}, {0xA062, 0xA063}, {0xA072}, {0xA077}, {0xA0A5},
        {0xA0AD}, {0xA0AF}, {0xA0D3}, {0xA0D5}, {0xA0DF}, {0xA0E1}, {0xA0E4},
        {0xA3C0, 0xA3FE},
        {0xC6CF}, {0xC6D3}, {0xC6D5}, {0xC6D7}, {0xC6DE, 0xC6DF}, {0xC8A5, 0xC8CC}, {0xC8F2, 0xC8F4},
        {0xFA5F}, {0xFA66}, {0xFABD}, {0xFAC5}, {0xFAD5}, {0xFB48}, {0xFBB8}, {0xFBF3}, {0xFBF9},
        {0xFC4F}, {0xFC6C}, {0xFCB9}, {0xFCE2}, {0xFCF1}, {0xFDB7, 0xFDB8}, {0xFDBB}, {0xFDF1},
        {0xFE52}, {0xFE6F}, {0xFEAA}, {0xFEDD},
    };
    std::vector<uint32_t> expected, missing;
    for (const run &r : absent)
        for (uint32_t c : valid_codes())
            if (c >= r.first && c <= std::max(r.first, r.last))
                expected.push_back(c);
    for (uint32_t c : valid_codes())
        if (!find(c))
            missing.push_back(c);
    EXPECT_EQ(expected.size(), 370u);
    EXPECT_EQ(missing, expected);
}

TEST_F(Big5Table, KnownRowsAndPositions)
{
    static const code_pair known[] = {
        {0x8740, 0x43F0}, {0x8745, 0x27267}, {0x87DC, 0x2ADFF}, {0x8840, 0x31C0},
        {0x8866, 0x00CA}, {0x88A7, 0x00EA}, {0x88AA, 0x23DB}, {0xA140, 0x3000},
        {0xA3BF, 0x02CB}, {0xA440, 0x4E00}, {0xC67E, 0x7C72}, {0xC6A1, 0x2460},
        {0xC6CD, 0x2F33}, {0xC7F3, 0x0410}, {0xC8A4, 0x27607}, {0xC8CD, 0xFFE2},
        {0xC940, 0x4E42}, {0xF9D5, 0x9F98}, {0xF9D6, 0x7881}, {0xF9FE, 0xFFED},
        {0xFA40, 0x20547}, {0xFEFE, 0x79D4}, {0xA451, 0x5341},
        // Codes where published Big5 tables disagree.
        {0xA145, 0x2022}, {0xA14E, 0xFF64}, {0xA1C2, 0x203E}, {0xA1C4, 0xFF3F},
        {0xA1E3, 0x223C}, {0xA1F2, 0x2641}, {0xA1F3, 0x2609}, {0xA241, 0xFF0F},
        {0xA242, 0xFF3C}, {0xA244, 0x00A5}, {0xA246, 0x00A2}, {0xA247, 0x00A3},
        {0xC94A, 0xFA0C}, {0xDDFC, 0xFA0D}, {0x8BF8, 0xF907},
        // Big5 codes without a character of their own.
        {0xA15A, 0xFFFD}, {0xA1C3, 0xFFFD}, {0xA1C5, 0xFFFD}, {0xA1FE, 0xFFFD},
        {0xA240, 0xFFFD}, {0xA2CC, 0xFFFD}, {0xA2CE, 0xFFFD},
        // Composed characters, reached only by the wide-character reader.
        {0x88A3, 0xF344}, {0x88A5, 0xF346}, {0x8862, 0xF325}, {0x8864, 0xF327},
    };
    for (const code_pair &k : known) {
        const code_pair *p = find(k.key);
        ASSERT_NE(p, nullptr) << std::hex << "no row for 0x" << k.key;
        EXPECT_EQ(p->value, k.value) << std::hex << "row 0x" << k.key;
    }
    static const code_pair positions[] = {
        {0x8740, 0},     {0x8840, 125},   {0x8940, 198},   {0xA140, 3846},  {0xA440, 4254},
        {0xC6A1, 9655},  {0xC940, 10014}, {0xF9D6, 17666}, {0xFA40, 17707}, {0xFEFE, 18469},
    };
    for (const code_pair &k : positions)
        EXPECT_EQ(rows()[k.value].key, k.key) << "row " << k.value;
}

TEST_F(Big5Table, ValueDomain)
{
    // Which rows lie in each block outside the basic ideographs.
    std::vector<uint32_t> ext_c, compat_supp, compat_bmp, private_use;
    uint32_t ext_b = 0, above_bmp = 0, largest = 0;
    for (const code_pair &p : rows()) {
        const uint32_t v = p.value;
        EXPECT_GE(v, 0xA2u) << std::hex << "row 0x" << p.key;
        EXPECT_FALSE(v >= 0xD800 && v <= 0xDFFF) << std::hex << "surrogate at 0x" << p.key;
        EXPECT_LT(v, GENERIC_PINC_BASE) << std::hex << "pinc at 0x" << p.key;
        largest = std::max(largest, v);
        above_bmp += v > 0xFFFF;
        ext_b += v >= 0x20000 && v <= 0x2A6DF;
        if (v >= 0x2A700 && v <= 0x2B73F)
            ext_c.push_back(p.key);
        if (v >= 0x2F800 && v <= 0x2FA1F)
            compat_supp.push_back(p.key);
        if (v >= 0xF900 && v <= 0xFAFF)
            compat_bmp.push_back(p.key);
        if ((v >= 0xE000 && v <= 0xF8FF) || v >= 0xF0000)
            private_use.push_back(p.key);
    }
    EXPECT_EQ(largest, 0x2F9D4u);
    EXPECT_EQ(above_bmp, 1713u);
    EXPECT_EQ(ext_b, 1701u);
    EXPECT_EQ(ext_c, (std::vector<uint32_t>{0x87DC}));
    EXPECT_EQ(compat_supp, (std::vector<uint32_t>{0x8BC3, 0x8EFD, 0x8FA8, 0x8FF0, 0x957A, 0x9874,
                                                  0x9AC8, 0x9C52, 0xA047, 0xFC48, 0xFC77}));
    EXPECT_EQ(compat_bmp, (std::vector<uint32_t>{0x8BF8, 0xC94A, 0xDDFC}));
    EXPECT_EQ(private_use, (std::vector<uint32_t>{0x8862, 0x8864, 0x88A3, 0x88A5}));
}

TEST_F(Big5Table, RepeatedValues)
{
    std::map<uint32_t, std::vector<uint32_t>> by_value;
    for (const code_pair &p : rows())
        by_value[p.value].push_back(p.key);
    EXPECT_EQ(by_value.size(), 18456u);
    std::map<uint32_t, std::vector<uint32_t>> repeated;
    for (const auto &[value, keys] : by_value)
        if (keys.size() > 1)
            repeated.emplace(value, keys);
    const std::map<uint32_t, std::vector<uint32_t>> expected = {
        {0x256D, {0xA27E, 0xF9FA}}, {0x256E, {0xA2A1, 0xF9FB}}, {0x2570, {0xA2A2, 0xF9FC}},
        {0x256F, {0xA2A3, 0xF9FD}}, {0x2550, {0xA2A4, 0xF9F9}}, {0x255E, {0xA2A5, 0xF9E9}},
        {0x256A, {0xA2A6, 0xF9EA}}, {0x2561, {0xA2A7, 0xF9EB}},
        {0xFFFD, {0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE}},
    };
    EXPECT_EQ(repeated, expected);
}

bool same_rows(const code_pair *got, std::initializer_list<code_pair> want)
{
    return std::equal(want.begin(), want.end(), got,
                      [](const code_pair &a, const code_pair &b) { return a.key == b.key && a.value == b.value; });
}

TEST(CompositionTables, ExactContent)
{
    ASSERT_NE(mod().pinc_tab, nullptr);
    ASSERT_NE(mod().hkscs_pinc_tab, nullptr);
    ASSERT_NE(mod().comp_tab, nullptr);
    ASSERT_NE(mod().reverse_tab, nullptr);
    EXPECT_TRUE(same_rows(mod().pinc_tab, {{0xFFFF0000, 0x88A3}, {0xFFFF0001, 0x88A5},
                                           {0xFFFF0002, 0x8862}, {0xFFFF0003, 0x8864}}));
    EXPECT_TRUE(same_rows(mod().hkscs_pinc_tab, {{0x8862, 0xFFFF0002}, {0x8864, 0xFFFF0003},
                                                 {0x88A3, 0xFFFF0000}, {0x88A5, 0xFFFF0001}}));
    EXPECT_TRUE(same_rows(mod().reverse_tab, {{0, 0}}));
    static const comp_entry comp[] = {
        {{0x00EA, 0x0304, 0, 0}, 2, 0xFFFF0000},
        {{0x00EA, 0x030C, 0, 0}, 2, 0xFFFF0001},
        {{0x00CA, 0x0304, 0, 0}, 2, 0xFFFF0002},
        {{0x00CA, 0x030C, 0, 0}, 2, 0xFFFF0003},
    };
    for (int i = 0; i < 4; ++i) {
        const comp_entry &got = mod().comp_tab[i];
        SCOPED_TRACE(::testing::Message() << "composition row " << i);
        EXPECT_TRUE(std::equal(std::begin(got.seq), std::end(got.seq), std::begin(comp[i].seq)));
        EXPECT_EQ(got.seq_len, comp[i].seq_len);
        EXPECT_EQ(got.pinc, comp[i].pinc);
    }
}

TEST(TableGenerator, CommittedTableIsUpToDate)
{
    if (std::system("python3 --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not found; cannot regenerate the table";
    const std::string cmd =
        std::string("python3 '") + ICV_SOURCE_DIR + "/tools/gen_big5hk2008_tables.py' --check 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe))
        output += buf;
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == 77) // a data source is missing on this machine
        GTEST_SKIP() << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

} // namespace
