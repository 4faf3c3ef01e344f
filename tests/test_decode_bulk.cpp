// The decoding bulk converters (the state's fast_convert of the pairs that
// read Big5) on their own, on the module as built and on every test copy
// with a bulk path forced (bulk_copies.h): they must take plain text whole
// and stop exactly where the step has work to do, writing what the step
// writes.  The lockstep against the step on random text is
// test_bulk_lockstep.cpp's.

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "bulk/decode_bulk.h"
#include "bulk_copies.h"
#include "lockstep.h"
#include "pairs.h"

using namespace icvtest;

namespace {

// The copies of the pairs that read BIG5-HKSCS2008 and have a bulk converter.
const std::vector<bulk_copy> BULK_PAIRS = bulk_copies_of(icvkit::reads_big5);

bool processor_has_ssse3_path() { return runs_here("ssse3"); }

// The pairs that write a unit per character have the block decoder, on the
// paths that have it.
bool has_block_decoder(const std::string &target, const std::string &path)
{
    if (target == "UTF-8" || path == "plain")
        return false;
    return path == "ssse3" || processor_has_ssse3_path();
}

uint32_t allow_list_of(const std::string &target)
{
    return target == "UCS-2BE" ? GENERIC_BULK_FLAGS : GENERIC_BULK_FLAGS;
}

// One pair on one path.
class BulkPair : public ::testing::TestWithParam<bulk_copy> {
protected:
    void SetUp() override
    {
        if (!runs_here(path()))
            GTEST_SKIP() << "this processor cannot run the " << path() << " path";
        ASSERT_NE(m().handle, nullptr) << GetParam().file << ": " << dlerror();
    }
    std::string target() const { return GetParam().pair->to; }
    std::string path() const { return GetParam().path; }
    const module &m() const { return load_copy(GetParam()); }
};

// A bit outside the header's mask: kept in the flag word, changes nothing
// in the step, and stands for a bit added later that the bulk converter
// does not know.
constexpr int UNKNOWN_BIT = 0x8000;
static_assert((UNKNOWN_BIT & CV_ALL_FLAGS) == 0);

// ---- The direct index ----------------------------------------------------------------

TEST(DirectIndex, IncToUcs4GivesExactlyTheTableRows)
{
    const code_pair *tab = mod().unicode_tab;
    const code_pair *end = tab + BIG5HK2008_UNICODE_ROWS;
    const encoding_desc *big5 = mod().big5;
    ASSERT_NE(big5, nullptr);
    std::size_t found = 0;
    for (uint32_t inc = 0; inc <= 0x1FFFF; ++inc) {
        uint32_t ucs4 = 0;
        std::size_t len = 0;
        const int r = big5->inc_to_ucs4(&ucs4, &len, inc);
        const code_pair *row = std::lower_bound(tab, end, inc, [](const code_pair &p, uint32_t k) { return p.key < k; });
        if (inc < 0x80) {
            EXPECT_EQ(ucs4, inc);
        } else if (row != end && row->key == inc) {
            ASSERT_GT(r, 0) << std::hex << inc;
            EXPECT_EQ(ucs4, row->value) << std::hex << inc;
            EXPECT_EQ(len, 4u);
            ++found;
        } else {
            EXPECT_LE(r, 0) << std::hex << inc;
        }
    }
    EXPECT_EQ(found, static_cast<std::size_t>(BIG5HK2008_UNICODE_ROWS));
}

// The tables are read-only data of the module file, built while compiling:
// every large object of the module's symbol table (the mapping rows and
// every direct index) lies in a section the loader maps read-only, so no
// table is memory filled when the module loads.  (A bound on all writable
// memory would also count the sanitizers' own data, which grows with the
// code.)
TEST(DirectIndex, TablesAreReadOnlyDataOfTheModuleFile)
{
    std::ifstream file(ICV_MODULE_FILE, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header;
    ASSERT_GE(image.size(), sizeof header);
    std::memcpy(&header, image.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const std::size_t at = header.e_shoff + std::size_t{i} * header.e_shentsize;
        ASSERT_LE(at + sizeof(Elf64_Shdr), image.size());
        std::memcpy(&sections[i], image.data() + at, sizeof(Elf64_Shdr));
    }
    const Elf64_Shdr *symtab = nullptr;
    for (const Elf64_Shdr &sh : sections)
        if (sh.sh_type == SHT_SYMTAB)
            symtab = &sh;
    ASSERT_NE(symtab, nullptr) << "the module has no symbol table to look the tables up in";
    ASSERT_LT(symtab->sh_link, sections.size());
    const Elf64_Shdr &strtab = sections[symtab->sh_link];
    ASSERT_LE(symtab->sh_offset + symtab->sh_size, image.size());
    ASSERT_LE(strtab.sh_offset + strtab.sh_size, image.size());

    constexpr std::size_t LARGE_TABLE_BYTES = std::size_t{1} << 16;
    constexpr std::size_t TABLES_AT_LEAST = 5; // the rows and the four indexes its pair reads
    std::size_t large = 0;
    for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= symtab->sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, image.data() + symtab->sh_offset + off, sizeof sym);
        if (ELF64_ST_TYPE(sym.st_info) != STT_OBJECT || sym.st_size < LARGE_TABLE_BYTES)
            continue;
        ASSERT_LT(sym.st_shndx, sections.size());
        ASSERT_LT(sym.st_name, strtab.sh_size);
        const char *name = image.data() + strtab.sh_offset + sym.st_name;
        const Elf64_Shdr &home = sections[sym.st_shndx];
        EXPECT_EQ(home.sh_flags & SHF_WRITE, 0u) << name << " is writable";
        EXPECT_NE(home.sh_type, static_cast<Elf64_Word>(SHT_NOBITS)) << name << " is filled when the module loads";
        ++large;
    }
    EXPECT_GE(large, TABLES_AT_LEAST);
}

