// The dense wide-character numbering of Big5-HKSCS: the two exported
// conversions, and the wide-character operations of big5hk2008_desc, called
// through the descriptor's slots and through the engine with from_wchar or
// to_wchar set.

#include <cstdlib>
#include <cstring>

#include "module.h"

using namespace icvtest;

namespace {

// errno before each call that must leave it alone.
constexpr int ERRNO_SENTINEL = ERANGE;

// The lowest value given to a two-byte code. Values 0x00 to 0x7F stand for themselves as single
// bytes, and 0x80 to 0xFF are a gap with no byte form, so the cases below expect -1 for both of
// its ends.
constexpr uint32_t DENSE_FIRST_DOUBLE = 0x100;
// The value of 0xFEFE: 126 lead bytes with 157 trails each make 19782 codes, and 0x100 + 19782 - 1
// = 0x4E45.
constexpr uint32_t DENSE_LAST = 0x4E45;

// Two runs with a hole between them: 63 trails from 0x40 to 0x7E and 94 from 0xA1 to 0xFE, 157 for
// each lead byte.
bool is_trail(unsigned t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE); }

// Lays the values out as the 32-bit units that the wide-character slots read and write, in the
// byte order of the host. An empty list gives empty bytes, since the loop body that indexes the
// buffer does not run.
bytes native_units(std::initializer_list<uint32_t> units)
{
    bytes b(units.size() * 4);
    std::size_t i = 0;
    for (uint32_t u : units) {
        std::memcpy(&b[i], &u, 4);
        i += 4;
    }
    return b;
}

// ---- __mbtowc_dense_big5hk / __wctomb_dense_big5hk ------------------------

TEST(DenseForm, EveryTwoByteCodeRoundTripsInCodeOrderWithoutGaps)
{
    // Counted up by one per code instead of computed from the bytes, so a gap, a repeat or a
    // change of order in the numbering shows at the first code it touches.
    uint32_t expected = DENSE_FIRST_DOUBLE;
    unsigned codes = 0;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            // The hole between the trail runs must take up no values: 0x817E is 0x13E and the next
            // code, 0x81A1, is 0x13F.
            if (!is_trail(trail))
                continue;
            const unsigned char s[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
            uint32_t wc = 0;
            // A fatal assertion, because after one wrong value the counter would be out of step
            // and the remaining thousands of codes would fail as well.
            ASSERT_EQ(mod().mbtowc_dense(nullptr, &wc, s, 2), 2) << std::hex << lead << ' ' << trail;
            ASSERT_EQ(wc, expected) << std::hex << lead << ' ' << trail;
            unsigned char back[2] = {0, 0};
            ASSERT_EQ(mod().wctomb_dense(nullptr, back, wc), 2) << std::hex << wc;
            ASSERT_EQ(back[0], s[0]) << std::hex << wc;
            ASSERT_EQ(back[1], s[1]) << std::hex << wc;
            ++expected;
            ++codes;
        }
    }
    EXPECT_EQ(codes, 19782u);
    // The counter has moved one past the last code by now, hence the subtraction.
    EXPECT_EQ(expected - 1, DENSE_LAST);
}

// Starts from the values where the test before starts from the bytes, and so also covers the
// single-byte range.
TEST(DenseForm, EveryDenseValueRoundTrips)
{
    // A fatal assertion returns from the lambda only, so a failing value is reported and the loops
    // below go on to the next one.
    auto round_trip = [](uint32_t wc, int len) {
        unsigned char s[2] = {0xEE, 0xEE};
        ASSERT_EQ(mod().wctomb_dense(nullptr, s, wc), len) << std::hex << wc;
        uint32_t back = 0xDEADBEEF;
        // A NUL byte answers 0, as the C library's mbtowc does.
        const int expected = wc == 0 ? 0 : len;
        // Two bytes are offered even for a one-byte value, whose second byte is still the 0xEE
        // filler. The answer must then be 1, or 0 for NUL, which shows that the length comes from
        // the first byte and not from the count passed in.
        ASSERT_EQ(mod().mbtowc_dense(nullptr, &back, s, 2), expected) << std::hex << wc;
        ASSERT_EQ(back, wc);
    };
    for (uint32_t wc = 0; wc <= 0x7F; ++wc)
        round_trip(wc, 1);
    for (uint32_t wc = DENSE_FIRST_DOUBLE; wc <= DENSE_LAST; ++wc)
        round_trip(wc, 2);
}

