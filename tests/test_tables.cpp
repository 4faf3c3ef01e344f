// The mapping tables as the module exports them: the 18470-row Big5-HKSCS
// to UCS-4 table against the invariants file that the generator checks the
// pinned data against, the composed-character tables row by row, and the
// generator against the committed tables.
#include "module.h"
#include "table_invariants.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

using icvtest::invariants;
using icvtest::mod;
using icvtest::valid_big5_codes;
using icvtest::valid_big5_trail;

// Checks the exported tables against the numbers and lists of the invariants, then runs the Python
// generator as a child process and compares its files with the committed ones. The Big5Table tests
// either walk the rows in order or look a code up by binary search, so lookups rest on the sort
// order that the first test checks. The composition tests follow a code through two small tables
// to its base and mark. The generator tests work in a temporary directory made anew for each test,
// and judge a command by its exit status and captured output.
class Big5Table : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test builds a span on a
        // null table or reads invariants that failed to load.
        ASSERT_NE(mod().unicode_tab, nullptr) << "big5hk2008_unicode_tab not exported";
        ASSERT_EQ(invariants().error(), "");
    }

    // The module gives a bare pointer, so the length has to come from the row constant. RowCount
    // ties that constant to the invariants.
    static std::span<const code_pair> rows() { return {mod().unicode_tab, BIG5HK2008_UNICODE_ROWS}; }

    static const code_pair *find(uint32_t key)
    {
        auto r = rows();
        // The search stops at the first row whose key is not below the wanted one. For a code
        // without a row that is the next larger key or the end, so both are ruled out before a row
        // is returned.
        auto it = std::lower_bound(r.begin(), r.end(), key,
                                   [](const code_pair &p, uint32_t k) { return p.key < k; });
        return (it != r.end() && it->key == key) ? &*it : nullptr;
    }
};

TEST_F(Big5Table, KeysAreSortedUniqueAndWellFormed)
{
    uint32_t prev = 0;
    for (const code_pair &p : rows()) {
        // Strictly greater also rejects a repeated key, and the start value 0 rejects a first key
        // of 0. It is fatal because the binary search in find() gives meaningless answers on
        // unsorted rows.
        ASSERT_GT(p.key, prev) << std::hex << "keys out of order at 0x" << p.key;
        prev = p.key;
        // The high byte is the lead and the low byte the trail: 0x8862 gives lead 0x88 and trail
        // 0x62.
        const uint32_t lead = p.key >> 8;
        EXPECT_TRUE(lead >= 0x87 && lead <= 0xFE && valid_big5_trail(p.key & 0xFF))
            << std::hex << "bad key 0x" << p.key;
    }
}

TEST_F(Big5Table, RowCount)
{
    EXPECT_EQ(static_cast<uint64_t>(BIG5HK2008_UNICODE_ROWS), invariants().one("rows"));
}

TEST_F(Big5Table, RangeCountsAndSums)
{
    const auto &ranges = invariants().lines("range");
    ASSERT_FALSE(ranges.empty());
    for (const auto &r : ranges) {
        // The indexing below reads six numbers, so a line of another length has to stop the test
        // here.
        ASSERT_EQ(r.size(), 6u) << "range: first last rows absent above_bmp sum";
        const uint64_t first = r[0], last = r[1];
        uint64_t codes = 0, n = 0, above = 0, sum = 0;
        // Counts the well-formed codes of the range whether or not they have a row. Subtracting
        // the rows found leaves the absent ones: 10 codes with 7 rows mean 3 absent.
        for (uint32_t c : valid_big5_codes())
            codes += (c >= first && c <= last);
        for (const code_pair &p : rows()) {
            if (p.key < first || p.key > last)
                continue;
            ++n;
            above += p.value > 0xFFFF;
            // The sum notices a changed value that leaves the counts as they were: 0x4E01 in place
            // of 0x4E00 raises it by one.
            sum += p.value;
        }
        SCOPED_TRACE(::testing::Message() << std::hex << "range 0x" << first << "..0x" << last);
        EXPECT_EQ(n, r[2]);
        EXPECT_EQ(codes - n, r[3]);
        EXPECT_EQ(above, r[4]);
        EXPECT_EQ(sum, r[5]);
    }
}