// ---- The bulk converter alone -------------------------------------------------

struct bulk_case {
    const char *why;
    bytes in;
    std::size_t room;
    int flags;
    bool whole_string;
    std::size_t consumed; // by one call of the bulk converter
    std::size_t non_identical = 0; // its count: two per character beyond U+FFFF
    int status = 0; // EINVAL where it ends a stream call inside a character, as the step would
};

void PrintTo(const bulk_case &c, std::ostream *os) { *os << c.why; }

class BulkCase : public ::testing::TestWithParam<bulk_case> {};

void take_plain_prefix(const bulk_case &c, const module &u);

bytes repeat(const bytes &b, std::size_t n)
{
    bytes r;
    for (std::size_t i = 0; i < n; ++i)
        r = r + b;
    return r;
}

TEST_P(BulkCase, TakesExactlyThePlainPrefix)
{
    for (const bulk_copy &p : BULK_PAIRS) {
        if (std::string(p.pair->to) != "UCS-2BE" || !runs_here(p.path))
            continue; // the pair tests say so
        SCOPED_TRACE(p.path + " path");
        const module &u = load_copy(p);
        ASSERT_NE(u.handle, nullptr) << dlerror();
        take_plain_prefix(GetParam(), u);
    }
}

void take_plain_prefix(const bulk_case &c, const module &u)
{
    const bytes A = raw("a");
    void *cd = u.open_attr(c.flags, nullptr);
    ASSERT_NE(cd, ICV_FAILED);
    generic_state *st = state(cd);
    ASSERT_NE(st->fast_convert, nullptr);
    // A first call, so that the bulk converter below starts on a descriptor in use.
    ASSERT_EQ(icvtest::call(u, cd, {&A, 64, false}).out, ucs2("a"));
    st->via_iconvstr = c.whole_string;

    constexpr std::size_t GUARD = 8;
    std::vector<char> out(c.room + GUARD);
    const char *ip = reinterpret_cast<const char *>(c.in.data());
    std::size_t il = c.in.size();
    char *op = out.data();
    std::size_t ol = c.room;
    st->fast_convert(st, &ip, &il, &op, &ol);
    EXPECT_EQ(c.in.size() - il, c.consumed) << c.why;
    EXPECT_EQ(ip, reinterpret_cast<const char *>(c.in.data()) + (c.in.size() - il));
    EXPECT_EQ(static_cast<std::size_t>(op - out.data()), c.room - ol);
    EXPECT_EQ(st->_errno, c.status);
    EXPECT_EQ(st->num_non_identical, c.non_identical);
    // Nothing past the room offered is touched.
    EXPECT_EQ(std::count(out.data() + c.room, out.data() + out.size(), '\0'), static_cast<std::ptrdiff_t>(GUARD));

    // What it wrote is what the step writes for the same bytes.
    void *g = u.open_attr(c.flags, nullptr);
    state(g)->fast_convert = nullptr;
    const bytes taken(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.consumed));
    EXPECT_EQ(hex(bytes(out.data(), op)), hex(icvtest::call(u, g, {&taken, 4096, false}).out)) << c.why;
    u.close(g);
    u.close(cd);
}

