// State across calls against any chunking: with hex-escape restoration in
// the flag word, feeding the input in random pieces with random output room,
// then resetting with output, gives the bytes of one call followed by one
// reset, also where a candidate broken after a call boundary holds the start
// of another escape.  A candidate held at a call boundary comes out exactly
// once, either restored to its byte or written as ordinary characters.  Restored bytes
// are single raw bytes in the output stream.

#include <random>

#include "module.h"
#include "translit_plugin.h"

using namespace icvtest;

namespace {

// The module copy with the test plug-in, so that CV_TRANSLIT does real work.
module &with_plugin()
{
    static module m(ICV_MODULE_TRANSLIT_FILE);
    return m;
}

void *open_descriptor(int flags)
{
    module &m = with_plugin();
    void *cd = m.open_attr(flags, nullptr);
    EXPECT_NE(cd, ICV_FAILED);
    void *h = static_cast<generic_state *>(cd)->translit_handle;
    auto set = reinterpret_cast<translit_plugin_set_fn>(dlsym(h, "translit_plugin_set"));
    EXPECT_NE(set, nullptr);
    if (set)
        set(TRANSLIT_ONE_A);
    return cd;
}

using icvkit::stream_result;

stream_result convert_whole(const bytes &in, int flags)
{
    void *cd = open_descriptor(flags);
    const stream_result r = icvkit::in_one_call(with_plugin(), cd, in);
    with_plugin().close(cd);
    return r;
}

// Feeds the input in chunks of the given sizes with the given output rooms
// (both cycled) through the shared driver, then flushes in rooms of one
// byte upwards.
stream_result convert_chunked(const bytes &in, int flags, const std::vector<std::size_t> &chunks,
                              const std::vector<std::size_t> &rooms)
{
    void *cd = open_descriptor(flags);
    icvkit::stream_plan plan;
    plan.chunks = chunks;
    plan.rooms = rooms;
    const stream_result r = icvkit::in_pieces(with_plugin(), cd, in, plan);
    with_plugin().close(cd);
    return r;
}

std::string hex_of(const stream_result &r) { return hex(bytes(r.out.begin(), r.out.end())); }

bytes random_text(std::mt19937 &rng, int tokens)
{
    static const std::vector<bytes> pieces = {
        raw("a"),      raw("4"),      raw("-"),       raw("\n"),     {0xA1, 0x40},   {0x88, 0x62},
        {0x87, 0x45},  {0x8B, 0xC3},  {0x81, 0x40},   {0x80},        {0xFF},         {0x88, 0x0A},
        {0xA1},        raw("IL--41"), raw("IL--a0"),  raw("NI--4F"), raw("NI--87"),  raw("IL--4g"),
        raw("il--41"), raw("IL-"),    raw("NI--4"),   raw("I"),      raw("N"),       raw("IL--"),
        raw("NL--41"), raw("IL--FF")};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    bytes text;
    for (int i = 0; i < tokens; ++i)
        text = text + pieces[pick(rng)];
    return text;
}

// At least one unhex bit, and any of the header's other bits.
int random_flags(std::mt19937 &rng)
{
    static const int unhex[] = {CV_UNHEX_ILLEGAL, CV_UNHEX_NON_IDENTICAL, CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL};
    return unhex[rng() % std::size(unhex)] | random_flag_word(rng, CV_ALL_FLAGS & ~UNHEX_BITS);
}

TEST(StateChunking, AnyChunkingWithResetGivesOneCallWithReset)
{
    ASSERT_NE(with_plugin().handle, nullptr) << dlerror();
    std::mt19937 rng(20261221);
    for (int iteration = 0; iteration < 4000; ++iteration) {
        const int flags = random_flags(rng);
        const bytes in = random_text(rng, 1 + static_cast<int>(rng() % 10));
        std::vector<std::size_t> chunks, rooms;
        for (int i = 0; i < 4; ++i) {
            chunks.push_back(1 + rng() % 5);
            rooms.push_back(1 + rng() % 9);
        }
        const stream_result whole = convert_whole(in, flags);
        const stream_result pieces = convert_chunked(in, flags, chunks, rooms);
        ASSERT_EQ(whole.broken, nullptr) << hex(in);
        ASSERT_EQ(pieces.broken, nullptr) << hex(in) << " flags " << std::hex << flags;
        ASSERT_EQ(hex_of(pieces), hex_of(whole)) << hex(in) << " flags " << std::hex << flags;
        ASSERT_EQ(pieces.consumed, whole.consumed) << hex(in);
        ASSERT_EQ(pieces.status, whole.status) << hex(in);
        ASSERT_EQ(pieces.non_identical, whole.non_identical) << hex(in);
    }
}

// A candidate still open at the end of the input comes out once, as the
// ordinary characters it is made of, wherever the input is cut.
TEST(StateChunking, OpenCandidateAtTheEndComesOutOnce)
{
    const struct {
        const char *text;
        int flags;
    } rows[] = {{"abIL--4", CV_UNHEX_ILLEGAL},
                {"xNI-", CV_UNHEX_NON_IDENTICAL},
                {"IL--41I", CV_UNHEX_ILLEGAL},
                {"NI--41IL", CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL}};
    for (const auto &row : rows) {
        const std::string text = row.text;
        // What is expected, written out by hand: a leading full escape is
        // its byte, everything else UCS-2.
        bytes expected;
        std::string rest = text;
        if (text.rfind("IL--41", 0) == 0 || text.rfind("NI--41", 0) == 0) {
            expected = {0x41};
            rest = text.substr(6);
        }
        expected = expected + ucs2(rest);
        const bytes in = raw(text);
        for (std::size_t split = 1; split <= in.size(); ++split) {
            for (std::size_t room : {1u, 2u, 64u}) {
                const stream_result o = convert_chunked(in, row.flags, {split, in.size()}, {room});
                EXPECT_EQ(o.broken, nullptr) << text << " split " << split << " room " << room;
                EXPECT_EQ(hex_of(o), hex(expected)) << text << " split " << split << " room " << room;
                EXPECT_EQ(o.consumed, in.size());
            }
        }
    }
}

} // namespace
