// Every pair's bulk converter (the state's fast_convert) against the
// per-character step, on the module as built and on every test copy with a
// bulk path forced (bulk_copies.h): two descriptors driven through the same
// random calls, one with the bulk converter and one with it cleared, must
// agree on every call and on everything the state shows after it.  The
// random text is the pair's source form (Big5 for decoding, a Unicode form
// for the way back), mixing what the bulk converter takes with everything
// it must leave to the step.

#include <cstring>
#include <random>

#include "bulk_copies.h"
#include "lockstep.h"
#include "pairs.h"

using namespace icvtest;

namespace {

// ---- Random Big5 ---------------------------------------------------------------

// Codes whose value lies beyond U+FFFF (no UCS-2 form).
const std::vector<uint32_t> &beyond_bmp_codes()
{
    static const std::vector<uint32_t> codes = [] {
        std::vector<uint32_t> c;
        for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i)
            if (mod().unicode_tab[i].value > 0xFFFF)
                c.push_back(mod().unicode_tab[i].key);
        return c;
    }();
    return codes;
}

// Codes whose value lies in U+0080..U+07FF (Latin letters with marks,
// Greek, Cyrillic: two bytes in UTF-8 where ideographs take three).
const std::vector<uint32_t> &short_utf8_codes()
{
    static const std::vector<uint32_t> codes = [] {
        constexpr uint32_t TWO_BYTE_MIN = 0x80;
        constexpr uint32_t THREE_BYTE_MIN = 0x800;
        std::vector<uint32_t> c;
        for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i) {
            const uint32_t v = mod().unicode_tab[i].value;
            if (v >= TWO_BYTE_MIN && v < THREE_BYTE_MIN)
                c.push_back(mod().unicode_tab[i].key);
        }
        return c;
    }();
    return codes;
}

// Pieces of Big5 that meet every branch of the reader and of the hand-back
// rules of the decoding bulk converters.
class big5_maker {
public:
    explicit big5_maker(std::mt19937 &rng) : rng_(rng) {}

    void add_piece(bytes &b)
    {
        static const char *const escapes[] = {"IL--80", "NI--87", "IL--4", "NI--", "il--ff", "IL-"};
        const code_pair *tab = mod().unicode_tab;
        switch (pick(18)) {
        case 0:
        case 1:
        case 2: { // ASCII run, long enough to fill whole blocks
            const uint32_t n = 1 + pick(40);
            for (uint32_t k = 0; k < n; ++k)
                b.push_back(static_cast<unsigned char>(0x20 + pick(0x5F)));
            break;
        }
        case 3:
        case 4:
        case 5: // any row of the table: BMP, beyond U+FFFF, U+FFFD, composed
            add_code(b, tab[pick(BIG5HK2008_UNICODE_ROWS)].key);
            break;
        case 6: { // a run of ideographs from the common area
            const uint32_t n = 1 + pick(12);
            for (uint32_t k = 0; k < n; ++k)
                add_code(b, tab[5000 + pick(8000)].key);
            break;
        }
        case 7:
            add_code(b, 0x8862 + 2 * pick(2)); // composed characters
            break;
        case 8: // well-formed codes without rows, and bad trails
            add_code(b, (0x81 + pick(0x7E)) << 8 | (0x40 + pick(0xC0)));
            break;
        case 9: // bytes that never begin a character, NUL, control bytes
            b.push_back(static_cast<unsigned char>(pick(3) == 0 ? 0x80 : pick(2) == 0 ? 0xFF : pick(0x20)));
            break;
        case 10: // a lone lead byte (at the end it is an incomplete tail)
            b.push_back(static_cast<unsigned char>(0x81 + pick(0x7E)));
            break;
        case 11: { // escapes and their broken prefixes
            const char *e = escapes[pick(std::size(escapes))];
            b.insert(b.end(), e, e + std::strlen(e));
            break;
        }
        case 12: // characters that start a composition sequence on input
            b.push_back(static_cast<unsigned char>(pick(2) == 0 ? 'E' : 'e'));
            break;
        case 13: { // single ASCII characters between ideographs, now and then beyond U+FFFF
            const uint32_t n = 1 + pick(40);
            for (uint32_t k = 0; k < n; ++k) {
                if (pick(3) == 0)
                    b.push_back(static_cast<unsigned char>(0x20 + pick(0x5F)));
                else if (pick(8) == 0)
                    add_code(b, beyond_bmp());
                else
                    add_code(b, tab[5000 + pick(8000)].key);
            }
            break;
        }
        case 14: // a character beyond U+FFFF
            add_code(b, beyond_bmp());
            break;
        case 15: { // characters of shorter UTF-8 forms among ideographs
            const uint32_t n = 1 + pick(24);
            for (uint32_t k = 0; k < n; ++k) {
                if (pick(4) == 0)
                    add_code(b, tab[5000 + pick(8000)].key);
                else
                    add_code(b, short_utf8_codes()[pick(static_cast<uint32_t>(short_utf8_codes().size()))]);
            }
            break;
        }
        case 16: { // Hong Kong text: two-byte runs where characters beyond U+FFFF come again and again
            const uint32_t n = 1 + pick(30);
            for (uint32_t k = 0; k < n; ++k)
                add_code(b, pick(4) == 0 ? beyond_bmp() : tab[pick(BIG5HK2008_UNICODE_ROWS)].key);
            break;
        }
        default:
            b.push_back(0);
            break;
        }
    }

private:
    std::mt19937 &rng_;

    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    uint32_t beyond_bmp() { return beyond_bmp_codes()[pick(static_cast<uint32_t>(beyond_bmp_codes().size()))]; }