const bytes IDEOGRAPHS = {0xA4, 0x40, 0xA4, 0x42, 0xB0, 0xEA, 0xF9, 0xFE}; // four BMP characters
const bytes TEXT = raw("<p class=\"x\">") + IDEOGRAPHS + raw("0123456789abcdefghij") + IDEOGRAPHS;
const bytes BEYOND = {0x87, 0x45}; // a character beyond U+FFFF
// 41 bytes: ASCII singles, ideographs and one character beyond U+FFFF two
// bytes before the end.
const bytes WINDOW_TEXT = repeat(raw("a") + IDEOGRAPHS, 4) + raw("z") + BEYOND + raw("ok");
// Text in the shape the block decoder takes: one ASCII character, then two
// ideographs, over and over (five bytes a round).
const bytes SINGLES = raw("1") + bytes{0xA4, 0x40, 0xB0, 0xEA};

INSTANTIATE_TEST_SUITE_P(
    Boundaries, BulkCase,
    ::testing::Values(
        bulk_case{"plain text is taken whole", repeat(TEXT, 20), 4096, 0, false, 20 * TEXT.size()},
        bulk_case{"NUL is a character outside whole-string calls", raw("ab") + bytes{0} + raw("cd"), 64, 0, false,
                  5},
        bulk_case{"NUL in a whole-string call is the step's", raw("ab") + bytes{0} + raw("cd"), 64, 0, true, 2},
        bulk_case{"NUL after a full block in a whole-string call", repeat(raw("x"), 20) + bytes{0}, 64, 0, true, 20},
        bulk_case{"NUL after ideographs in a whole-string call", IDEOGRAPHS + bytes{0, 0x40} + IDEOGRAPHS, 64, 0,
                  true, 8},
        bulk_case{"NUL skipped in a whole-string call is the step's too", IDEOGRAPHS + bytes{0} + IDEOGRAPHS, 64,
                  CV_SKIP_NUL, true, 8},
        bulk_case{"stops before a composed character", IDEOGRAPHS + bytes{0x88, 0x62}, 64, 0, false, 8},
        bulk_case{"a character beyond U+FFFF becomes \"?\" and is counted", raw("a") + BEYOND + raw("b"), 64, 0,
                  false, 4, 2},
        bulk_case{"so it does under an illegal-input policy", BEYOND + IDEOGRAPHS, 64, CV_SUBST_INVALID, false, 10, 2},
        bulk_case{"in block windows too", repeat(WINDOW_TEXT, 4), 4096, 0, false, 4 * WINDOW_TEXT.size(), 4 * 2},
        bulk_case{"after one, more in the rest of the call, each counted",
                  BEYOND + IDEOGRAPHS + BEYOND + BEYOND + raw("x") + IDEOGRAPHS + BEYOND + bytes{0x80}, 4096, 0,
                  false, 25, 4 * 2},
        bulk_case{"and there it stops before a composed character", raw("a") + BEYOND + IDEOGRAPHS + bytes{0x88, 0x62},
                  64, 0, false, 11, 2},
        bulk_case{"and before NUL in a whole-string call", BEYOND + IDEOGRAPHS + bytes{0} + BEYOND, 64, 0, true, 10,
                  2},
        bulk_case{"and where the room ends", BEYOND + repeat(BEYOND + IDEOGRAPHS, 4), 20, 0, false, 20, 3 * 2},
        bulk_case{"dropping it is the step's", raw("a") + BEYOND, 64, CV_DROP_NON_IDENTICAL, false, 1},
        bulk_case{"so is its escape", raw("a") + BEYOND, 64, CV_HEX_NON_IDENTICAL, false, 1},
        bulk_case{"so is its transliteration", raw("a") + BEYOND, 64, CV_TRANSLIT, false, 1},
        bulk_case{"and in a window it stops there", repeat(WINDOW_TEXT, 4), 4096, CV_DROP_NON_IDENTICAL, false,
                  WINDOW_TEXT.size() - BEYOND.size() - 2},
        bulk_case{"single ASCII between ideographs in windows", repeat(raw("1") + IDEOGRAPHS, 30), 4096, 0, false,
                  30 * 9},
        bulk_case{"the decoder's shape is taken whole", repeat(SINGLES, 60), 4096, 0, false, 60 * 5},
        bulk_case{"an illegal byte deep in decoded text", repeat(SINGLES, 30) + bytes{0x80} + repeat(SINGLES, 10),
                  4096, 0, false, 150},
        bulk_case{"a character beyond U+FFFF deep in decoded text", repeat(SINGLES, 30) + BEYOND +
                  repeat(SINGLES, 30), 4096, 0, false, 302, 2},
        bulk_case{"and with its policy the decoder stops there", repeat(SINGLES, 30) + BEYOND + repeat(SINGLES, 30),
                  4096, CV_HEX_NON_IDENTICAL, false, 150},
        bulk_case{"characters beyond U+FFFF between long runs", repeat(repeat(IDEOGRAPHS, 3) + BEYOND + raw("ab"), 40),
                  4096, 0, false, 40 * 28, 40 * 2},
        bulk_case{"and a long stretch without them between two", BEYOND + repeat(IDEOGRAPHS, 100) + BEYOND + raw("z"),
                  4096, 0, false, 805, 2 * 2},
        bulk_case{"decoded text meets the end of the room", repeat(SINGLES, 60), 251, 0, false, 41 * 5 + 3},
        bulk_case{"decoded text meets the end of the input", repeat(SINGLES, 30) + bytes{0xA4}, 4096, 0, false,
                  150, 0, EINVAL},
        bulk_case{"an illegal byte deep in a window", repeat(raw("a") + IDEOGRAPHS, 5) + bytes{0x80} +
                  repeat(IDEOGRAPHS, 8), 4096, 0, false, 45},
        bulk_case{"a lead byte at a window's end", raw("x") + repeat(IDEOGRAPHS, 12), 4096, 0, false, 97},
        bulk_case{"a window's output room is not offered", repeat(raw("b") + IDEOGRAPHS, 10), 63, 0, false, 55},
        bulk_case{"U+FFFD codes are plain characters", bytes{0xA1, 0xC3, 0x41}, 64, 0, false, 3},
        bulk_case{"stops before 0x80", repeat(raw("y"), 17) + bytes{0x80}, 64, 0, false, 17},
        bulk_case{"stops before a code without a row", bytes{0xA4, 0x40, 0x81, 0x40}, 64, 0, false, 2},
        bulk_case{"stops before a bad trail", bytes{0xA4, 0x40, 0xA4, 0x7F}, 64, 0, false, 2},
        bulk_case{"ends the call before a lone lead byte at the end", bytes{0xA4, 0x40, 0xA4}, 64, 0, false, 2, 0,
                  EINVAL},
        bulk_case{"after ASCII too", raw("abc") + bytes{0xFE}, 64, 0, false, 3, 0, EINVAL},
        bulk_case{"but not without room left, where the call ends with E2BIG", bytes{0xA4, 0x40, 0xA4}, 2, 0, false,
                  2},
        bulk_case{"nor in a whole-string call, where the lead byte is illegal input", bytes{0xA4, 0x40, 0xA4}, 64, 0,
                  true, 2},
        bulk_case{"nor before a last byte that is no lead byte", raw("ab") + bytes{0xFF}, 64, 0, false, 2},
        bulk_case{"nor before 0x80 at the end", raw("ab") + bytes{0x80}, 64, 0, false, 2},
        bulk_case{"stops when the next character does not fit", repeat(raw("z"), 40), 33, 0, false, 16},
        bulk_case{"an ideograph never goes into one byte of room", IDEOGRAPHS, 5, 0, false, 4},
        bulk_case{"policies for other input do not matter", repeat(TEXT, 3), 4096,
                  CV_HEX_ILLEGAL | CV_HEX_NON_IDENTICAL | CV_SKIP_NUL, false, 3 * TEXT.size()},
        bulk_case{"escape restoration is the step's", TEXT, 4096, CV_UNHEX_ILLEGAL, false, 0},
        bulk_case{"so is the other escape", TEXT, 4096, CV_UNHEX_NON_IDENTICAL, false, 0},
        bulk_case{"a bit it does not know leaves everything to the step", TEXT, 4096, UNKNOWN_BIT, false, 0},
        bulk_case{"so does one beside bits it knows", TEXT, 4096, UNKNOWN_BIT | CV_SUBST_INVALID, false, 0}));