TEST_F(Big5Table, AbsentCodesAreExactlyTheListedOnes)
{
    // The vectors are compared element by element, so the listed codes are sorted to match the
    // order in which the loop collects the missing ones.
    std::vector<uint32_t> expected = invariants().flat("absent"), missing;
    std::sort(expected.begin(), expected.end());
    for (uint32_t c : valid_big5_codes())
        if (!find(c))
            missing.push_back(c);
    // Holds the invariants against themselves: the well-formed codes less the absent ones must
    // give the stated row count, whatever the table contains.
    EXPECT_EQ(valid_big5_codes().size() - expected.size(), invariants().one("rows"));
    EXPECT_EQ(missing, expected);
}

TEST_F(Big5Table, KnownRowsAndPositions)
{
    const auto &known = invariants().lines("row");
    ASSERT_FALSE(known.empty());
    for (const auto &k : known) {
        ASSERT_EQ(k.size(), 2u);
        // A known row is a code followed by its value, looked up by key, so its place in the table
        // does not matter here.
        const code_pair *p = find(static_cast<uint32_t>(k[0]));
        ASSERT_NE(p, nullptr) << std::hex << "no row for 0x" << k[0];
        EXPECT_EQ(p->value, k[1]) << std::hex << "row 0x" << k[0];
    }
    const auto &positions = invariants().lines("position");
    ASSERT_FALSE(positions.empty());
    for (const auto &k : positions) {
        ASSERT_EQ(k.size(), 2u);
        // A position line is a key followed by a zero-based row index. The bound is checked first
        // because indexing a span past its end is undefined.
        ASSERT_LT(k[1], rows().size());
        EXPECT_EQ(rows()[k[1]].key, k[0]) << "row " << k[1];
    }
}

TEST_F(Big5Table, ValueDomain)
{
    // Which rows lie in each block outside the basic ideographs.
    std::vector<uint32_t> ext_c, compat_supp, compat_bmp, private_use;
    uint64_t ext_b = 0, above_bmp = 0, largest = 0;
    // The smallest value is used as a lower bound for each row, while the largest is gathered in
    // the loop and must be reached exactly.
    const uint64_t smallest = invariants().one("smallest_value");
    for (const code_pair &p : rows()) {
        const uint32_t v = p.value;
        EXPECT_GE(v, smallest) << std::hex << "row 0x" << p.key;
        EXPECT_FALSE(v >= 0xD800 && v <= 0xDFFF) << std::hex << "surrogate at 0x" << p.key;
        // Values such as 0xFFFF0002 are private codes for composed characters. They belong to the
        // composition tables and must not turn up as a mapping here.
        EXPECT_LT(v, GENERIC_PINC_BASE) << std::hex << "pinc at 0x" << p.key;
        largest = std::max<uint64_t>(largest, v);
        above_bmp += v > 0xFFFF;
        ext_b += v >= 0x20000 && v <= 0x2A6DF;
        // From here the keys themselves are kept, not a count, so a failure shows which row moved
        // into or out of a block. They are in table order, and the lists of the invariants must be
        // in that order too.
        if (v >= 0x2A700 && v <= 0x2B73F)
            ext_c.push_back(p.key);
        if (v >= 0x2F800 && v <= 0x2FA1F)
            compat_supp.push_back(p.key);
        if (v >= 0xF900 && v <= 0xFAFF)
            compat_bmp.push_back(p.key);
        // Covers the private use area of the BMP and everything from plane 15 upwards.
        if ((v >= 0xE000 && v <= 0xF8FF) || v >= 0xF0000)
            private_use.push_back(p.key);
    }
    EXPECT_EQ(largest, invariants().one("largest_value"));
    EXPECT_EQ(above_bmp, invariants().one("values_above_bmp"));
    EXPECT_EQ(ext_b, invariants().one("extension_b_values"));
    EXPECT_EQ(ext_c, invariants().flat("extension_c"));
    EXPECT_EQ(compat_supp, invariants().flat("compat_supplement"));
    EXPECT_EQ(compat_bmp, invariants().flat("compat_bmp"));
    EXPECT_EQ(private_use, invariants().flat("private_use"));
}

