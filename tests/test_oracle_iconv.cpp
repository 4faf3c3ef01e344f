// The C library's iconv(3) as an independent peer of a pair ("BIG5-HKSCS"
// to "UCS-2BE", and to "UTF-8"): every input of one byte, every input of
// two bytes and random texts are converted by both, under the stop policy
// and under the drop policy (the peer's "//IGNORE").  The differences are
// grouped by the rule that explains them and must match the pair's list,
// tests/oracle/iconv_differences.<target>.txt, exactly: a new difference
// and a vanished one both fail.
//
// To rewrite the lists after a deliberate change, run
//   ICV_ORACLE_WRITE=1 build/tests/test_oracle_iconv
// and review the diff.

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

// The pairs compared with the C library, by target.
const char *const ORACLE_TARGETS[] = {"UCS-2BE", "UTF-8"};
constexpr std::size_t ROOM = 64;

std::string differences_file(const icvkit::pair_desc &p)
{
    return std::string(ICV_SOURCE_DIR) + "/tests/oracle/iconv_differences." + p.to + ".txt";
}

// The two policies compared.  Under drop the peer still reports EILSEQ at
// the end of a call that skipped input, so only output and consumption are
// compared there.
struct policy {
    const char *name;
    int module_flags;
    const char *peer_suffix; // appended to the peer's target name
    bool compare_status;
};

const policy POLICIES[] = {
    {"stop", 0, "", true},
    {"drop", CV_DROP_ILLEGAL, "//IGNORE", false},
};

bool same(const policy &p, const outcome &a, const outcome &b)
{
    if (a.out != b.out || a.consumed != b.consumed)
        return false;
    return !p.compare_status || (a.failed == b.failed && a.err == b.err && a.ret == b.ret);
}

// ---- The rules ------------------------------------------------------------

const rule RULES[] = {
    {"byte-80", false,
     "the peer reads the single byte 0x80 as U+0080; here 0x80 is never valid, "
     "alone or after a lead byte"},
    {"fffd", false,
     "seven codes without a Unicode character of their own convert to U+FFFD "
     "here; the peer has no mapping for them"},
    {"lead-81-86", false,
     "codes with lead bytes 0x81..0x86 are well formed but unassigned: they are "
     "dropped whole (two bytes), the peer skips one byte and reads the trail byte again"},
    {"table-gap", true,
     "a well-formed code without a table row is dropped whole (two bytes); the "
     "peer skips one byte and reads the trail byte again"},
    {"beyond-bmp", true,
     "characters beyond U+FFFF have no UCS-2 form: here they become \"?\" and count "
     "as non-identical (2 per character); the peer stops (or drops them) with EILSEQ"},
    {"unexplained", false, "no rule explains this difference"},
};

const rule &rule_named(const std::string &name) { return oracle::rule_named(RULES, name); }