// Bytes consumed and written by one call of the bulk converter alone.
std::pair<std::size_t, std::size_t> bulk_progress(generic_state *st, const bytes &in)
{
    std::vector<char> out(4096);
    const char *ip = reinterpret_cast<const char *>(in.data());
    std::size_t il = in.size();
    char *op = out.data();
    std::size_t ol = out.size();
    st->fast_convert(st, &ip, &il, &op, &ol);
    return {in.size() - il, out.size() - ol};
}

// Each flag bit of the header, alone: the bulk converter takes plain text
// exactly when the bit is one of those it is exact under, and never under
// the bits that restore escapes.
TEST_P(BulkPair, RunsOnlyUnderTheBitsOfItsAllowList)
{
    const uint32_t allowed_bits = allow_list_of(target());
    EXPECT_EQ(allowed_bits & (CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL), 0u);
    const bytes in = repeat(TEXT, 2);
    for (int bit : bits_of(CV_ALL_FLAGS | UNKNOWN_BIT)) {
        void *cd = m().open_attr(bit, nullptr);
        const bytes a = raw("a");
        ASSERT_EQ(icvtest::call(m(), cd, {&a, 64, false}).consumed, 1u);
        const bool allowed = (allowed_bits & static_cast<uint32_t>(bit)) != 0;
        EXPECT_EQ(bulk_progress(state(cd), in).first, allowed ? in.size() : 0) << std::hex << bit;
        m().close(cd);
    }
}