TEST_F(Big5Table, RepeatedValues)
{
    // Turns the table round, from value to the codes that map to it. The codes of one value are
    // appended in row order, which is ascending for a sorted table.
    std::map<uint32_t, std::vector<uint32_t>> by_value;
    for (const code_pair &p : rows())
        by_value[p.value].push_back(p.key);
    EXPECT_EQ(by_value.size(), invariants().one("distinct_values"));
    std::map<uint32_t, std::vector<uint32_t>> repeated, expected;
    for (const auto &[value, keys] : by_value)
        if (keys.size() > 1)
            repeated.emplace(value, keys);
    for (const auto &line : invariants().lines("repeated")) {
        // A value and at least two codes, since a value with a single code is not a repeated one.
        ASSERT_GE(line.size(), 3u);
        // The codes must be listed in the table's order, because the maps are equal only if their
        // vectors match in order. A second line for the same value would replace the first.
        expected[static_cast<uint32_t>(line[0])].assign(line.begin() + 1, line.end());
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(repeated, expected);
}

// Compares as many rows as want holds, so got must point to at least that many. Rows after them
// are not looked at.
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
    ASSERT_NE(mod().way_back_tab, nullptr);
    // This table is keyed by private code and the next by Big5 code, each in ascending key order.
    // They hold the same four pairs in opposite directions: 0xFFFF0002 gives 0x8862, and 0x8862
    // gives 0xFFFF0002.
    EXPECT_TRUE(same_rows(mod().pinc_tab, {{0xFFFF0000, 0x88A3}, {0xFFFF0001, 0x88A5},
                                           {0xFFFF0002, 0x8862}, {0xFFFF0003, 0x8864}}));
    EXPECT_TRUE(same_rows(mod().hkscs_pinc_tab, {{0x8862, 0xFFFF0002}, {0x8864, 0xFFFF0003},
                                                 {0x88A3, 0xFFFF0000}, {0x88A5, 0xFFFF0001}}));
    EXPECT_TRUE(same_rows(mod().way_back_tab, {{0, 0}}));
    // A sequence has four slots, of which seq_len are in use and the rest are zero. Row i carries
    // the private code 0xFFFF0000 + i.
    static const comp_entry comp[] = {
        {{0x00EA, 0x0304, 0, 0}, 2, 0xFFFF0000},
        {{0x00EA, 0x030C, 0, 0}, 2, 0xFFFF0001},
        {{0x00CA, 0x0304, 0, 0}, 2, 0xFFFF0002},
        {{0x00CA, 0x030C, 0, 0}, 2, 0xFFFF0003},
    };
    for (int i = 0; i < 4; ++i) {
        const comp_entry &got = mod().comp_tab[i];
        SCOPED_TRACE(::testing::Message() << "composition row " << i);
        // Compares all four slots, so the zero padding is checked as well.
        EXPECT_TRUE(std::equal(std::begin(got.seq), std::end(got.seq), std::begin(comp[i].seq)));
        EXPECT_EQ(got.seq_len, comp[i].seq_len);
        EXPECT_EQ(got.pinc, comp[i].pinc);
    }
}

