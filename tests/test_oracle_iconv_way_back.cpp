// The C library's iconv(3) "UTF-8" to "BIG5-HKSCS" as an independent peer
// of UTF-8%BIG5-HKSCS2008.so: every BMP code point on its own, and random
// texts (composed pairs and base letters among them), under the stop
// policy.  The differences are grouped by the rule that explains them and
// must match tests/oracle/iconv_way_back_differences.txt exactly: a new
// difference and a vanished one both fail.
//
// To rewrite the list after a deliberate change, run
//   ICV_ORACLE_WRITE=tests/oracle/iconv_way_back_differences.txt build/tests/test_oracle_iconv_way_back
// from the source root and review the diff.

#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "oracle_kit.h"
#include "pairs.h"

using namespace icvtest;
using oracle::outcome;
using oracle::peer_call;
using oracle::rule;

namespace {

constexpr const char DIFFERENCES_FILE[] = ICV_SOURCE_DIR "/tests/oracle/iconv_way_back_differences.txt";
// Base size of the output buffer; run() adds four bytes for each input byte, so a three-byte
// character gets 256 + 12 = 268.
constexpr std::size_t ROOM = 256;
// Exclusive bound: the loop over single code points ends at U+FFFF.
constexpr uint32_t BMP_END = 0x10000;

// Room for the longest replacement of every input character.
template <typename Fn> outcome run(Fn fn, void *cd, const bytes &in) { return oracle::run(fn, cd, in, ROOM + 4 * in.size()); }

const module &way_back() { return way_back_module("UTF-8"); }

// Gives the module's conversion function the same plain signature as peer_call, so that run() can
// drive either side with identical buffers.
std::size_t module_call(void *cd, const char **ip, std::size_t *il, char **op, std::size_t *ol)
{
    return way_back().iconv(cd, ip, il, op, ol);
}

// ---- The rules ------------------------------------------------------------

const rule RULES[] = {
    {"no-form", true,
     "a character without a Big5 form is written as \"?\" here and counted as non-identical (its source "
     "bytes, the default policy); the peer stops with EILSEQ"},
    {"fffd", false,
     "U+FFFD, the value of the seven codes without a character of their own, is no character of the source "
     "and has no Big5 form: \"?\" and non-identical here, EILSEQ from the peer"},
    {"composed-pua", false,
     "the private-use values that the table gives the four composed characters are written as their codes "
     "here; the peer has no form for them"},
    {"u0080", false,
     "the peer writes U+0080 as the byte 0x80, which is no character of the table (0x80 is never valid "
     "Big5 here): \"?\" and non-identical"},
    {"bom", false,
     "U+FEFF is consumed without a character here, as the Unicode readers of every module do; the peer has "
     "no form for it and stops with EILSEQ"},
    {"unexplained", false, "no rule explains this difference"},
};

const rule &rule_named(const std::string &name) { return oracle::rule_named(RULES, name); }

// The four values are not contiguous: U+F326 and U+F345 lie between them and must not match, so a
// range test would be wrong.
bool is_composed_pua(uint32_t c) { return c == 0xF325 || c == 0xF327 || c == 0xF344 || c == 0xF346; }

constexpr uint32_t BYTE_ORDER_MARK = 0xFEFF;

// Names the first rule that fits an outcome pair already known to differ. The order matters:
// U+FFFD also meets the general no-form test at the end, so the rules for particular code points
// have to come before it.
const char *classify(uint32_t c, const outcome &ours, const outcome &theirs)
{
    // A replacement is told from a real question mark by the return value. U+003F also gives "?",
    // but returns 0 for one byte consumed; a replaced three-byte character returns 3 with 3
    // consumed.
    const bool ours_no_form = !ours.failed && ours.out == raw("?") && ours.ret == ours.consumed;
    // A refusal must leave the input untouched and write nothing; a failure after partial progress
    // is not accepted as one.
    const bool theirs_refuses = theirs.failed && theirs.err == EILSEQ && theirs.consumed == 0 && theirs.out.empty();
    if (c == 0xFFFD && ours_no_form && theirs_refuses)
        return "fffd";
    // Two output bytes stand for a Big5 code here; their value is not compared.
    if (is_composed_pua(c) && !ours.failed && ours.out.size() == 2 && theirs_refuses)
        return "composed-pua";
    if (c == 0x80 && ours_no_form && theirs.out == bytes{0x80})
        return "u0080";
    if (c == BYTE_ORDER_MARK && !ours.failed && ours.out.empty() && theirs_refuses)
        return "bom";
    if (ours_no_form && theirs_refuses)
        return "no-form";
    // This name has its own entry in RULES, so such code points still show up in the listing with
    // their values.
    return "unexplained";
}

// ---- Listing the differences ------------------------------------------------

using difference_set = std::map<std::string, std::set<uint32_t>>;

std::string code_point(uint32_t c)
{
    // Four digits and the terminator are enough for the BMP; the buffer has space for seven
    // digits.
    char s[8];
    std::snprintf(s, sizeof s, "%04X", c);
    return s;
}

// A rule's code points as runs "lo-hi", joined by commas, at most eight
// runs a line.
std::vector<std::string> run_lines(const std::set<uint32_t> &values)
{
    std::vector<std::string> lines;
    std::string line;
    int in_line = 0;
    // The loop header has no increment because the inner while moves the iterator. The set is
    // sorted and free of duplicates, so {0x80, 0x81, 0x82, 0x90} becomes "0080-0082,0090".
    for (auto it = values.begin(); it != values.end();) {
        const uint32_t lo = *it;
        uint32_t hi = lo;
        // The iterator advances before each comparison, even when the run is a single value, so
        // the outer loop always makes progress and ends on the first value of the next run.
        while (++it != values.end() && *it == hi + 1)
            ++hi;
        // The full line is pushed only when a ninth run arrives, so no line ends in a comma and
        // exactly eight runs give one line.
        if (in_line == 8) {
            lines.push_back(line);
            line.clear();
            in_line = 0;
        }
        if (!line.empty())
            line += ',';
        line += code_point(lo);
        if (hi != lo) {
            line += '-';
            line += code_point(hi);
        }
        ++in_line;
    }
    // Pushes the last, possibly short line; an empty set yields no lines at all.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// "<rule> count <n>" and then "<rule> <runs>" lines.
std::vector<std::string> listing(const difference_set &diffs)
{
    std::vector<std::string> lines;
    // Walking RULES instead of the map keeps the output in the order of the rule table, not
    // alphabetical.
    for (const rule &r : RULES) {
        auto it = diffs.find(r.name);
        if (it == diffs.end())
            continue;
        lines.push_back(std::string(r.name) + " count " + std::to_string(it->second.size()));
        // A counted rule is compared by its total alone, so its code points are not written out.
        if (r.counted)
            continue;
        for (const std::string &l : run_lines(it->second))
            lines.push_back(std::string(r.name) + " " + l);
    }
    return lines;
}

std::vector<std::string> committed_listing() { return oracle::committed_listing(DIFFERENCES_FILE); }

// Every heading line starts with "#". The comparison knows only lines made by listing(), so the
// headings must not reach it when the file is read back.
void write_listing(const char *path, const std::vector<std::string> &lines)
{
    std::ofstream f(path);
    f << "# Differences between UTF-8%BIG5-HKSCS2008.so and the C library's iconv \"UTF-8\"\n"
         "# to \"BIG5-HKSCS\" over every BMP code point alone, under the stop policy, by rule.\n"
         "# Generated by tests/test_oracle_iconv_way_back.cpp; to regenerate, from the source root:\n"
         "#   ICV_ORACLE_WRITE=tests/oracle/iconv_way_back_differences.txt "
         "build/tests/test_oracle_iconv_way_back\n"
         "#\n"
         "# A line is \"<rule> count <n>\" or \"<rule> <code point runs>\"; the code points\n"
         "# of a rule as wide as no-form are counted only.\n"
         "# Agreeing, so not listed: every other code point, surrogates (EILSEQ at the\n"
         "# first byte on both sides), the box-drawing characters of two codes (both\n"
         "# write the same code), and E and e with circumflex, alone and composed with\n"
         "# a following combining macron or caron (checked over random texts).\n#\n";
    for (const rule &r : RULES)
        f << "# rule " << r.name << ": " << r.reason << "\n";
    for (const std::string &l : lines)
        f << l << "\n";
}

// The target encoding comes first and the source second, the argument order of iconv_open.
struct peer_handle : oracle::peer_handle {
    peer_handle() : oracle::peer_handle("BIG5-HKSCS", "UTF-8") {}
};

class IconvWayBackOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A module that does not load is a failure, while a C library without the converter only
        // skips the test, since there is then nothing to compare with.
        ASSERT_NE(way_back().handle, nullptr) << dlerror();
        peer_handle probe;
        if (!probe.ok())
            GTEST_SKIP() << "the C library's iconv has no UTF-8 to BIG5-HKSCS converter; oracle skipped";
    }
};