// A character beyond U+FFFF has a form in UTF-8 and UTF-16: the bulk
// converter writes it under every policy for characters without one, and
// counts nothing; with just enough room for it, it fits.
TEST_P(BulkPair, WritesCharactersBeyondTheBmpWhereTheTargetHoldsThem)
{
    if (target() == "UCS-2BE")
        GTEST_SKIP() << "UCS-2 has no form for them (the bulk cases cover its \"?\")";
    const bytes beyond = bytes{0x87, 0x45};
    const bytes in = raw("a") + beyond + raw("b") + repeat(raw("1") + beyond + bytes{0xA4, 0x40}, 20);
    constexpr std::size_t beyond_room = 4; // four UTF-8 bytes, or two UTF-16 units
    for (int flags : {0, CV_DROP_NON_IDENTICAL, CV_HEX_NON_IDENTICAL, CV_TRANSLIT, CV_SUBST_INVALID}) {
        void *cd = m().open_attr(flags, nullptr);
        void *g = m().open_attr(flags, nullptr);
        state(g)->fast_convert = nullptr;
        EXPECT_EQ(bulk_progress(state(cd), in).first, in.size()) << flags;
        EXPECT_EQ(state(cd)->num_non_identical, 0u) << flags;
        m().close(cd);

        // Room for exactly the character, then one byte less.
        for (std::size_t room : {beyond_room, beyond_room - 1}) {
            void *f = m().open_attr(flags, nullptr);
            std::vector<char> out(room + 1, '\0');
            const char *ip = reinterpret_cast<const char *>(beyond.data());
            std::size_t il = beyond.size();
            char *op = out.data();
            std::size_t ol = room;
            state(f)->fast_convert(state(f), &ip, &il, &op, &ol);
            EXPECT_EQ(il, room == beyond_room ? 0u : beyond.size()) << flags << " room " << room;
            const bytes taken(beyond.begin(), beyond.begin() + static_cast<std::ptrdiff_t>(beyond.size() - il));
            EXPECT_EQ(hex(bytes(out.data(), op)), hex(icvtest::call(m(), g, {&taken, 64, false}).out)) << flags;
            EXPECT_EQ(std::count(op, out.data() + out.size(), '\0'), out.data() + out.size() - op);
            m().close(f);
        }
        m().close(g);
    }
}