// The code holds the lead byte in its high half and the trail byte in its low half.
struct code_value {
    uint16_t code;
    uint32_t value;
};

// The value is 0x100 + (lead - 0x81) * 157 + trail index, where the index is trail - 0x40 in the
// low run and trail - 0xA1 + 63 in the high one. For 0x88A3 that is 256 + 7 * 157 + 65 = 1420 =
// 0x58C; for 0xA140 it is 256 + 32 * 157 + 0 = 5280 = 0x14A0.
TEST(DenseForm, WorkedValues)
{
    // Several rows sit side by side across a border: 0x817E and 0x81A1 over the trail hole, 0x86FE
    // and 0x8740 as well as 0xF9FE and 0xFA40 over a change of lead byte.
    const code_value cases[] = {
        {0x8140, 0x100},  {0x817E, 0x13E},  {0x81A1, 0x13F},  {0x81FE, 0x19C},  {0x86FE, 0x4AD},
        {0x8740, 0x4AE},  {0x8862, 0x56D},  {0x88A3, 0x58C},  {0xA140, 0x14A0}, {0xA3BF, 0x1637},
        {0xA440, 0x1677}, {0xC6A1, 0x2B90}, {0xC940, 0x2D28}, {0xF9D5, 0x4B0B}, {0xF9FE, 0x4B34},
        {0xFA40, 0x4B35}, {0xFEFE, 0x4E45},
    };
    for (const code_value &c : cases) {
        const unsigned char s[2] = {static_cast<unsigned char>(c.code >> 8), static_cast<unsigned char>(c.code)};
        uint32_t wc = 0;
        EXPECT_EQ(mod().mbtowc_dense(nullptr, &wc, s, 2), 2) << std::hex << c.code;
        EXPECT_EQ(wc, c.value) << std::hex << c.code;
        unsigned char back[2] = {0, 0};
        EXPECT_EQ(mod().wctomb_dense(nullptr, back, c.value), 2) << std::hex << c.value;
        EXPECT_EQ(back[0] << 8 | back[1], c.code) << std::hex << c.value;
    }
}

struct mbtowc_case {
    const char *why;
    bytes s;
    // Kept apart from the size of the bytes so that a row can offer fewer than it holds, as the
    // rows with n 0 do.
    std::size_t n;
    int ret;
    uint32_t value; // stored when ret >= 0
    int err;        // errno afterwards (the sentinel when untouched)
};

