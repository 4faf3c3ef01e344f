// BIG5-HKSCS2008%UTF-8's AVX2 block decoder, on the test copy that forces
// its path (bulk_paths/avx2) and on the module as built: it is chosen by
// what the text does, and where it runs it must give exactly what the
// plain loops and the steps give, read nothing past the input and write
// nothing past the room.


#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "kit/guarded_page.h"
#include "bulk_copies.h"
#include "lockstep.h"
#include "pairs.h"

using namespace icvtest;

namespace {

// The UTF-8 pair's test copy with a path forced (tests/bulk_copies.h), or
// null where this build has none (the avx2 path is x86-64's).
const bulk_copy *utf8_copy(const std::string &path)
{
    for (const bulk_copy &c : bulk_copies())
        if (c.path == path && std::string(c.pair->to) == "UTF-8" && icvkit::reads_big5(*c.pair))
            return &c;
    return nullptr;
}

const module &copy_on(const std::string &path) { return load_copy(*utf8_copy(path)); }

// Codes of the table by the UTF-8 length of their value.
struct code_pools {
    std::vector<uint32_t> three, two, four;
};

const code_pools &pools()
{
    static const code_pools p = [] {
        code_pools c;
        for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i) {
            const code_pair row = mod().unicode_tab[i];
            if (row.key == 0x8862 || row.key == 0x8864 || row.key == 0x88A3 || row.key == 0x88A5)
                continue; // composed: the step's
            (row.value > 0xFFFF ? c.four : row.value < 0x800 ? c.two : c.three).push_back(row.key);
        }
        return c;
    }();
    return p;
}

// Text of the decoder's shape (single ASCII characters between short runs
// of two-byte characters), with what `odd` adds now and then: characters
// beyond U+FFFF, two-byte forms, ASCII runs longer than a copy, and (with
// `damaged`) the step's input: illegal and unmapped codes, composed
// characters, bytes that begin no character, NUL, a lone lead.
bytes dense_text(std::mt19937 &rng, std::size_t size, bool damaged)
{
    const code_pools &p = pools();
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto code = [](bytes &b, uint32_t c) {
        b.push_back(static_cast<unsigned char>(c >> 8));
        b.push_back(static_cast<unsigned char>(c));
    };
    bytes b;
    while (b.size() < size) {
        b.push_back(static_cast<unsigned char>(0x20 + pick(0x5F)));
        for (std::size_t n = 1 + pick(3); n != 0; --n)
            code(b, p.three[pick(p.three.size())]);
        switch (pick(damaged ? 40 : 30)) {
        case 0:
        case 1:
            code(b, p.four[pick(p.four.size())]);
            break;
        case 2:
            code(b, p.two[pick(p.two.size())]);
            break;
        case 3:
            for (std::size_t n = 17 + pick(60); n != 0; --n)
                b.push_back(static_cast<unsigned char>(0x20 + pick(0x5F)));
            break;
        case 30:
            code(b, 0x8862 + 2 * static_cast<uint32_t>(pick(2))); // composed
            break;
        case 31:
            code(b, static_cast<uint32_t>((0x81 + pick(0x7E)) << 8 | (0x40 + pick(0xC0)))); // maybe unmapped
            break;
        case 32:
            b.push_back(pick(2) == 0 ? 0x80 : 0xFF);
            break;
        case 33:
            b.push_back(0);
            break;
        case 34:
            b.push_back(static_cast<unsigned char>(0x81 + pick(0x7E))); // a lead, then ASCII
            break;
        default:
            break;
        }
    }
    return b;
}

// One call of a descriptor's bulk converter on `in` with `room` bytes of
// output and guard bytes past it.
struct bulk_call {
    std::size_t consumed;
    bytes out;
    int status;
    bool guard_kept;
};

bulk_call call_bulk(generic_state *st, const bytes &in, std::size_t room)
{
    constexpr std::size_t GUARD = 32;
    bytes buf(room + GUARD, 0x5A);
    const char *ip = reinterpret_cast<const char *>(in.data());
    std::size_t il = in.size();
    char *op = reinterpret_cast<char *>(buf.data());
    std::size_t ol = room;
    st->_errno = 0;
    st->fast_convert(st, &ip, &il, &op, &ol);
    bulk_call r{in.size() - il, bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(room - ol)),
                st->_errno, std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(room), buf.end(),
                                        [](unsigned char c) { return c == 0x5A; })};
    return r;
}