// Every two-byte code alone, with ample room: the bulk converter takes
// exactly the codes that have a row and are no composed character, and
// writes for each what the step writes.
TEST_P(BulkPair, TakesEveryMappedCodeAsTheStepWritesIt)
{
    // The codes read as a base letter and its combining mark.
    constexpr uint32_t COMPOSED[] = {0x8862, 0x8864, 0x88A3, 0x88A5};
    void *cd = m().open();
    void *g = m().open();
    state(g)->fast_convert = nullptr;
    const bytes a = raw("a");
    // A first call, so that what follows starts on a descriptor in use.
    ASSERT_EQ(icvtest::call(m(), cd, {&a, 64, false}).consumed, 1u);
    ASSERT_EQ(icvtest::call(m(), g, {&a, 64, false}).consumed, 1u);
    const code_pair *tab = mod().unicode_tab;
    const code_pair *end = tab + BIG5HK2008_UNICODE_ROWS;
    std::size_t taken = 0;
    for (uint32_t lead = 0x80; lead <= 0xFF && !::testing::Test::HasFailure(); ++lead) {
        for (uint32_t trail = 0x40; trail <= 0xFF; ++trail) {
            const uint32_t code = lead << 8 | trail;
            const code_pair *row =
                std::lower_bound(tab, end, code, [](const code_pair &p, uint32_t k) { return p.key < k; });
            const bool composed = std::find(std::begin(COMPOSED), std::end(COMPOSED), code) != std::end(COMPOSED);
            const bool mapped = row != end && row->key == code && !composed;
            const bytes in = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
            std::vector<char> out(64);
            const char *ip = reinterpret_cast<const char *>(in.data());
            std::size_t il = in.size();
            char *op = out.data();
            std::size_t ol = out.size();
            state(cd)->fast_convert(state(cd), &ip, &il, &op, &ol);
            ASSERT_EQ(il, mapped ? 0u : in.size()) << std::hex << code;
            if (!mapped)
                continue;
            ++taken;
            EXPECT_EQ(hex(bytes(out.data(), op)), hex(icvtest::call(m(), g, {&in, 64, false}).out)) << std::hex << code;
        }
    }
    EXPECT_EQ(taken, BIG5HK2008_UNICODE_ROWS - std::size(COMPOSED));
    m().close(cd);
    m().close(g);
}

// UTF-8: each two-byte character is written as a whole four-byte entry, so
// the bulk converter takes one only where four bytes of room remain, and
// shorter forms (two bytes) leave room that later rounds use.
struct utf8_case {
    const char *why;
    bytes in;
    std::size_t room;
    std::size_t consumed; // by one call of the bulk converter
};

void PrintTo(const utf8_case &c, std::ostream *os) { *os << c.why; }

class Utf8Boundary : public ::testing::TestWithParam<utf8_case> {};

const bytes GREEK_ALPHA = {0xA3, 0x44}; // U+0391, two bytes in UTF-8

