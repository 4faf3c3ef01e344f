// The sweep every case table runs through, for any pair of the list: the
// case behind 0 to 31 ASCII characters (so that it lands at every place of the
// bulk converter's blocks), split at every input position and fed through
// the smallest output rooms, with the pair's bulk converter on and off.
// One call must give the case's exact bytes, result and consumption; every
// way of feeding it must give the outcome of that one call.  (The whole
// sweep of the conversion cases takes a few seconds under valgrind, so
// every build runs all of it.)
#pragma once

#include <string>

#include "pairs.h"

namespace icvtest {

inline constexpr std::size_t SWEEP_PREFIX_MAX = 31;
inline constexpr const char SWEEP_ASCII[] = "abcdefghijklmnopqrstuvwxyz0123456789";
static_assert(sizeof SWEEP_ASCII - 1 > SWEEP_PREFIX_MAX);

// What one call on a fresh descriptor gives for the case alone.
struct expectation {
    bytes out; // in the pair's target encoding
    std::size_t ret;
    int err;
    std::size_t consumed;
};

inline std::string describe(const icvkit::stream_result &r)
{
    return "status " + std::to_string(r.status) + " consumed " + std::to_string(r.consumed) + " non-identical " +
           std::to_string(r.non_identical) + " out " + hex(bytes(r.out.begin(), r.out.end())) +
           (r.broken ? std::string(" broken: ") + r.broken : std::string());
}

// The sweep of one case through one pair (its module as built, or `copy`,
// a test copy of it); the first difference fails the test with where it
// was found.
inline void sweep_case(const icvkit::pair_desc &p, const bytes &in, int flags, const expectation &e,
                       const module *copy = nullptr)
{
    const module &m = copy != nullptr ? *copy : icvkit::load(p);
    ASSERT_NE(m.handle, nullptr) << icvkit::module_file(p) << ": " << dlerror();
    const bytes ascii = raw(std::string(SWEEP_ASCII, SWEEP_PREFIX_MAX));
    // The ASCII prefix in the pair's source and target forms (two bytes a
    // character in UTF-16), written by the C library.
    const bytes ascii_in = recode(ascii, "ASCII", p.peer_from);
    const bytes ascii_out = recode(ascii, "ASCII", p.peer_to);
    ASSERT_EQ(ascii_in.size() % ascii.size(), 0u);
    ASSERT_EQ(ascii_out.size() % ascii.size(), 0u);
    const std::size_t per_char_in = ascii_in.size() / ascii.size();
    const std::size_t per_char = ascii_out.size() / ascii.size();
    const unsigned unit = (flags & UNHEX_BITS) ? 1 : p.unit;

    for (const bool bulk : p.bulk ? std::vector<bool>{true, false} : std::vector<bool>{false}) {
        for (std::size_t k = 0; k <= SWEEP_PREFIX_MAX; ++k) {
            const std::string where = std::string(p.module) + (bulk ? " bulk on" : " bulk off") + ", " +
                                      std::to_string(k) + " ASCII characters in front";
            const bytes text = bytes(ascii_in.begin(), ascii_in.begin() + static_cast<long>(k * per_char_in)) + in;
            void *cd = m.open_attr(flags, nullptr);
            ASSERT_NE(cd, ICV_FAILED) << where;
            generic_state *st = static_cast<generic_state *>(cd);
            if (!bulk)
                st->fast_convert = nullptr;

            const call_result r = call(m, cd, {&text, text.size() * icvkit::WHOLE_ROOM_PER_BYTE, false});
            const bytes expected_out = bytes(ascii_out.begin(), ascii_out.begin() + static_cast<long>(k * per_char)) + e.out;
            EXPECT_EQ(hex(r.out), hex(expected_out)) << where;
            EXPECT_EQ(r.ret, e.ret) << where;
            EXPECT_EQ(r.err, e.err) << where;
            EXPECT_EQ(r.consumed, k * per_char_in + e.consumed) << where;
            reset(m, cd, icvkit::WHOLE_ROOM_EXTRA);
            if (::testing::Test::HasFailure()) {
                m.close(cd);
                return;
            }

            const icvkit::conv_call conv = icvkit::module_call(m, cd);
            const icvkit::stream_result whole = icvkit::in_one_call(conv, st, text.data(), text.size());
            EXPECT_EQ(whole.broken, nullptr) << where << ": " << describe(whole);
            auto expect_like_whole = [&](const icvkit::stream_plan &plan, const std::string &how) {
                const icvkit::stream_result got = icvkit::in_pieces(conv, st, text.data(), text.size(), plan);
                const bool ok = got.broken == nullptr && icvkit::same_outcome(whole, got);
                EXPECT_TRUE(ok) << where << ", " << how << "\n one call: " << describe(whole)
                                << "\n pieces:   " << describe(got);
                return ok;
            };
            bool ok = true;
            for (std::size_t split = 1; ok && split < text.size(); ++split) {
                icvkit::stream_plan plan;
                plan.chunks = {split, text.size()};
                plan.rooms = {text.size() * icvkit::WHOLE_ROOM_PER_BYTE};
                plan.unit = unit;
                plan.progress_room = icvkit::progress_room(p);
                ok = expect_like_whole(plan, "split at " + std::to_string(split));
            }
            if (ok) {
                icvkit::stream_plan plan; // the whole input, one byte of room and more only when nothing fits
                plan.chunks = {text.size()};
                plan.unit = unit;
                plan.progress_room = icvkit::progress_room(p);
                expect_like_whole(plan, "smallest rooms");
            }
            m.close(cd);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace icvtest