// A descriptor of the avx2 copy whose converter has switched to the
// decoder: a call on dense text leaves the decoder's twin installed.
void *warmed(const module &m, int flags = 0)
{
    void *cd = m.open_attr(flags, nullptr);
    std::mt19937 rng(5);
    const generic_bulk_fn fresh = state(cd)->fast_convert;
    const bytes text = dense_text(rng, 4096, false);
    call(m, cd, text, text.size() * 3);
    EXPECT_NE(state(cd)->fast_convert, fresh) << "dense text did not switch to the decoder";
    return cd;
}

class Utf8BlockDecoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (utf8_copy("avx2") == nullptr)
            GTEST_SKIP() << "this build has no avx2 path";
        if (!runs_here("avx2"))
            GTEST_SKIP() << "this processor cannot run the avx2 path";
        ASSERT_NE(utf8_copy("plain"), nullptr);
        ASSERT_NE(copy_on("avx2").handle, nullptr) << dlerror();
        ASSERT_NE(copy_on("plain").handle, nullptr) << dlerror();
    }
};

// The path follows the text, and the descriptor keeps it between calls:
// dense text switches to the decoder, long runs of ideographs hand back,
// and the module as built (where the processor has AVX2) chooses alike.
TEST_F(Utf8BlockDecoder, TheTextChoosesThePathAndTheDescriptorKeepsIt)
{
    std::mt19937 rng(11);
    bytes ideographs;
    for (int i = 0; i < 3000; ++i) {
        const uint32_t c = pools().three[rng() % pools().three.size()];
        ideographs.push_back(static_cast<unsigned char>(c >> 8));
        ideographs.push_back(static_cast<unsigned char>(c));
    }
    for (const module *m : {&copy_on("avx2"), static_cast<const module *>(&pair_module("UTF-8"))}) {
        void *cd = m->open();
        const generic_bulk_fn fresh = state(cd)->fast_convert;
        const bytes dense = dense_text(rng, 4096, false);
        call(*m, cd, dense, dense.size() * 3);
        const generic_bulk_fn in_blocks = state(cd)->fast_convert;
        EXPECT_NE(in_blocks, fresh);
        call(*m, cd, dense, dense.size() * 3);
        EXPECT_EQ(state(cd)->fast_convert, in_blocks) << "the descriptor left the decoder on dense text";
        call(*m, cd, ideographs, ideographs.size() * 3);
        EXPECT_EQ(state(cd)->fast_convert, fresh) << "long runs stayed in the decoder";
        m->close(cd);
    }
    // The plain copy never switches.
    void *cd = copy_on("plain").open();
    const generic_bulk_fn fresh = state(cd)->fast_convert;
    const bytes dense = dense_text(rng, 4096, false);
    call(copy_on("plain"), cd, dense, dense.size() * 3);
    EXPECT_EQ(state(cd)->fast_convert, fresh);
    copy_on("plain").close(cd);
}

// Long dense inputs, clean and damaged, in random pieces (up to a few
// blocks and more), rooms and flag words, against the steps call by call.
TEST_F(Utf8BlockDecoder, SameResultsAsTheStepsOnDenseTextInRandomCalls)
{
    std::mt19937 rng(20270102);
    const lockstep_plan plan = {3000, [](std::mt19937 &r) -> std::size_t {
                                    switch (r() % 5) {
                                    case 0:
                                        return 1 + r() % 40;
                                    case 1:
                                        return 100 + r() % 300; // about a block's room
                                    default:
                                        return 4096 + r() % 8192;
                                    }
                                }};
    std::size_t calls = 0;
    for (int round = 0; round < 300 && !::testing::Test::HasFailure(); ++round) {
        const bool damaged = round % 2 == 1;
        const bytes in = dense_text(rng, 2000 + rng() % 12000, damaged);
        const int flags = rng() % 3 == 0 ? 0 : random_flag_word(rng);
        const bool whole_string = rng() % 8 == 0;
        calls += run_lockstep(copy_on("avx2"), copy_on("avx2").open_attr(flags, nullptr), in, flags, whole_string,
                              rng, plan,
                              "round " + std::to_string(round) + " flags " + std::to_string(flags) +
                                  (damaged ? " damaged" : ""));
    }
    EXPECT_GT(calls, 1000u);
}