    static void add_code(bytes &b, uint32_t code)
    {
        b.push_back(static_cast<unsigned char>(code >> 8));
        b.push_back(static_cast<unsigned char>(code));
    }
};

// ---- Random Unicode text -------------------------------------------------------

constexpr uint32_t E_CIRCUMFLEX = 0x00CA; // base letters of the composed characters
constexpr uint32_t E_CIRCUMFLEX_SMALL = 0x00EA;
constexpr uint32_t MACRON = 0x0304; // their marks (no Big5 form alone)
constexpr uint32_t CARON = 0x030C;
constexpr uint32_t BYTE_ORDER_MARK = 0xFEFF;
constexpr uint32_t GRINNING_FACE = 0x1F600; // no Big5 form, beyond U+FFFF

// Unicode text in a source form, mixing what the way back's bulk converter
// takes with everything it must leave to the step.
class unicode_maker {
public:
    unicode_maker(std::mt19937 &rng, std::string form) : rng_(rng), form_(std::move(form)) {}

    void add_piece(bytes &b)
    {
        static const char *const escapes[] = {"IL--80", "NI--87", "IL--4", "NI--", "IL-"};
        switch (pick(14)) {
        case 0:
        case 1:
        case 2: { // ASCII run, long enough to fill whole blocks
            std::vector<uint32_t> run(1 + pick(40));
            for (uint32_t &c : run)
                c = 0x20 + pick(0x5F);
            add(b, run);
            break;
        }
        case 3:
        case 4:
            add(b, {table_value()});
            break;
        case 5: { // a run of ideographs from the common area
            std::vector<uint32_t> run(1 + pick(12));
            for (uint32_t &c : run)
                c = 0x4E00 + pick(0x5200);
            add(b, run);
            break;
        }
        case 6: { // a base letter, with a mark or not
            std::vector<uint32_t> cps = {pick(2) == 0 ? E_CIRCUMFLEX : E_CIRCUMFLEX_SMALL};
            if (pick(2) == 0)
                cps.push_back(pick(2) == 0 ? MACRON : CARON);
            add(b, cps);
            break;
        }
        case 7:
            add(b, {pick(2) == 0 ? MACRON : CARON});
            break;
        case 8: { // most BMP values have no Big5 form
            uint32_t v = 0x80 + pick(0xFF80);
            if (v >= 0xD800 && v <= 0xDFFF)
                v = BYTE_ORDER_MARK;
            add(b, {v});
            break;
        }
        case 9: { // beyond U+FFFF: plane 1 (no code), any value of plane 2 (a few have one), plane 3
            const uint32_t beyond[] = {GRINNING_FACE, 0x20000 + pick(0x10000), 0x30000 + pick(0x10000)};
            add(b, {ucs2() ? BYTE_ORDER_MARK : beyond[pick(std::size(beyond))]});
            break;
        }
        case 10:
            add_ill_formed(b);
            break;
        case 11: { // escapes and their broken prefixes
            const std::string e = escapes[pick(std::size(escapes))];
            add(b, std::vector<uint32_t>(e.begin(), e.end()));
            break;
        }
        case 12: // a character cut short (at the end it is an incomplete tail)
            if (const bytes whole = unicode_form({table_value()}, form_); whole.size() > 1)
                b = b + bytes(whole.begin(), whole.end() - 1 - pick(static_cast<uint32_t>(whole.size() - 1)));
            break;
        default:
            add(b, {0});
            break;
        }
    }

private:
    std::mt19937 &rng_;
    std::string form_;

    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    bool ucs2() const { return form_ == "UCS-2BE"; }
    void add(bytes &b, const std::vector<uint32_t> &cps) { b = b + unicode_form(cps, form_); }