// Incomplete and invalid input both answer -1, and only errno tells them apart: EILSEQ for invalid
// bytes, untouched for incomplete ones. This is why the sentinel has to be set before each call.
TEST(DenseForm, BytesToValueResultsAndErrno)
{
    const mbtowc_case cases[] = {
        {"ASCII letter", {'A'}, 1, 1, 0x41, ERRNO_SENTINEL},
        {"NUL byte", {0x00}, 1, 0, 0, ERRNO_SENTINEL},
        {"n 0 examines nothing", {'A'}, 0, -1, 0, ERRNO_SENTINEL},
        {"n 0 with a never-valid byte", {0x80}, 0, -1, 0, ERRNO_SENTINEL},
        {"lead byte alone is incomplete", {0xA1}, 1, -1, 0, ERRNO_SENTINEL},
        {"0x80 never valid", {0x80}, 1, -1, 0, EILSEQ},
        {"0xFF never valid", {0xFF}, 1, -1, 0, EILSEQ},
        {"0x80 invalid even before more bytes", {0x80, 0x40}, 2, -1, 0, EILSEQ},
        {"trail 0x3F", {0xA1, 0x3F}, 2, -1, 0, EILSEQ},
        {"trail 0x7F", {0xA1, 0x7F}, 2, -1, 0, EILSEQ},
        {"trail 0xA0", {0xA1, 0xA0}, 2, -1, 0, EILSEQ},
        {"trail 0xFF", {0xA1, 0xFF}, 2, -1, 0, EILSEQ},
        {"first code", {0x81, 0x40}, 2, 2, 0x100, ERRNO_SENTINEL},
        {"last code", {0xFE, 0xFE}, 2, 2, 0x4E45, ERRNO_SENTINEL},
        {"extra bytes are not read", {0xA1, 0x40, 0x80}, 3, 2, 0x14A0, ERRNO_SENTINEL},
    };
    for (const mbtowc_case &c : cases) {
        // A null destination only drops the stored value; the result and errno must be the same as
        // with one.
        for (bool with_wc : {true, false}) {
            uint32_t wc = 0xDEADBEEF;
            errno = ERRNO_SENTINEL;
            const int ret = mod().mbtowc_dense(nullptr, with_wc ? &wc : nullptr, c.s.data(), c.n);
            // Saved at once, because the assertions and their streams may change errno before it
            // is compared.
            const int err = errno;
            EXPECT_EQ(ret, c.ret) << c.why << (with_wc ? "" : " (wc null)");
            EXPECT_EQ(err, c.err) << c.why << (with_wc ? "" : " (wc null)");
            // On failure the destination must keep its preset, so a caller's variable is not
            // overwritten by a rejected sequence.
            EXPECT_EQ(wc, with_wc && c.ret >= 0 ? c.value : 0xDEADBEEF) << c.why;
        }
    }
}