TEST_F(IconvWayBackOracle, EveryBmpCodePointDiffersOnlyAsListed)
{
    peer_handle peer;
    void *cd = way_back().open();
    ASSERT_NE(cd, ICV_FAILED);
    difference_set diffs;
    std::size_t agreeing_with_form = 0;
    for (uint32_t c = 0; c < BMP_END; ++c) {
        const bytes in = unicode_form({c}, "UTF-8"); // surrogates too, as ED A0..BF xx
        const outcome ours = run(module_call, cd, in);
        const outcome theirs = run(peer_call, peer.cd, in);
        // Two equal failures count as agreement: a surrogate that both sides reject is neither
        // listed nor added to the counter, which takes only non-ASCII characters converted with a
        // return value of 0.
        if (!(ours == theirs))
            diffs[classify(c, ours, theirs)].insert(c);
        else if (!ours.failed && ours.ret == 0 && c >= 0x80)
            ++agreeing_with_form;
    }
    way_back().close(cd);
    EXPECT_EQ(diffs.count("unexplained"), 0u) << "differences that no rule explains: see the listing below";
    // Guards against an empty success: if both sides rejected nearly everything, they would agree
    // without having tested any conversion.
    EXPECT_GT(agreeing_with_form, 16000u);

    const std::vector<std::string> actual = listing(diffs);
    // In write mode the test ends before the comparison, but the two checks above have already
    // run. The path is used as given, so a relative one depends on the working directory.
    if (const char *path = std::getenv("ICV_ORACLE_WRITE")) {
        write_listing(path, actual);
        GTEST_SKIP() << "listing written to " << path;
    }
    const std::vector<std::string> listed = committed_listing();
    ASSERT_FALSE(listed.empty()) << "cannot read " << DIFFERENCES_FILE;
    // The lists are compared in both directions and without regard to order. A changed total fails
    // twice: going from "bom count 1" to "bom count 2" reports one new line and one gone.
    for (const std::string &l : actual)
        EXPECT_TRUE(std::find(listed.begin(), listed.end(), l) != listed.end()) << "new difference: " << l;
    for (const std::string &l : listed) {
        EXPECT_TRUE(std::find(actual.begin(), actual.end(), l) != actual.end()) << "listed difference gone: " << l;
        std::istringstream fields(l);
        std::string name;
        fields >> name;
        // Keeps a regenerated list from being accepted while it still holds "unexplained" lines.
        EXPECT_STRNE(rule_named(name).name, "unexplained") << "listed without a known rule: " << l;
    }
}