// The composed codes of the invariants, through the module's tables: code ->
// pinc -> composition row, whose sequence is the base and the mark.
TEST(CompositionTables, AgreeWithTheMappingsComposedRows)
{
    // These tests have no fixture, so the load error that Big5Table checks in SetUp is checked
    // here.
    ASSERT_EQ(invariants().error(), "");
    const auto &composed = invariants().lines("composed");
    ASSERT_EQ(composed.size(), 4u);
    for (const auto &c : composed) {
        ASSERT_EQ(c.size(), 3u);
        SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c[0]);
        // One walk: 0x8862 gives 0xFFFF0002, whose composition row holds U+00CA and U+0304.
        // Reaching the end pointer means not found, and it must be ruled out before the row is
        // read.
        const code_pair *row = std::find_if(mod().hkscs_pinc_tab, mod().hkscs_pinc_tab + 4,
                                            [&](const code_pair &p) { return p.key == c[0]; });
        ASSERT_NE(row, mod().hkscs_pinc_tab + 4);
        const comp_entry *entry = std::find_if(mod().comp_tab, mod().comp_tab + 4,
                                               [&](const comp_entry &e) { return e.pinc == row->value; });
        ASSERT_NE(entry, mod().comp_tab + 4);
        EXPECT_EQ(entry->seq_len, 2u);
        EXPECT_EQ(entry->seq[0], c[1]);
        EXPECT_EQ(entry->seq[1], c[2]);
    }
}

// The generator, run as a shell user runs it.  Output: exit status and what
// it printed.
struct run_result {
    // Stays -1 when the command could not be started or did not exit normally, which no expected
    // status equals.
    int status = -1;
    std::string output;
};