    // A value of the table: BMP values mostly, beyond U+FFFF where the
    // form has them.
    uint32_t table_value()
    {
        const code_pair *tab = mod().unicode_tab;
        for (;;) {
            const uint32_t v = tab[pick(BIG5HK2008_UNICODE_ROWS)].value;
            if (v != 0xFFFD && !(ucs2() && v > 0xFFFF) && v < 0xFFFF0000)
                return v;
        }
    }

    void add_ill_formed(bytes &b)
    {
        if (form_ == "UTF-8") {
            static const bytes bad[] = {{0x80}, {0xBF}, {0xC0, 0x80}, {0xC1}, {0xE0, 0x80, 0x80}, {0xED, 0xA0, 0x80},
                                        {0xF5}, {0xFF}, {0xE4, 0xB8}, {0xE4}, {0xF0, 0x9F, 0x98}};
            b = b + bad[pick(std::size(bad))];
            return;
        }
        const uint32_t units[] = {0xD800 + pick(0x400), 0xDC00 + pick(0x400), 0xFFFE};
        add(b, {units[pick(std::size(units))] & 0xFFFF});
        if (pick(4) == 0)
            b.push_back(static_cast<unsigned char>(pick(256))); // an odd byte
    }
};

// The text generator of a pair: chosen by its source form.
class text_maker {
public:
    text_maker(uint32_t seed, const icvkit::pair_desc &p)
        : rng_(seed), reads_big5_(icvkit::reads_big5(p)), big5_(rng_), unicode_(rng_, p.from)
    {
    }

    bytes make(std::size_t pieces)
    {
        bytes b;
        for (std::size_t i = 0; i < pieces; ++i) {
            if (reads_big5_)
                big5_.add_piece(b);
            else
                unicode_.add_piece(b);
        }
        return b;
    }

    std::mt19937 &rng() { return rng_; }

private:
    std::mt19937 rng_;
    bool reads_big5_;
    big5_maker big5_;
    unicode_maker unicode_;
};

// The seeds the two directions' texts have always been drawn with.
uint32_t lockstep_seed(const icvkit::pair_desc &p) { return icvkit::reads_big5(p) ? 20240611 : 20261221; }
uint32_t long_run_seed(const icvkit::pair_desc &p) { return icvkit::reads_big5(p) ? 7 : 11; }

// ---- Flags and rooms -----------------------------------------------------------

// A bit outside the header's mask: kept in the flag word, changes nothing
// in the step, and stands for a bit added later that a bulk converter does
// not know.
constexpr int UNKNOWN_BIT = 0x8000;
static_assert((UNKNOWN_BIT & CV_ALL_FLAGS) == 0);

