// A host that converts input as it arrives (a byte per call, or a piece per
// call) and drains a small output buffer after every E2BIG, as iconv callers
// do.  Whenever the output room fits the larger of what is held (an escape
// candidate, a composition prefix) and the whole output of the next
// character, every call must write or consume something, so a run ends
// within a bound on its calls; and the total output after the closing reset
// must not depend on the room.

#include <algorithm>
#include <cctype>
#include <random>

#include "pairs.h"

using namespace icvtest;

namespace {

// ---- The host ------------------------------------------------------------------

using icvkit::conv_call;
using icvkit::stream_result;

// One descriptor of a run: its calls, and its state for the counts.
struct descriptor {
    conv_call conv;
    const generic_state *st;
};

// `arrivals` holds the input length after each arrival, ascending, the last
// one the whole input.  A call gets everything that arrived and is not yet
// consumed; the next arrival comes when a call took all of it (or waits for
// more, EINVAL).  E2BIG is answered by calling again with a fresh buffer of
// the same room, EILSEQ by stepping over the byte (the kit's driver, with
// every E2BIG without progress counted as a stall: the rooms tried are all
// at least what is held and what comes next).  The closing reset gets the
// same room.
stream_result feed(const descriptor &d, const bytes &in, const std::vector<std::size_t> &arrivals, std::size_t room)
{
    icvkit::stream_plan plan;
    plan.chunks.clear();
    std::size_t before = 0;
    for (std::size_t end : arrivals) {
        plan.chunks.push_back(end - before);
        before = end;
    }
    plan.rooms = {room};
    plan.unit = 1; // a restored escape is one raw byte
    plan.progress_room = room;
    plan.flush_room = room;
    plan.skip_illegal = true;
    plan.max_calls = 4 * in.size() + 16;
    return icvkit::in_pieces(d.conv, d.st, in.data(), in.size(), plan);
}

std::vector<std::size_t> byte_per_call(const bytes &in)
{
    std::vector<std::size_t> a;
    for (std::size_t i = 1; i <= in.size(); ++i)
        a.push_back(i);
    return a;
}

// ---- Inputs for the module -----------------------------------------------------

enum class kind { plain, composed, beyond_bmp, illegal_byte, unmapped_code };

struct token {
    bytes b;
    kind k;
};

token text(const char *s) { return {raw(s), kind::plain}; }

const token IDEOGRAPH{{0xA4, 0x40}, kind::plain};
const token COMPOSED{{0x88, 0x62}, kind::composed};
const token COMPOSED_2{{0x88, 0xA5}, kind::composed};
const token BEYOND_BMP{{0x87, 0x45}, kind::beyond_bmp};
const token ILLEGAL{{0x80}, kind::illegal_byte};
const token UNMAPPED{{0x81, 0x40}, kind::unmapped_code};

// Output of one source character of the token (the largest, for text).
std::size_t char_output(const token &t, int flags)
{
    switch (t.k) {
    case kind::plain:
        return 2;
    case kind::composed:
        return 4;
    case kind::beyond_bmp:
        if (flags & CV_DROP_NON_IDENTICAL)
            return 0;
        return (flags & CV_HEX_NON_IDENTICAL) ? 2 * 6 * t.b.size() : 2;
    case kind::illegal_byte:
    case kind::unmapped_code:
        if (flags & CV_DROP_ILLEGAL)
            return 0;
        if (flags & CV_SUBST_INVALID)
            return 2;
        return (flags & CV_HEX_ILLEGAL) ? 2 * 6 * t.b.size() : 0;
    }
    return 0;
}

bool starts_candidate(unsigned char c, int flags)
{
    return (c == 'I' && (flags & CV_UNHEX_ILLEGAL)) || (c == 'N' && (flags & CV_UNHEX_NON_IDENTICAL));
}

// Output of the longest run of values an escape candidate can hold in this
// text: up to five characters, two bytes each once written out.
std::size_t longest_held_run(const bytes &in, int flags)
{
    static const std::string patterns[] = {"IL--", "NI--"};
    std::size_t longest = 0;
    for (std::size_t s = 0; s < in.size(); ++s) {
        if (!starts_candidate(in[s], flags))
            continue;
        const std::string &p = in[s] == 'I' ? patterns[0] : patterns[1];
        std::size_t k = 0;
        while (s + k < in.size() && k < 5) {
            const unsigned char c = in[s + k];
            const bool ok = k < 4 ? c == static_cast<unsigned char>(p[k]) : std::isxdigit(c) != 0;
            if (!ok)
                break;
            ++k;
        }
        longest = std::max(longest, 2 * k);
    }
    return longest;
}

struct sample {
    bytes in;
    std::vector<std::size_t> token_ends; // one arrival per token
    std::size_t largest_char = 0;
};

sample make_sample(const std::vector<token> &tokens, int flags)
{
    sample s;
    for (const token &t : tokens) {
        s.in = s.in + t.b;
        s.token_ends.push_back(s.in.size());
        s.largest_char = std::max(s.largest_char, char_output(t, flags));
    }
    return s;
}

std::vector<std::vector<token>> module_inputs()
{
    const std::vector<token> held = {text("IL-"), text("IL--4"), text("NI--8"), text("NI--"), text("I")};
    const std::vector<token> next = {text("x"),  IDEOGRAPH,      COMPOSED,       BEYOND_BMP,
                                     ILLEGAL,    UNMAPPED,       text("IL--41"), text("NI--87"),
                                     text("I"),  text("IL--4g"), text("\n")};
    std::vector<std::vector<token>> inputs;
    for (const token &h : held)
        for (const token &n : next)
            inputs.push_back({h, n, text("a")});
    // Mixed texts with a fixed seed.
    const std::vector<token> pool = {text("IL-"), text("IL--4"), text("NI--8"), text("IL--41"), text("NI--4F"),
                                     text("ab"),  IDEOGRAPH,     COMPOSED,      COMPOSED_2,     BEYOND_BMP,
                                     ILLEGAL,     UNMAPPED,      text("I"),     text("N"),      text("-")};
    std::mt19937 rng(20261221);
    for (int i = 0; i < 40; ++i) {
        std::vector<token> t;
        const std::size_t n = 2 + rng() % 7;
        for (std::size_t k = 0; k < n; ++k)
            t.push_back(pool[rng() % pool.size()]);
        inputs.push_back(t);
    }
    return inputs;
}

// The flag words that hold (an unhex bit) with each illegal-input and each
// non-identical policy.  The module has no transliteration plug-in here, so
// CV_TRANSLIT falls back to "?".
std::vector<int> holding_flag_words()
{
    const int unhex[] = {CV_UNHEX_ILLEGAL, CV_UNHEX_NON_IDENTICAL, CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL};
    const int illegal[] = {0, CV_DROP_ILLEGAL, CV_SUBST_INVALID, CV_HEX_ILLEGAL};
    const int non_identical[] = {0, CV_DROP_NON_IDENTICAL, CV_HEX_NON_IDENTICAL, CV_TRANSLIT};
    std::vector<int> words;
    for (int u : unhex)
        for (int i : illegal)
            for (int n : non_identical)
                words.push_back(u | i | n);
    return words;
}

// Runs compared so far, so that a test can tell that its loops ran.
std::size_t &runs_checked()
{
    static std::size_t n = 0;
    return n;
}

constexpr std::size_t AMPLE = 4096;
// Past this room every call of these inputs writes all it can: the held run
// (10 bytes at most) and the output of the longest piece (24 bytes).
constexpr std::size_t ROOM_THAT_FITS_EVERY_CALL = 40;

std::string describe(const stream_result &r)
{
    return std::string(r.broken ? r.broken : "") +
           (r.stalled ? " (first at byte " + std::to_string(r.stall_at) + ")" : "") + ", " +
           std::to_string(r.calls) + " calls";
}

// Runs one input under one feed at every room from `smallest` up and at
// ample room, on fresh descriptors.
template <typename Open, typename Close>
void expect_progress_and_same_output(Open open, Close close, const bytes &in, const std::vector<std::size_t> &arrivals,
                                     std::size_t smallest, const std::string &label)
{
    descriptor d = open();
    const stream_result ample = feed(d, in, arrivals, AMPLE);
    close(d);
    ASSERT_EQ(ample.broken, nullptr) << label << ": " << describe(ample);
    for (std::size_t room = smallest; room <= ROOM_THAT_FITS_EVERY_CALL; ++room) {
        d = open();
        const stream_result r = feed(d, in, arrivals, room);
        close(d);
        ASSERT_EQ(r.broken, nullptr) << label << " room " << room << ": " << describe(r);
        ASSERT_EQ(r.flush_calls, 1u) << label << " room " << room << ": the closing reset did not fit";
        ASSERT_EQ(hex(r.out), hex(ample.out)) << label << " room " << room;
        ASSERT_EQ(r.consumed, ample.consumed) << label << " room " << room;
        ASSERT_EQ(r.status, ample.status) << label << " room " << room;
        runs_checked() += 1;
    }
}

// A descriptor of a module opened with `flags`.
descriptor open_on(const module &m, int flags)
{
    void *cd = m.open_attr(flags, nullptr);
    EXPECT_NE(cd, ICV_FAILED);
    return {icvkit::module_call(m, cd), static_cast<const generic_state *>(cd)};
}

void close_on(const module &m, const descriptor &d) { m.close(const_cast<generic_state *>(d.st)); }

TEST(StreamingProgress, HeldEscapeCandidatesNeverStallAndRoomChangesNothing)
{
    const auto inputs = module_inputs();
    for (int flags : holding_flag_words()) {
        auto open = [flags] { return open_on(mod(), flags); };
        auto close = [](const descriptor &d) { close_on(mod(), d); };
        for (const auto &tokens : inputs) {
            const sample s = make_sample(tokens, flags);
            const std::size_t smallest = std::max({longest_held_run(s.in, flags), s.largest_char, std::size_t{1}});
            const std::string label = "flags " + std::to_string(flags) + " input " + hex(s.in);
            expect_progress_and_same_output(open, close, s.in, byte_per_call(s.in), smallest,
                                            label + " a byte per call");
            expect_progress_and_same_output(open, close, s.in, s.token_ends, smallest, label + " a piece per call");
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    EXPECT_GT(runs_checked(), holding_flag_words().size() * inputs.size() * 2 * 10);
}

// The case a new user meets first: "IL-" held, then "x", a byte per call
// with 6 bytes of room.  The held values come out in the call that brings
// "x", and "x" in the next.
TEST(StreamingProgress, HeldPrefixThenAByteWithRoomForThePrefix)
{
    const descriptor d = open_on(mod(), CV_UNHEX_ILLEGAL);
    const bytes in = raw("IL-x");
    const stream_result r = feed(d, in, byte_per_call(in), 6);
    close_on(mod(), d);
    EXPECT_EQ(r.broken, nullptr) << describe(r);
    EXPECT_EQ(hex(r.out), hex(ucs2("IL-x")));
    EXPECT_EQ(r.calls, 5u); // I, L, -, x (E2BIG after writing "IL-"), x
}

// ---- Held composition values ----------------------------------------------------

// A binding that composes on input (composed_target of module.h).
TEST(StreamingProgress, HeldCompositionValuesNeverStallAndRoomChangesNothing)
{
    const bytes base_upper = ucs2({0x00CA}), base_lower = ucs2({0x00EA}), macron = ucs2({0x0304}),
                caron = ucs2({0x030C}), letter = ucs2("A"), bom = ucs2({0xFEFF}), bad_unit = ucs2({0xFFFF});
    const std::vector<bytes> pool = {base_upper, base_lower, macron, caron, letter, bom, bad_unit};
    std::mt19937 rng(7);
    for (int flags : {0, CV_DROP_ILLEGAL, CV_SUBST_INVALID, CV_HEX_ILLEGAL}) {
        // A held base letter is one value (2 bytes); the next character is
        // at most a composed code (4 bytes) or an escaped unit (24 bytes).
        const std::size_t smallest = (flags & (CV_DROP_ILLEGAL | CV_SUBST_INVALID)) == 0 && (flags & CV_HEX_ILLEGAL)
                                         ? 24
                                         : 4;
        std::vector<bound_state *> open_states;
        auto open = [&open_states, flags]() {
            auto *b = new bound_state(mod(), mod().ucs2, composed_target(), mod().comp_tab, 4, 0);
            b->st->flags = static_cast<uint32_t>(flags);
            open_states.push_back(b);
            return descriptor{icvkit::engine_call(mod(), b->st), b->st};
        };
        auto close = [&open_states](const descriptor &) {
            delete open_states.back();
            open_states.pop_back();
        };
        for (int i = 0; i < 60; ++i) {
            bytes in;
            std::vector<std::size_t> unit_ends;
            const std::size_t n = 2 + rng() % 6;
            for (std::size_t k = 0; k < n; ++k) {
                in = in + pool[rng() % pool.size()];
                unit_ends.push_back(in.size());
            }
            const std::string label = "flags " + std::to_string(flags) + " input " + hex(in);
            expect_progress_and_same_output(open, close, in, byte_per_call(in), smallest, label + " a byte per call");
            expect_progress_and_same_output(open, close, in, unit_ends, smallest, label + " a unit per call");
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

// ---- A module that composes on input and restores escapes -----------------

// UCS-2BE%BIG5-HKSCS2008: base letters held for a mark and escape
// candidates held for their digits, in every order, a byte or a unit per
// call.  Held: a base letter (2 bytes of Big5) or five candidate characters
// (5 bytes); the next character writes at most a composed code (2 bytes) or
// an escaped unit (12 bytes).
TEST(StreamingProgress, WayBackModuleHeldBaseAndCandidatesNeverStall)
{
    const module &m = way_back_module("UCS-2BE");
    ASSERT_NE(m.handle, nullptr);
    const std::vector<bytes> pool = {ucs2({0x00CA}), ucs2({0x00EA}), ucs2({0x0304}), ucs2({0x030C}), ucs2("A"),
                                     ucs2("IL-"),    ucs2("-8"),     ucs2("NI--"),   ucs2("0"),     ucs2({0xFEFF}),
                                     ucs2({0xFFFF}), ucs2({0xFFFD}), ucs2({0x4E00})};
    std::mt19937 rng(14);
    const std::size_t before = runs_checked();
    for (int flags : holding_flag_words()) {
        const bool escapes = (flags & (CV_HEX_ILLEGAL | CV_HEX_NON_IDENTICAL)) != 0;
        const std::size_t smallest = escapes ? 12 : 5;
        auto open = [&m, flags] { return open_on(m, flags); };
        auto close = [&m](const descriptor &d) { close_on(m, d); };
        for (int i = 0; i < 6; ++i) {
            bytes in;
            std::vector<std::size_t> piece_ends;
            const std::size_t n = 2 + rng() % 7;
            for (std::size_t k = 0; k < n; ++k) {
                in = in + pool[rng() % pool.size()];
                piece_ends.push_back(in.size());
            }
            const std::string label = "flags " + std::to_string(flags) + " input " + hex(in);
            expect_progress_and_same_output(open, close, in, byte_per_call(in), smallest, label + " a byte per call");
            expect_progress_and_same_output(open, close, in, piece_ends, smallest, label + " a piece per call");
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    EXPECT_GT(runs_checked() - before, holding_flag_words().size() * 6 * 2 * 10);
}

} // namespace