// At the decoder's edges, one call of a warmed descriptor's converter takes
// exactly what the plain loops take, writes the same bytes (and those are
// the steps'), ends a stream call inside a character as they do, and
// writes nothing past the room.
TEST_F(Utf8BlockDecoder, EdgesTakeWhatThePlainLoopsTake)
{
    std::mt19937 rng(3);
    const bytes base = dense_text(rng, 600, false);
    auto at_block_end = [&](std::size_t k, const bytes &tail) {
        bytes b(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(k));
        return b + tail + base;
    };
    const bytes a140 = {0xA4, 0x40};
    const bytes beyond = {0x87, 0x45};
    struct edge {
        const char *why;
        bytes in;
        std::size_t room;
    };
    std::vector<edge> edges = {
        {"taken whole", base, 4096},
        {"an illegal byte deep in a block", at_block_end(150, {0x80}), 4096},
        {"a byte that begins no character", at_block_end(151, {0xFF, 0x41}), 4096},
        {"an unmapped code", at_block_end(152, {0x81, 0x40}), 4096},
        {"a composed character", at_block_end(153, {0x88, 0x62}), 4096},
        {"a lead before an ASCII byte that is no trail", at_block_end(154, {0xA4, 0x0A}), 4096},
        {"characters beyond U+FFFF, two in a row", at_block_end(155, beyond + beyond), 4096},
        {"NUL between two-byte characters", at_block_end(156, bytes{0} + a140), 4096},
        {"a long ASCII run in a block", at_block_end(157, raw(std::string(45, 'q'))), 4096},
        {"input ends at a lone lead", base + bytes{0xA4}, 4096},
        {"input ends in a character beyond U+FFFF", base + bytes{0x87}, 4096},
    };
    for (std::size_t room : {131, 146, 147, 148, 200, 333, 1000})
        edges.push_back({"the end of the room", base, room});
    for (std::size_t len : {60, 64, 65, 79, 80, 81, 95, 96, 97, 143, 144, 145})
        edges.push_back({"a short input", bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(len)), 4096});
    // A lead at every position of the first blocks.
    for (std::size_t k = 40; k < 140; ++k)
        edges.push_back({"a lead at each position", at_block_end(k, raw("x") + a140), 4096});

    for (const edge &e : edges) {
        SCOPED_TRACE(std::string(e.why) + " (" + std::to_string(e.in.size()) + " bytes, room " +
                     std::to_string(e.room) + ")");
        void *cd = warmed(copy_on("avx2"));
        void *p = copy_on("plain").open();
        const bulk_call got = call_bulk(state(cd), e.in, e.room);
        const bulk_call plain = call_bulk(state(p), e.in, e.room);
        EXPECT_TRUE(got.guard_kept) << "written past the room";
        EXPECT_EQ(got.consumed, plain.consumed);
        EXPECT_EQ(hex(got.out), hex(plain.out));
        EXPECT_EQ(got.status, plain.status);
        void *g = copy_on("avx2").open();
        state(g)->fast_convert = nullptr;
        const bytes prefix(e.in.begin(), e.in.begin() + static_cast<std::ptrdiff_t>(got.consumed));
        EXPECT_EQ(hex(got.out), hex(call(copy_on("avx2"), g, prefix, prefix.size() * 3 + 4).out));
        copy_on("avx2").close(g);
        copy_on("plain").close(p);
        copy_on("avx2").close(cd);
    }
}

// The input ends at the end of a readable page, the next one unmapped: a
// decoder that read past the input (its read-ahead, a tail) would fault.
TEST_F(Utf8BlockDecoder, ReadsNothingPastTheInput)
{
    icvkit::guarded_page page;
    ASSERT_TRUE(page.ready());
    std::mt19937 rng(17);
    void *cd = warmed(copy_on("avx2"));
    void *g = copy_on("avx2").open();
    state(g)->fast_convert = nullptr;
    for (std::size_t len = 1; len <= 400 && !::testing::Test::HasFailure(); ++len) {
        const bytes text = dense_text(rng, len, len % 3 == 0);
        unsigned char *at = page.place(text.data(), len);
        const bytes in(at, at + len);
        for (std::size_t room : {len * 3 + 8, len}) {
            bytes out(room);
            const char *ip = reinterpret_cast<const char *>(at);
            std::size_t il = len;
            char *op = reinterpret_cast<char *>(out.data());
            std::size_t ol = room;
            state(cd)->_errno = 0;
            state(cd)->fast_convert(state(cd), &ip, &il, &op, &ol);
            const bytes prefix(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len - il));
            EXPECT_EQ(hex(bytes(out.data(), reinterpret_cast<unsigned char *>(op))),
                      hex(call(copy_on("avx2"), g, prefix, prefix.size() * 3 + 4).out))
                << len;
        }
    }
    copy_on("avx2").close(g);
    copy_on("avx2").close(cd);
}

} // namespace