TEST_P(Utf8Boundary, TakesWhatFitsWithRoomForAWholeEntry)
{
    const utf8_case &c = GetParam();
    const module &u = pair_module("UTF-8");
    void *cd = u.open();
    void *g = u.open();
    state(g)->fast_convert = nullptr;
    constexpr std::size_t GUARD = 8;
    std::vector<char> out(c.room + GUARD, '\0');
    // The input in a buffer of exactly its size, so that a read past it is
    // the sanitizers' to see.
    std::vector<char> in(c.in.begin(), c.in.end());
    const char *ip = in.data();
    std::size_t il = in.size();
    char *op = out.data();
    std::size_t ol = c.room;
    state(cd)->fast_convert(state(cd), &ip, &il, &op, &ol);
    EXPECT_EQ(c.in.size() - il, c.consumed);
    EXPECT_EQ(static_cast<std::size_t>(op - out.data()), c.room - ol);
    EXPECT_EQ(std::count(out.data() + c.room, out.data() + out.size(), '\0'), static_cast<std::ptrdiff_t>(GUARD))
        << "written past the room offered";
    const bytes taken(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.consumed));
    EXPECT_EQ(hex(bytes(out.data(), op)), hex(icvtest::call(u, g, {&taken, 4 * taken.size(), false}).out));
    u.close(cd);
    u.close(g);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Utf8Boundary,
    ::testing::Values(
        utf8_case{"room for every entry", IDEOGRAPHS, 13, 8},
        utf8_case{"the last character's entry does not fit", IDEOGRAPHS, 12, 6},
        utf8_case{"three bytes of room take no ideograph", IDEOGRAPHS, 3, 0},
        utf8_case{"four bytes take one", IDEOGRAPHS, 4, 2},
        utf8_case{"two-byte forms: later rounds fill the room", repeat(GREEK_ALPHA, 10), 20, 18},
        utf8_case{"and stop where no whole entry fits", repeat(GREEK_ALPHA, 10), 21, 18},
        utf8_case{"a later round takes the last one", repeat(GREEK_ALPHA, 10), 22, 20},
        utf8_case{"short and long forms mixed", repeat(GREEK_ALPHA + IDEOGRAPHS, 5), 64, 44},
        utf8_case{"a lead byte at the end of the input is not read past", IDEOGRAPHS + bytes{0xA4}, 64, 8},
        utf8_case{"ASCII and ideographs taken whole", repeat(raw("x") + IDEOGRAPHS, 9), 4096, 81}));

TEST(DecodeBulk, LeavesStatesItCannotServeAlone)
{
    const bytes in = repeat(TEXT, 2);
    struct variant {
        const char *why;
        void (*change)(generic_state *);
    };
    const variant variants[] = {
        {"composition on input", [](generic_state *s) { s->comp_mode = 0; }},
        {"wide-character source", [](generic_state *s) { s->from_wchar = 1; }},
        {"wide-character target", [](generic_state *s) { s->to_wchar = 1; }},
        {"a direct converter", [](generic_state *s) {
             s->direct_conv = [](uint32_t *, uint32_t) { return 1; };
         }},
        {"an escape candidate held from the last call", [](generic_state *s) { s->hex_buf_len = 1; }},
        {"a broken candidate whose breaker is still to come", [](generic_state *s) { s->hex_carried_broken = 1; }},
        {"another source encoding", [](generic_state *s) { s->from_enc = s->to_enc; }},
    };
    for (const variant &v : variants) {
        void *cd = mod().open();
        ASSERT_NE(cd, ICV_FAILED);
        ASSERT_EQ(call(mod(), cd, raw("a")).out, ucs2("a"));
        generic_state *st = state(cd);
        generic_state saved;
        std::memcpy(&saved, st, sizeof saved);
        v.change(st);
        EXPECT_EQ(bulk_progress(st, in), (std::pair<std::size_t, std::size_t>{0, 0})) << v.why;
        std::memcpy(st, &saved, sizeof saved);
        mod().close(cd);
    }

    // A fresh descriptor, whose byte order the first character decides:
    // the converter takes that character too, and leaves the byte order as
    // the step's writer leaves it.
    void *cd = mod().open();
    void *g = mod().open();
    state(g)->fast_convert = nullptr;
    EXPECT_EQ(bulk_progress(state(cd), in).first, in.size());
    ASSERT_FALSE(call(mod(), g, in).out.empty());
    expect_same_udata(state(cd)->to_enc_udata, state(g)->to_enc_udata, "fresh descriptor");
    mod().close(g);
    mod().close(cd);
}

// The path is the module's own choice: nothing in the environment changes
// it (the variable below once kept a process's descriptors to the plain
// loops).
TEST_P(BulkPair, TheEnvironmentChoosesNothing)
{
    void *before = m().open_attr(0, nullptr);
    setenv("ICV_BLOCK_DECODER", "0", 1);
    void *during = m().open_attr(0, nullptr);
    unsetenv("ICV_BLOCK_DECODER");
    ASSERT_NE(state(before)->fast_convert, nullptr);
    EXPECT_EQ(state(during)->fast_convert, state(before)->fast_convert);
    m().close(before);
    m().close(during);
}