bool is_lead(unsigned b) { return b >= 0x81 && b <= 0xFE; }
bool is_trail(unsigned b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// The value of a two-byte code in the module's table, or -1 without a row.
long table_value(unsigned code)
{
    const code_pair *tab = mod().unicode_tab;
    const code_pair *end = tab + BIG5HK2008_UNICODE_ROWS;
    const code_pair *row = std::lower_bound(tab, end, code, [](const code_pair &p, unsigned k) { return p.key < k; });
    return row != end && row->key == code ? static_cast<long>(row->value) : -1;
}

const char *classify(const icvkit::pair_desc &p, const bytes &in)
{
    if (std::find(in.begin(), in.end(), 0x80) != in.end())
        return "byte-80";
    if (in.size() == 2 && is_lead(in[0]) && is_trail(in[1])) {
        if (in[0] <= 0x86)
            return "lead-81-86";
        const long v = table_value(in[0] << 8 | in[1]);
        if (v < 0)
            return "table-gap";
        if (v == 0xFFFD)
            return "fffd";
        if (v > 0xFFFF && p.ucs2_target)
            return "beyond-bmp";
    }
    return "unexplained";
}

// ---- Listing the differences ------------------------------------------------

// Inputs of one or two bytes that differ, by policy and rule.
using difference_set = std::map<std::pair<std::string, std::string>, std::set<unsigned>>;

std::string hex_byte(unsigned b)
{
    char s[3];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

std::string byte_range(unsigned lo, unsigned hi) { return lo == hi ? hex_byte(lo) : hex_byte(lo) + "-" + hex_byte(hi); }

// Runs of consecutive values as "lo-hi" pieces joined by commas.
std::string runs(const std::set<unsigned> &values)
{
    std::string s;
    for (auto it = values.begin(); it != values.end();) {
        const unsigned lo = *it;
        unsigned hi = lo;
        while (++it != values.end() && *it == hi + 1)
            ++hi;
        // Appended piece by piece: building a temporary as "," + piece makes
        // g++ 12 at -O3 warn (-Wrestrict) inside std::string.
        if (!s.empty())
            s += ',';
        s += byte_range(lo, hi);
    }
    return s;
}

// Two-byte inputs are keyed 0x10000 + lead * 256 + trail, one-byte inputs by
// the byte.  Leads with the same trail set are merged into one line.
std::vector<std::string> pattern_lines(const std::set<unsigned> &inputs)
{
    std::vector<std::string> lines;
    std::set<unsigned> singles;
    std::map<unsigned, std::set<unsigned>> trails_by_lead;
    for (unsigned k : inputs) {
        if (k < 0x10000)
            singles.insert(k);
        else
            trails_by_lead[(k >> 8) & 0xFF].insert(k & 0xFF);
    }
    if (!singles.empty())
        lines.push_back(runs(singles));
    std::map<std::string, std::set<unsigned>> leads_by_trails;
    for (const auto &[lead, trails] : trails_by_lead)
        leads_by_trails[runs(trails)].insert(lead);
    std::vector<std::pair<unsigned, std::string>> ordered;
    for (const auto &[trails, leads] : leads_by_trails)
        ordered.emplace_back(*leads.begin(), runs(leads) + " " + trails);
    std::sort(ordered.begin(), ordered.end());
    for (const auto &o : ordered)
        lines.push_back(o.second);
    return lines;
}

// The listing's data lines: "<policy> <rule> <pattern>" or
// "<policy> <rule> count <n>".
std::vector<std::string> listing(const difference_set &diffs)
{
    std::vector<std::string> lines;
    for (const policy &p : POLICIES) {
        for (const rule &r : RULES) {
            auto it = diffs.find({p.name, r.name});
            if (it == diffs.end())
                continue;
            const std::string head = std::string(p.name) + " " + r.name + " ";
            if (r.counted) {
                lines.push_back(head + "count " + std::to_string(it->second.size()));
                continue;
            }
            for (const std::string &pat : pattern_lines(it->second))
                lines.push_back(head + pat);
        }
    }
    return lines;
}

std::vector<std::string> committed_listing(const icvkit::pair_desc &p) { return oracle::committed_listing(differences_file(p)); }

void write_listing(const icvkit::pair_desc &p, const std::vector<std::string> &lines)
{
    std::ofstream f(differences_file(p));
    f << "# Differences between " << p.module << ".so and the C library's iconv \"" << p.peer_from
      << "\" to\n# \"" << p.peer_to << "\" over every input of one and two bytes, by policy and rule.\n"
         "# Generated by tests/test_oracle_iconv.cpp; to regenerate (both lists):\n"
         "#   ICV_ORACLE_WRITE=1 build/tests/test_oracle_iconv\n"
         "#\n"
         "# A line is \"<policy> <rule> <bytes>\": one-byte inputs, or two-byte inputs\n"
         "# as <lead bytes> <trail bytes> (every combination differs), or\n"
         "# \"<policy> <rule> count <n>\" for a rule whose codes are scattered.\n"
         "# Policies: stop (no flags; the peer plain), drop (CV_DROP_ILLEGAL; the peer\n"
         "# with //IGNORE, compared on output and consumption).\n"
         "# Agreeing, so not listed: the composed characters (a base letter and a mark\n"
         "# each), lead bytes 0x81..0x86 under stop, and a lead byte before a byte that\n"
         "# begins a character (both skip only the lead byte)"
      << (p.ucs2_target ? "" : ";\n# the characters beyond U+FFFF (the same values on both sides)") << ".\n#\n";
    for (const rule &r : RULES) {
        const std::string used = std::string(" ") + r.name + " ";
        if (std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(used) != std::string::npos; }))
            f << "# rule " << r.name << ": " << r.reason << "\n";
    }
    for (const std::string &l : lines)
        f << l << "\n";
}