run_result run(const std::string &command)
{
    run_result r;
    // The redirection binds to the last command of the string. In "cd / && python3 ..." it is the
    // error output of python3 that joins the captured text.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return r;
    char buf[512];
    // Reads to the end before pclose, so a child that prints a lot is not stuck on a full pipe. A
    // line longer than the buffer arrives in pieces that join up again.
    while (std::fgets(buf, sizeof buf, pipe))
        r.output += buf;
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string slurp(const std::string &path)
{
    // Binary mode keeps the comparison byte for byte. A file that cannot be opened gives an empty
    // string, which then differs from a committed file with content.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Relative paths that hold both under the source tree and under the directory given with
// --out-dir.
const char *const GENERATED[] = {"src/encodings/BIG5-HKSCS2008_decode_rows.inc",
                                 "src/encodings/BIG5-HKSCS2008_way_back_rows.inc"};

class TableGenerator : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips before the directory is made. TearDown still runs after a skip and finds dir
        // empty, so it removes nothing.
        if (std::system("python3 --version > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3 not found; cannot run the generator";
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/icv_gen_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        if (!dir.empty())
            run("rm -rf '" + dir + "'");
    }

    static std::string generator() { return std::string("python3 '") + ICV_SOURCE_DIR + "/tools/gen_big5hk2008_tables.py'"; }
    static std::string source(const std::string &rel) { return std::string(ICV_SOURCE_DIR) + "/" + rel; }

    std::string dir;
};

TEST_F(TableGenerator, CommittedTablesAreUpToDate)
{
    run_result r = run(generator() + " --check");
    EXPECT_EQ(r.status, 0) << r.output;
}

// It reads only the pinned data: two runs in different environments (locale,
// hash seed, working directory) write the committed files byte for byte.
TEST_F(TableGenerator, SameOutputOnEveryRun)
{
    // The shell expands $PATH before env -i clears the environment, so python3 is still found.
    const std::string envs[] = {"env -i PATH=\"$PATH\" LC_ALL=C PYTHONHASHSEED=1",
                                "env -i PATH=\"$PATH\" LC_ALL=C.UTF-8 PYTHONHASHSEED=2 TZ=Asia/Hong_Kong"};
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir + "/run" + std::to_string(i);
        // The command starts in the root directory, so the output path has to be absolute, which
        // it is under /tmp.
        run_result r = run("cd / && " + envs[i] + " " + generator() + " --out-dir '" + out + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        for (const char *rel : GENERATED)
            EXPECT_TRUE(slurp(out + "/" + rel) == slurp(source(rel))) << rel << " differs in run " << i;
    }
}

// The rebuild script, on this machine's peers, writes the committed data
// file byte for byte.  Where the peers are missing or of other versions than
// the data names, the machine cannot reproduce it: skipped.
TEST_F(TableGenerator, RebuildFromThePeersGivesTheCommittedData)
{
    const std::string rebuild = std::string("python3 '") + ICV_SOURCE_DIR + "/tools/rebuild_big5hk2008_data.py'";
    const std::string copy = dir + "/rebuilt.txt";
    run_result r = run(rebuild + " --data '" + copy + "'");
    // The script reports with status 77 that it cannot rebuild on this machine. Other nonzero
    // statuses are failures.
    if (r.status == 77)
        GTEST_SKIP() << r.output;
    ASSERT_EQ(r.status, 0) << r.output;
    if (slurp(copy) == slurp(source("data/BIG5-HKSCS2008.txt")))
        return;
    // The files differ, so --check is asked for the reason. It may still answer 77, which turns
    // the difference into a skip.
    r = run(rebuild + " --check");
    if (r.status == 77)
        GTEST_SKIP() << r.output;
    ADD_FAILURE() << "the rebuilt data differs from the committed file; --check: " << r.output;
}

// --check fails when a committed table differs from the data, and when the
// data breaks an invariant; a failed check names the cause.
TEST_F(TableGenerator, CheckFailsOnDrift)
{
    for (const char *rel : GENERATED) {
        SCOPED_TRACE(rel);
        const std::string out = dir + "/drift";
        // Both files are copied afresh each round, so the change of the previous round is gone and
        // one file alone differs.
        ASSERT_EQ(run("rm -rf '" + out + "' && mkdir -p '" + out + "/src/encodings' && cp '" +
                      source(GENERATED[0]) + "' '" + source(GENERATED[1]) + "' '" + out + "/src/encodings/'")
                      .status,
                  0);
        // One number of one row changed: 0xA440 -> 0xA441.
        ASSERT_EQ(run("sed -i '0,/0xA440/s//0xA441/' '" + out + "/" + rel + "'").status, 0);
        // sed exits with 0 even when its pattern matches nothing, so this comparison is what
        // proves that the copy was changed.
        ASSERT_NE(slurp(out + "/" + rel), slurp(source(rel)));
        run_result r = run(generator() + " --check --out-dir '" + out + "'");
        // Python also exits with 1 on an uncaught exception, so the message is checked along with
        // the status.
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("out of date"), std::string::npos) << r.output;
    }

    struct tamper {
        const char *why;
        const char *sed; // applied to a copy of the data file
        const char *message;
    };
    // Each edit aims at one line or row, and the message tells which check caught it, since the
    // expected status is 1 for all of them.
    const tamper tampers[] = {
        {"a value changed", "s/^0xA440 U+4E00$/0xA440 U+4E01/", "table checks failed"},
        {"a row dropped", "/^0xFEFE /d", "table checks failed"},
        {"another choice for a repeated value", "s/^U+2550 0xF9F9$/U+2550 0xA2A4/", "choices differ"},
        {"a choice missing", "/^U+2550 /d", "choices given"},
        {"a malformed row", "s/^0xA440 U+4E00$/0xA440 4E00/", "does not start with U+"},
    };
    for (const tamper &t : tampers) {
        SCOPED_TRACE(t.why);
        const std::string copy = dir + "/data.txt";
        ASSERT_EQ(run("sed '" + std::string(t.sed) + "' '" + source("data/BIG5-HKSCS2008.txt") + "' > '" + copy + "'")
                      .status,
                  0);
        ASSERT_NE(slurp(copy), slurp(source("data/BIG5-HKSCS2008.txt")));
        // Without --out-dir the run does not use the drift copies from above, so the edited data
        // file is the one thing changed.
        run_result r = run(generator() + " --check --data '" + copy + "'");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(t.message), std::string::npos) << r.output;
    }
}

} // namespace