// The block decoder of each pair at its edges, against the step: where it
// stops, hands back or runs out of input or room, one call of the bulk
// converter takes exactly the bytes given and writes what the step writes
// for them.  UTF-16 writes characters beyond U+FFFF as surrogate pairs:
// the decoder hands them to the loops, which go on.
call_result convert_with(const module &m, void *cd, const bytes &in) { return call(m, cd, in); }

struct block_edge {
    const char *why;
    bytes in;
    std::size_t room;
    std::size_t ucs2_consumed;  // UCS-2BE ("?" beyond U+FFFF)
    std::size_t utf16_consumed; // UTF-16BE and UTF-16LE
};

TEST_P(BulkPair, BlockDecoderEdgesAgainstTheSteps)
{
    if (!has_block_decoder(target(), path()))
        GTEST_SKIP() << "no block decoder for this pair on this path";
    const bytes singles = raw("1") + bytes{0xA4, 0x40, 0xB0, 0xEA}; // the decoder's shape
    const bytes beyond = {0x87, 0x45};
    const bytes lone_lead = {0xA4};
    auto rep = [](const bytes &b, std::size_t n) {
        bytes r;
        for (std::size_t i = 0; i < n; ++i)
            r = r + b;
        return r;
    };
    const block_edge edges[] = {
        {"taken whole", rep(singles, 60), 4096, 300, 300},
        {"an illegal byte deep in a window", rep(singles, 30) + bytes{0x80} + rep(singles, 10), 4096, 150, 150},
        {"a character beyond U+FFFF deep in a window", rep(singles, 30) + beyond + rep(singles, 30), 4096, 302, 302},
        {"two of them in one window", rep(singles, 20) + beyond + raw("x") + beyond + rep(singles, 20), 4096, 205,
         205},
        {"the end of the room", rep(singles, 60), 251, 41 * 5 + 3, 41 * 5 + 3},
        {"the end of the input at a lone lead", rep(singles, 30) + lone_lead, 4096, 150, 150},
        {"an ASCII trail after a lead", rep(singles, 30) + bytes{0xA4, 0x0A} + rep(singles, 10), 4096, 150, 150},
        {"a lead at a window's last byte", rep(raw("a") + bytes{0xA4, 0x40}, 10) + raw("b") + rep(singles, 20), 4096,
         131, 131},
        {"whole ASCII windows between", rep(singles, 10) + rep(raw("abcdefgh"), 9) + rep(singles, 10), 4096, 172, 172},
    };
    const bool utf16 = target() != "UCS-2BE";
    for (const block_edge &e : edges) {
        SCOPED_TRACE(e.why);
        void *cd = m().open_attr(0, nullptr);
        generic_state *st = state(cd);
        // A first call, so that what follows starts on a descriptor in use.
        convert_with(m(), cd, raw("a"));
        constexpr std::size_t GUARD = 16;
        std::vector<char> out(e.room + GUARD, '\x5A');
        const char *ip = reinterpret_cast<const char *>(e.in.data());
        std::size_t il = e.in.size();
        char *op = out.data();
        std::size_t ol = e.room;
        st->fast_convert(st, &ip, &il, &op, &ol);
        const std::size_t taken = e.in.size() - il;
        EXPECT_EQ(taken, utf16 ? e.utf16_consumed : e.ucs2_consumed);
        EXPECT_EQ(static_cast<std::size_t>(op - out.data()), e.room - ol);
        EXPECT_EQ(std::count(out.data() + e.room, out.data() + out.size(), '\x5A'),
                  static_cast<std::ptrdiff_t>(GUARD)) << "written past the room";

        void *g = m().open_attr(0, nullptr);
        state(g)->fast_convert = nullptr;
        convert_with(m(), g, raw("a"));
        const bytes prefix(e.in.begin(), e.in.begin() + static_cast<std::ptrdiff_t>(taken));
        EXPECT_EQ(hex(bytes(out.data(), op)), hex(convert_with(m(), g, prefix).out));
        EXPECT_EQ(st->num_non_identical, state(g)->num_non_identical);
        m().close(g);
        m().close(cd);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, BulkPair, ::testing::ValuesIn(BULK_PAIRS),
                         [](const ::testing::TestParamInfo<bulk_copy> &info) { return copy_name(info.param); });

} // namespace