// The C library's converter of the pair, its target name with `suffix`.
struct peer_handle : oracle::peer_handle {
    peer_handle(const icvkit::pair_desc &p, const char *suffix)
        : oracle::peer_handle(std::string(p.peer_to) + suffix, p.peer_from)
    {
    }
};

class IconvOracle : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        ASSERT_NE(mod().handle, nullptr) << dlerror();
        ASSERT_NE(m().handle, nullptr) << dlerror();
        peer_handle probe(pair(), "");
        if (!probe.ok())
            GTEST_SKIP() << "the C library's iconv has no " << pair().peer_from << " to " << pair().peer_to
                         << " converter; oracle skipped";
    }
    const icvkit::pair_desc &pair() const { return big5_pair(GetParam()); }
    const module &m() const { return icvkit::load(pair()); }
    // The pair's module as an iconv-shaped function.
    auto module_call() const
    {
        const module *mm = &m();
        return [mm](void *cd, const char **ip, std::size_t *il, char **op, std::size_t *ol) {
            return mm->iconv(cd, ip, il, op, ol);
        };
    }
};

TEST_P(IconvOracle, EveryShortInputDiffersOnlyAsListed)
{
    difference_set diffs;
    for (const policy &p : POLICIES) {
        peer_handle peer(pair(), p.peer_suffix);
        ASSERT_TRUE(peer.ok()) << pair().peer_to << p.peer_suffix;
        void *cd = m().open_attr(p.module_flags, nullptr);
        ASSERT_NE(cd, ICV_FAILED);
        auto compare = [&](const bytes &in, unsigned key) {
            const outcome ours = oracle::run(module_call(), cd, in, ROOM);
            const outcome theirs = oracle::run(peer_call, peer.cd, in, ROOM);
            if (!same(p, ours, theirs))
                diffs[{p.name, classify(pair(), in)}].insert(key);
        };
        for (unsigned b = 0; b < 0x100; ++b)
            compare(bytes{static_cast<unsigned char>(b)}, b);
        for (unsigned c = 0; c < 0x10000; ++c)
            compare(bytes{static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)}, 0x10000 + c);
        m().close(cd);
    }
    EXPECT_EQ(diffs.count({"stop", "unexplained"}) + diffs.count({"drop", "unexplained"}), 0u)
        << "differences that no rule explains: see the listing below";

    const std::vector<std::string> actual = listing(diffs);
    if (std::getenv("ICV_ORACLE_WRITE") != nullptr) {
        write_listing(pair(), actual);
        GTEST_SKIP() << "listing written to " << differences_file(pair());
    }
    const std::vector<std::string> listed = committed_listing(pair());
    ASSERT_FALSE(listed.empty()) << "cannot read " << differences_file(pair());
    for (const std::string &l : actual)
        EXPECT_TRUE(std::find(listed.begin(), listed.end(), l) != listed.end()) << "new difference: " << l;
    for (const std::string &l : listed) {
        EXPECT_TRUE(std::find(actual.begin(), actual.end(), l) != actual.end()) << "listed difference gone: " << l;
        std::istringstream fields(l);
        std::string pol, name;
        fields >> pol >> name;
        EXPECT_STRNE(rule_named(name).name, "unexplained") << "listed without a known rule: " << l;
    }
}