int random_flags(std::mt19937 &rng)
{
    switch (rng() % 8) {
    case 0:
    case 1:
        return 0; // the default, the bulk converters' main case
    case 2: // only bits the bulk converters may run under (no escape restoration)
        return random_flag_word(rng, CV_ALL_FLAGS & ~UNHEX_BITS);
    default: {
        int flags = random_flag_word(rng);
        if (rng() % 8 == 0)
            flags |= UNKNOWN_BIT;
        return flags;
    }
    }
}

std::size_t random_room(std::mt19937 &rng)
{
    switch (rng() % 7) {
    case 0:
        return rng() % 4; // no room, less than a character, odd room
    case 1:
        return 4096;
    case 2:
        return 60 + rng() % 200; // about a block window's output, and more
    default:
        return 1 + rng() % 80;
    }
}

// Pieces of up to 100 bytes: more than a block window.
constexpr lockstep_plan LOCKSTEP_PLAN = {100, random_room};

class BulkLockstep : public ::testing::TestWithParam<bulk_copy> {
protected:
    void SetUp() override
    {
        if (!runs_here(GetParam().path))
            GTEST_SKIP() << "this processor cannot run the " << GetParam().path << " path";
        ASSERT_NE(m().handle, nullptr) << GetParam().file << ": " << dlerror();
    }
    const icvkit::pair_desc &pair() const { return *GetParam().pair; }
    const module &m() const { return load_copy(GetParam()); }
};

TEST_P(BulkLockstep, SameResultsAsTheStepOnRandomInputChunkingAndFlags)
{
    text_maker maker(lockstep_seed(pair()), pair());
    std::size_t total_calls = 0;
    for (int round = 0; round < 5000 && !::testing::Test::HasFailure(); ++round) {
        const bytes in = maker.make(1 + maker.rng()() % 60);
        const int flags = random_flags(maker.rng());
        const bool whole_string = maker.rng()() % 4 == 0;
        total_calls += run_lockstep(m(), m().open_attr(flags, nullptr), in, flags, whole_string, maker.rng(),
                                    LOCKSTEP_PLAN,
                                    "round " + std::to_string(round) + " flags " + std::to_string(flags) +
                                        (whole_string ? " whole-string" : "") + " input " + hex(in));
    }
    EXPECT_GT(total_calls, 5000u); // the driver really made calls
}

TEST_P(BulkLockstep, SameResultsOnLongTextInOneCall)
{
    // Long inputs in one call with ample room: the bulk converter's own
    // rounds (16-byte blocks, runs of two-byte characters) decide the
    // whole result.
    text_maker maker(long_run_seed(pair()), pair());
    for (int round = 0; round < 200 && !::testing::Test::HasFailure(); ++round) {
        const bytes in = maker.make(200 + maker.rng()() % 400);
        for (int flags : {0, CV_SUBST_INVALID, CV_HEX_ILLEGAL | CV_HEX_NON_IDENTICAL, CV_DROP_ILLEGAL,
                          CV_DROP_NON_IDENTICAL | CV_SUBST_INVALID, CV_TRANSLIT}) {
            void *f = m().open_attr(flags, nullptr);
            void *g = m().open_attr(flags, nullptr);
            ASSERT_NE(state(f)->fast_convert, nullptr);
            state(g)->fast_convert = nullptr;
            const call_result a = call(m(), f, {&in, in.size() * icvkit::WHOLE_ROOM_PER_BYTE, false});
            const call_result b = call(m(), g, {&in, in.size() * icvkit::WHOLE_ROOM_PER_BYTE, false});
            const std::string where = std::to_string(round) + " flags " + std::to_string(flags);
            EXPECT_EQ(hex(a.out), hex(b.out)) << where;
            EXPECT_EQ(a.ret, b.ret) << where;
            EXPECT_EQ(a.err, b.err) << where;
            EXPECT_EQ(a.consumed, b.consumed) << where;
            EXPECT_EQ(state(f)->num_non_identical, state(g)->num_non_identical) << where;
            m().close(f);
            m().close(g);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, BulkLockstep, ::testing::ValuesIn(bulk_copies()),
                         [](const ::testing::TestParamInfo<bulk_copy> &info) { return copy_name(info.param); });

} // namespace
