// Split invariance of every module: whatever the flag word, the same input
// fed in any pieces (each call with at least the promised room, the tail
// left by EINVAL carried into the next piece, a flush at the end) writes
// exactly the bytes of one call with all of it, consumes the same input,
// ends with the same status and counts the same non-identical characters.
// The text is dense in what the engine carries between calls: escape
// prefixes, partial and complete escapes, I and N, hex digits, base letters
// and marks that compose, characters beyond U+FFFF, characters without a
// form in the target, illegal and cut bytes.

#include <cctype>
#include <random>
#include <sstream>

#include "sweep.h"

using namespace icvtest;

namespace {

using icvkit::pair_desc;
using icvkit::stream_result;

// Escape-shaped ASCII: prefixes, partial and complete escapes, broken ones,
// ones with another start inside, lone letters and digits.
const char *const ESCAPE_PIECES[] = {
    "I",       "N",       "L",       "-",       "IL",     "IL-",    "IL--",   "IL--4",  "IL--41", "IL--a0",
    "IL--FF",  "IL--4g",  "il--41",  "NI",      "NI-",    "NI--",   "NI--8",  "NI--4F", "NI--87", "NL--41",
    "IIL--41", "NIL--41", "INI--41", "IL-IL--", "NI--I",  "0",      "7",      "A",      "f",      "G",
    "x",       " ",       "IL--00",  "NNI--",   "IL--4I", "IL--IL", "--41",   "41",     "\n",     "NI--NI",
};

bytes ascii(const char *s) { return raw(s); }

// The text pieces of a pair, in its source encoding.
std::vector<bytes> pieces_for(const pair_desc &p)
{
    std::vector<bytes> pieces;
    if (icvkit::reads_big5(p)) {
        for (const char *s : ESCAPE_PIECES)
            pieces.push_back(ascii(s));
        const std::vector<bytes> big5 = {
            {0x88, 0x62}, {0x88, 0x64}, {0x88, 0xA3}, {0x88, 0xA5}, // composed: two UCS-4 values each
            {0xA4, 0x40}, {0xA1, 0x40},                             // ideograph, ideographic space
            {0x87, 0x45}, {0x8B, 0xC3},                             // beyond U+FFFF
            {0x80},       {0xFF},       {0x88, 0x0A},               // illegal: a stray lead keeps the line feed
            {0x81, 0x40}, {0xA1},       {0x88},                     // unmapped; lone leads, cut at the end
            {0x00},
        };
        pieces.insert(pieces.end(), big5.begin(), big5.end());
        return pieces;
    }
    const std::string form = p.from;
    auto cps = [&](std::vector<uint32_t> v) { return unicode_form(v, form); };
    for (const char *s : ESCAPE_PIECES) {
        std::vector<uint32_t> v;
        for (const char *c = s; *c; ++c)
            v.push_back(static_cast<unsigned char>(*c));
        pieces.push_back(cps(v));
    }
    for (const std::vector<uint32_t> &v : std::vector<std::vector<uint32_t>>{
             {0xCA}, {0xEA}, {0x304}, {0x30C}, {0xCA, 0x304}, {0xEA, 0x30C}, // base letters and marks
             {0x4E00}, {0x3000}, {0xE01}, {0xFFFD}, {0xFEFF}, {0x0}}) // ideograph, no Big5 form, mark, NUL
        pieces.push_back(cps(v));
    std::vector<bytes> damaged;
    if (form == "UTF-8") {
        pieces.push_back(cps({0x20000}));
        pieces.push_back(cps({0x1F600}));
        damaged = {{0x80}, {0xC3}, {0xE4, 0xB8}, {0xF0, 0xA0, 0x80}, {0xFF}, {0xED, 0xA0, 0x80}, {0xC0, 0xAF}};
    } else if (form == "UCS-2BE") {
        damaged = {{0x00}, {0x2D}, {0xD8, 0x00}, {0xDC, 0x00}, {0xFF, 0xFE}, {0x49}};
    } else {
        pieces.push_back(cps({0x20000}));
        pieces.push_back(cps({0x1F600}));
        const bool le = form == "UTF-16LE";
        damaged = {{0x00}, {0x2D}, {0x34}, le ? bytes{0x3D, 0xD8} : bytes{0xD8, 0x3D},
                   le ? bytes{0x00, 0xDC} : bytes{0xDC, 0x00}};
    }
    pieces.insert(pieces.end(), damaged.begin(), damaged.end());
    return pieces;
}

bytes random_text(std::mt19937 &rng, const std::vector<bytes> &pieces, std::size_t count)
{
    bytes text;
    for (std::size_t i = 0; i < count; ++i)
        text = text + pieces[rng() % pieces.size()];
    return text;
}

// Flag words: each unhex bit set with each illegal and each non-identical
// policy, and random other bits beside them.
std::vector<int> policy_words()
{
    std::vector<int> words;
    for (int unhex : {CV_UNHEX_ILLEGAL, CV_UNHEX_NON_IDENTICAL, CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL})
        for (int illegal : {0, CV_SUBST_INVALID, CV_DROP_ILLEGAL, CV_HEX_ILLEGAL})
            for (int non_id : {0, CV_DROP_NON_IDENTICAL, CV_HEX_NON_IDENTICAL, CV_TRANSLIT})
                words.push_back(unhex | illegal | non_id);
    return words;
}

std::string describe_run(const pair_desc &p, int flags, const bytes &text, const std::string &how)
{
    std::ostringstream os;
    os << p.module << " flags 0x" << std::hex << flags << " " << how << "\n text " << hex(text);
    return os.str();
}

class SplitInvariance : public ::testing::TestWithParam<const pair_desc *> {};

std::string pair_name(const ::testing::TestParamInfo<const pair_desc *> &info)
{
    std::string name;
    for (const char *c = info.param->module; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

// One conversion of `text` on a fresh descriptor: in one call, or fed as
// the plan says.
stream_result run(const pair_desc &p, int flags, const bytes &text, const icvkit::stream_plan *plan)
{
    const module &m = icvkit::load(p);
    void *cd = m.open_attr(flags, nullptr);
    EXPECT_NE(cd, ICV_FAILED);
    auto *st = static_cast<generic_state *>(cd);
    const icvkit::conv_call conv = icvkit::module_call(m, cd);
    stream_result r = plan ? icvkit::in_pieces(conv, st, text.data(), text.size(), *plan)
                           : icvkit::in_one_call(conv, st, text.data(), text.size());
    m.close(cd);
    return r;
}

// Random splits with random rooms of at least the promised room, the same
// with ample room, and a byte per call: each must give the one call.
TEST_P(SplitInvariance, AnySplitGivesOneCall)
{
    const pair_desc &p = *GetParam();
    ASSERT_NE(icvkit::load(p).handle, nullptr) << dlerror();
    const std::vector<bytes> pieces = pieces_for(p);
    const std::vector<int> words = policy_words();
    std::mt19937 rng(20270102u ^ static_cast<unsigned>(std::hash<std::string>{}(p.module)));
    constexpr int TEXTS_PER_WORD = 60;
    int differing = 0;
    for (int word : words) {
        for (int t = 0; t < TEXTS_PER_WORD && differing < 5; ++t) {
            int flags = word | random_flag_word(rng, CV_ALL_FLAGS, 8);
            if (t % 6 == 5)
                flags &= ~UNHEX_BITS; // the other words, where the bulk converter runs too
            const bytes text = random_text(rng, pieces, 1 + rng() % 24);
            const stream_result whole = run(p, flags, text, nullptr);
            ASSERT_EQ(whole.broken, nullptr) << describe_run(p, flags, text, "one call");

            std::vector<std::pair<std::string, icvkit::stream_plan>> plans;
            icvkit::stream_plan split;
            split.unit = (flags & UNHEX_BITS) ? 1 : p.unit;
            split.progress_room = icvkit::progress_room(p);
            split.chunks.clear();
            split.rooms.clear();
            for (int i = 0; i < 5; ++i) {
                split.chunks.push_back(1 + rng() % 9);
                split.rooms.push_back(split.progress_room + rng() % 40);
            }
            plans.emplace_back("random pieces, rooms of at least the promised room", split);
            split.rooms = {icvkit::MAX_ROOM}; // more than any piece can write
            plans.emplace_back("random pieces, room for everything", split);
            split.chunks = {1};
            split.rooms = {split.progress_room};
            plans.emplace_back("a byte per call", split);
            split.rooms = {1 + rng() % 5};
            plans.emplace_back("a byte per call, tiny rooms grown only when nothing fits", split);

            for (const auto &[how, plan] : plans) {
                const stream_result got = run(p, flags, text, &plan);
                const bool same = got.broken == nullptr && icvkit::same_outcome(whole, got);
                EXPECT_TRUE(same) << describe_run(p, flags, text, how) << "\n one call: " << describe(whole)
                                  << "\n pieces:   " << describe(got);
                if (!same) {
                    ++differing;
                    break;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, SplitInvariance, ::testing::ValuesIn([] {
                             std::vector<const pair_desc *> v;
                             for (const pair_desc &p : icvkit::PAIRS)
                                 v.push_back(&p);
                             return v;
                         }()),
                         pair_name);

} // namespace