// Texts of characters that agree one by one must agree as a whole: no
// context (a preceding character, a composed pair) changes either side.
TEST_P(IconvOracle, RandomTextsOfAgreeingCharactersAgree)
{
    peer_handle peer(pair(), "");
    ASSERT_TRUE(peer.ok());
    void *cd = m().open();
    ASSERT_NE(cd, ICV_FAILED);
    const policy &stop = POLICIES[0];

    std::vector<bytes> alphabet;
    for (unsigned b = 1; b < 0x80; ++b)
        alphabet.push_back(bytes{static_cast<unsigned char>(b)});
    for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i) {
        const unsigned code = mod().unicode_tab[i].key;
        const bytes ch{static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
        if (same(stop, oracle::run(module_call(), cd, ch, ROOM), oracle::run(peer_call, peer.cd, ch, ROOM)))
            alphabet.push_back(ch);
    }
    ASSERT_GT(alphabet.size(), 15000u);

    std::mt19937 rng(20080601);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int t = 0; t < 3000; ++t) {
        bytes text;
        for (int n = length(rng); n > 0; --n)
            text = text + alphabet[pick(rng)];
        const outcome ours = oracle::run(module_call(), cd, text, ROOM);
        const outcome theirs = oracle::run(peer_call, peer.cd, text, ROOM);
        ASSERT_TRUE(same(stop, ours, theirs)) << hex(text) << "\n ours:   " << hex(ours.out) << "\n theirs: "
                                              << hex(theirs.out);
    }
    m().close(cd);
}

// Random bytes: wherever the listed rules play no part (no 0x80, no
// U+FFFD, no character beyond U+FFFF where the target is UCS-2), both stop
// at the same byte with the same output.
TEST_P(IconvOracle, RandomBytesStopAtTheSamePlace)
{
    peer_handle peer(pair(), "");
    ASSERT_TRUE(peer.ok());
    void *cd = m().open();
    ASSERT_NE(cd, ICV_FAILED);
    std::mt19937 rng(1999);
    std::uniform_int_distribution<int> byte(0, 255);
    int compared = 0;
    for (int t = 0; t < 20000; ++t) {
        bytes text;
        for (int n = 12; n > 0; --n) {
            const int b = byte(rng);
            text.push_back(static_cast<unsigned char>(b == 0x80 ? 0x41 : b));
        }
        const outcome ours = oracle::run(module_call(), cd, text, ROOM);
        // Cut both at the module's stop; a listed rule inside the converted
        // part makes the text unusable here.
        bool listed_rule = false;
        for (std::size_t i = 0; i < text.size();) {
            if (i + 1 < text.size() && is_lead(text[i]) && is_trail(text[i + 1])) {
                const long v = table_value(text[i] << 8 | text[i + 1]);
                listed_rule = listed_rule || v == 0xFFFD || (v > 0xFFFF && pair().ucs2_target);
                i += 2;
            } else {
                ++i;
            }
        }
        if (listed_rule)
            continue;
        ++compared;
        const outcome theirs = oracle::run(peer_call, peer.cd, text, ROOM);
        ASSERT_TRUE(same(POLICIES[0], ours, theirs)) << hex(text) << "\n ours:   " << hex(ours.out) << " consumed "
                                                     << ours.consumed << "\n theirs: " << hex(theirs.out)
                                                     << " consumed " << theirs.consumed;
    }
    EXPECT_GT(compared, 5000);
    m().close(cd);
}

INSTANTIATE_TEST_SUITE_P(Pairs, IconvOracle, ::testing::ValuesIn(ORACLE_TARGETS),
                         encoding_param_name);

} // namespace