// Texts of characters that agree one by one, with the base letters and
// combining marks of the composed characters mixed in, agree as a whole.
TEST_F(IconvWayBackOracle, RandomTextsAgree)
{
    peer_handle peer;
    void *cd = way_back().open();
    ASSERT_NE(cd, ICV_FAILED);
    std::vector<uint32_t> alphabet;
    // Starts at 1, so U+0000 does not occur in the random texts.
    for (uint32_t c = 1; c < 0x80; ++c)
        alphabet.push_back(c);
    const code_pair *tab = mod().unicode_tab;
    for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i) {
        const uint32_t v = tab[i].value;
        const bytes ch = unicode_form({v}, "UTF-8");
        // Values that already differ on their own, such as U+FFFD, are left out; a failing text
        // then points to an effect between neighbouring characters.
        if (run(module_call, cd, ch) == run(peer_call, peer.cd, ch))
            alphabet.push_back(v);
    }
    ASSERT_GT(alphabet.size(), 18000u);
    const uint32_t composing[] = {0x00CA, 0x00EA, 0x0304, 0x030C};

    // The fixed seed makes each run produce the same texts, so a failure can be repeated.
    std::mt19937 rng(20081231);
    for (int t = 0; t < 3000; ++t) {
        std::vector<uint32_t> text;
        // Draws 1 to 24 characters; about a quarter come from the composing set, which makes base
        // and mark pairs frequent.
        for (int n = 1 + static_cast<int>(rng() % 24); n > 0; --n) {
            if (rng() % 4 == 0)
                text.push_back(composing[rng() % std::size(composing)]);
            else
                text.push_back(alphabet[rng() % alphabet.size()]);
        }
        // A combining mark after no base letter has no Big5 form: keep it
        // only after one, where the two compose.
        std::vector<uint32_t> kept;
        for (uint32_t c : text) {
            const bool mark = c == 0x0304 || c == 0x030C;
            // The empty test must come first, as back() needs an element. A text of marks alone
            // ends up empty and is still converted.
            if (mark && (kept.empty() || (kept.back() != 0x00CA && kept.back() != 0x00EA)))
                continue;
            kept.push_back(c);
            // With the full stop added, 00CA 0304 030C becomes 00CA 0304 002E: the second mark now
            // follows the stop and is dropped.
            if (mark)
                kept.push_back('.'); // so that a mark is not taken for a second one
        }
        const bytes in = unicode_form(kept, "UTF-8");
        const outcome ours = run(module_call, cd, in);
        const outcome theirs = run(peer_call, peer.cd, in);
        // Stops at the first differing text and prints its bytes with both outputs.
        ASSERT_TRUE(ours == theirs) << hex(in) << "\n ours:   " << hex(ours.out) << "\n theirs: " << hex(theirs.out);
    }
    way_back().close(cd);
}

} // namespace