// As with the C library's mbtowc and wctomb, a null byte pointer asks whether the encoding has
// shift states, and 0 says that it has none.
TEST(DenseForm, NullBytePointerAnswersZeroAndTouchesNothing)
{
    uint32_t wc = 0xDEADBEEF;
    errno = ERRNO_SENTINEL;
    EXPECT_EQ(mod().mbtowc_dense(nullptr, &wc, nullptr, 2), 0);
    // The null pointer is looked at before the count, since n 0 with a real pointer answers -1.
    EXPECT_EQ(mod().mbtowc_dense(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(wc, 0xDEADBEEF);
    EXPECT_EQ(mod().wctomb_dense(nullptr, nullptr, 0x100), 0);
    // With a buffer 0x80 answers -1, so the 0 here shows that the pointer is tested before the
    // value.
    EXPECT_EQ(mod().wctomb_dense(nullptr, nullptr, 0x80), 0);
    EXPECT_EQ(errno, ERRNO_SENTINEL);
}

// The other direct calls pass a null context; a non-null one must give the same results.
TEST(DenseForm, ContextIsIgnored)
{
    int context = 0;
    const unsigned char s[2] = {0xA1, 0x40};
    uint32_t wc = 0;
    EXPECT_EQ(mod().mbtowc_dense(&context, &wc, s, 2), 2);
    EXPECT_EQ(wc, 0x14A0u);
    unsigned char back[2] = {0, 0};
    EXPECT_EQ(mod().wctomb_dense(&context, back, 0x14A0), 2);
    EXPECT_EQ(hex(bytes(back, back + 2)), "A1 40");
}

struct wctomb_case {
    uint32_t wc;
    int ret;
    bytes s; // written bytes
};

// Unlike the byte reader, this direction reports a value without a byte form by -1 alone and
// leaves errno as it was, also for 0x80, 0xFF and 0x4E46, the values just outside the two valid
// ranges.
TEST(DenseForm, ValueToBytesResults)
{
    const wctomb_case cases[] = {
        {0x00, 1, {0x00}},        {0x41, 1, {0x41}},        {0x7F, 1, {0x7F}},
        {0x80, -1, {}},           {0xFF, -1, {}},           {0x100, 2, {0x81, 0x40}},
        {0x13E, 2, {0x81, 0x7E}}, {0x13F, 2, {0x81, 0xA1}}, {0x14A0, 2, {0xA1, 0x40}},
        {0x4E45, 2, {0xFE, 0xFE}}, {0x4E46, -1, {}},        {0xFFFFFFFF, -1, {}},
    };
    for (const wctomb_case &c : cases) {
        unsigned char s[2] = {0xEE, 0xEE};
        errno = ERRNO_SENTINEL;
        EXPECT_EQ(mod().wctomb_dense(nullptr, s, c.wc), c.ret) << std::hex << c.wc;
        EXPECT_EQ(errno, ERRNO_SENTINEL) << std::hex << c.wc;
        bytes expected = c.s;
        expected.resize(2, 0xEE); // nothing beyond the written bytes
        EXPECT_EQ(hex(bytes(s, s + 2)), hex(expected)) << std::hex << c.wc;
    }
}

// ---- Descriptor slots, called directly ----------------------------------

struct read_wchar_case {
    const char *why;
    bytes in;
    int ret;
    int status;   // _errno afterwards
    uint32_t inc; // the preset 0xDEADBEEF when not written
};

// The slot reports through the state's _errno and leaves the global errno alone. Its result is the
// number of bytes used: 0 with EINVAL when fewer than four are left, but 4 with EILSEQ for a bad
// unit, so that the engine can step over it. A good unit comes back as the packed byte code,
// 0x14A0 as 0xA140.
TEST(DenseDescriptor, ReadWideCharacter)
{
    const read_wchar_case cases[] = {
        {"three bytes left", bytes{0xA0, 0x14, 0x00}, 0, EINVAL, 0xDEADBEEF},
        {"one byte left", bytes{0x41}, 0, EINVAL, 0xDEADBEEF},
        {"two-byte code", native_units({0x14A0}), 4, 0, 0xA140},
        {"first two-byte code", native_units({0x100}), 4, 0, 0x8140},
        {"ASCII", native_units({0x41}), 4, 0, 0x41},
        {"NUL", native_units({0}), 4, 0, 0},
        {"composed character stays a plain code", native_units({0x58C}), 4, 0, 0x88A3},
        {"composed 0x8862 stays a plain code", native_units({0x56D}), 4, 0, 0x8862},
        {"0x80 is no dense value; the unit is consumed", native_units({0x80}), 4, EILSEQ, 0xDEADBEEF},
        {"beyond the last dense value", native_units({0x4E46}), 4, EILSEQ, 0xDEADBEEF},
        {"all ones", native_units({0xFFFFFFFF}), 4, EILSEQ, 0xDEADBEEF},
        {"only the first unit is read", native_units({0x41, 0x80}), 4, 0, 0x41},
    };
    for (const read_wchar_case &c : cases) {
        generic_state st{};
        uint32_t inc = 0xDEADBEEF;
        errno = ERRNO_SENTINEL;
        EXPECT_EQ(mod().big5->read_wchar(&st, c.in.data(), c.in.size(), &inc), c.ret) << c.why;
        EXPECT_EQ(st._errno, c.status) << c.why;
        EXPECT_EQ(inc, c.inc) << c.why;
        EXPECT_EQ(errno, ERRNO_SENTINEL) << c.why;
    }
}

struct output_wchar_case {
    const char *why;
    uint32_t inc;
    std::size_t room;
    int ret;
    int status;
    uint32_t unit; // written when ret is 4
};

// Accepts a packed byte code or a pinc, 0xFFFF0000 plus a row of the composition table, and writes
// one four-byte unit. Row 0 is 0x88A3 and gives 0x58C; row 3 is 0x8864 and gives 0x56F.
TEST(DenseDescriptor, OutputWideCharacter)
{
    const output_wchar_case cases[] = {
        {"room 3", 0xA140, 3, 0, E2BIG, 0},
        {"room 0", 0x41, 0, 0, E2BIG, 0},
        {"two-byte code", 0xA140, 4, 4, 0, 0x14A0},
        {"ASCII", 0x41, 4, 4, 0, 0x41},
        {"NUL", 0, 4, 4, 0, 0},
        {"pinc of 0x88A3", 0xFFFF0000, 4, 4, 0, 0x58C},
        {"pinc of 0x8864", 0xFFFF0003, 4, 4, 0, 0x56F},
        {"more room changes nothing", 0xFEFE, 16, 4, 0, 0x4E45},
        // Incs whose bytes are no dense code get the value of "?".
        {"lone byte 0x80", 0x80, 4, 4, 0, 0x3F},
        {"lone byte 0xFF", 0xFF, 4, 4, 0, 0x3F},
        {"lone lead byte", 0x81, 4, 4, 0, 0x3F},
        {"bad trail", 0xA17F, 4, 4, 0, 0x3F},
        {"three bytes whose first two are a code", 0xA14041, 4, 4, 0, 0x3F},
        {"four bytes starting with ASCII", 0x41424344, 4, 4, 0, 0x3F},
        {"pinc without a row", 0xFFFF0009, 4, 4, 0, 0x3F},
    };
    for (const output_wchar_case &c : cases) {
        generic_state st{};
        unsigned char out[16];
        // The filler covers all 16 bytes, so a write beyond the unit shows, as does any write at
        // all when the room is too small.
        std::memset(out, 0xEE, sizeof out);
        errno = ERRNO_SENTINEL;
        EXPECT_EQ(mod().big5->output_wchar(&st, c.inc, out, c.room), c.ret) << c.why;
        EXPECT_EQ(st._errno, c.status) << c.why;
        EXPECT_EQ(errno, ERRNO_SENTINEL) << c.why;
        bytes expected = c.ret == 4 ? native_units({c.unit}) : bytes{};
        expected.resize(sizeof out, 0xEE);
        EXPECT_EQ(hex(bytes(out, out + sizeof out)), hex(expected)) << c.why;
    }
}

// ---- Through the engine ---------------------------------------------------

// A state bound by hand the way a module for a wide-character pair would
// bind it, with this module's composition table.
icvkit::binding wide_binding(const encoding_desc *from, const encoding_desc *to, bool from_wchar, bool to_wchar,
                             int comp_mode, uint32_t flags)
{
    icvkit::binding b{from, to, mod().comp_tab, 4, comp_mode};
    b.from_wchar = from_wchar;
    b.to_wchar = to_wchar;
    b.flags = flags;
    return b;
}

struct engine_case {
    const char *why;
    bytes in;
    uint32_t flags;
    std::size_t room;
    bytes out;
    std::size_t ret;
    int err;
    std::size_t consumed;
};

// The direction picks the whole binding: a wide source reads big5 units into UCS-2 with
// composition mode 1, a wide target writes them from UCS-2 with mode 0.
void run_engine_cases(bool wide_source, std::initializer_list<engine_case> cases)
{
    for (const engine_case &c : cases) {
        // A new state for each case, so that a base letter held for composition or an earlier
        // error cannot reach the next one.
        bound_state b(mod(), wide_binding(wide_source ? mod().big5 : mod().ucs2, wide_source ? mod().ucs2 : mod().big5,
                                          wide_source, !wide_source, wide_source ? 1 : 0, c.flags));
        EXPECT_EQ(b.opened, 1) << c.why;
        call_result r = b.convert(c.in, c.room);
        // Compared on failure too: what was converted before the error stays in the output, and
        // consumed stops in front of the character that failed.
        EXPECT_EQ(hex(r.out), hex(c.out)) << c.why;
        EXPECT_EQ(r.ret, c.ret) << c.why;
        EXPECT_EQ(r.err, c.err) << c.why;
        EXPECT_EQ(r.consumed, c.consumed) << c.why;
    }
}

TEST(DenseThroughEngine, WideSourceToUcs2)
{
    // The unit 0x100 reads well, as code 0x8140, and fails only for want of a mapping, whereas
    // 0x80 is already refused by the reader. Both end in EILSEQ with the unit left unconsumed,
    // unless a flag replaces or drops it.
    run_engine_cases(
        true,
        {
            {"ideographic space", native_units({0x14A0}), 0, 256, ucs2({0x3000}), 0, 0, 4},
            {"ASCII and NUL", native_units({0x41, 0, 0x42}), 0, 256, ucs2({0x41, 0, 0x42}), 0, 0, 12},
            // Read as the plain code, so its private-use value, not the
            // two-unit composition that the byte reader's pinc would give.
            {"composed code read as plain code", native_units({0x58C}), 0, 256, ucs2({0xF344}), 0, 0, 4},
            {"three bytes left", native_units({0x41}) + bytes{1, 2, 3}, 0, 256, ucs2({0x41}), FAIL, EINVAL, 4},
            {"unit 0x80", native_units({0x41, 0x80}), 0, 256, ucs2({0x41}), FAIL, EILSEQ, 4},
            {"unit 0x80 replaced: the whole unit is consumed", native_units({0x80, 0x42}), CV_SUBST_INVALID, 256,
             ucs2({0x3F, 0x42}), 0, 0, 8},
            {"unit 0x80 dropped", native_units({0x80}), CV_DROP_ILLEGAL, 256, {}, 0, 0, 4},
            {"dense code without a mapping", native_units({0x100}), 0, 256, {}, FAIL, EILSEQ, 0},
            {"no room for the second character", native_units({0x41, 0x42}), 0, 2, ucs2({0x41}), FAIL, E2BIG, 4},
        });
}

TEST(DenseThroughEngine, HexEscapeShowsAllFourBytesOfABadUnit)
{
    bound_state b(mod(), wide_binding(mod().big5, mod().ucs2, true, false, 1, CV_HEX_ILLEGAL));
    EXPECT_EQ(b.opened, 1);
    const bytes unit = native_units({0x80});
    std::string expected;
    // Built from the unit's own bytes, so the expectation holds for either byte order; on a
    // little-endian host it is IL--80IL--00IL--00IL--00.
    for (unsigned char byte : unit) {
        static const char digits[] = "0123456789ABCDEF";
        expected += "IL--";
        expected += digits[byte >> 4];
        expected += digits[byte & 15];
    }
    call_result r = b.convert(unit, 256);
    EXPECT_EQ(hex(r.out), hex(ucs2(expected)));
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.consumed, 4u);
}

TEST(DenseThroughEngine, Ucs2ToWideTarget)
{
    // Input counts two bytes per UCS-2 character and output four per unit. With room 7 the first
    // unit fits and the three bytes left cannot take the second, so 2 bytes are consumed and the
    // call ends in E2BIG. A composed pair consumes 4 bytes for a single unit.
    run_engine_cases(
        false,
        {
            {"ASCII", ucs2("AB"), 0, 256, native_units({0x41, 0x42}), 0, 0, 4},
            {"NUL", ucs2({0}), 0, 256, native_units({0}), 0, 0, 2},
            // Composed on input into the pinc of 0x88A3, which the wide
            // output writes as that code's dense value.
            {"composition becomes the pinc of 0x88A3", ucs2({0x00EA, 0x0304}), 0, 256, native_units({0x58C}), 0, 0,
             4},
            {"composition becomes the pinc of 0x8862", ucs2({0x00CA, 0x0304}), 0, 256, native_units({0x56D}), 0, 0,
             4},
            {"room 3", ucs2("A"), 0, 3, {}, FAIL, E2BIG, 0},
            {"room for one unit of two", ucs2("AB"), 0, 7, native_units({0x41}), FAIL, E2BIG, 2},
            {"no reverse mapping: ? as a dense value, counted", ucs2({0x3000}), 0, 256, native_units({0x3F}), 2, 0,
             2},
        });
}

} // namespace
