// Malformed input of each Unicode form (malformed_input.h, one table per
// form) between a letter and an ideograph on each side (so that a bulk
// converter stops before it and goes on after it), for every pair of the list that reads the
// form, through the sweep (behind ASCII prefixes, split anywhere, in the
// smallest rooms, bulk converter on and off): stop fails at the first
// ill-formed subpart; CV_SUBST_INVALID writes "?" per maximal subpart,
// CV_DROP_ILLEGAL drops it, CV_HEX_ILLEGAL writes every byte of it as an
// escape in the order read.

#include <cctype>

#include "malformed_input.h"
#include "sweep.h"

using namespace icvtest;

namespace {

// Code points written in the pair's target, by the C library.
bytes written(const icvkit::pair_desc &p, const std::vector<uint32_t> &cps)
{
    bytes utf32;
    for (uint32_t c : cps)
        for (int shift = 24; shift >= 0; shift -= 8)
            utf32.push_back(static_cast<unsigned char>(c >> shift));
    return cps.empty() ? bytes{} : recode(utf32, "UTF-32BE", p.peer_to);
}

void append(std::vector<uint32_t> &to, const std::string &ascii) { to.insert(to.end(), ascii.begin(), ascii.end()); }

// What comes before and after a row.
const std::vector<uint32_t> BEFORE = {'a', 0x4E2D};
const std::vector<uint32_t> AFTER = {0x6587, 'b'};

// What one call writes for the row between them under a policy for
// illegal input.
std::vector<uint32_t> expected_text(const malformed_row &r, const std::string &form, int policy)
{
    std::vector<uint32_t> out = BEFORE;
    for (const malformed_segment &s : r.segments) {
        if (s.ill_formed.empty()) {
            out.insert(out.end(), s.cps.begin(), s.cps.end());
            continue;
        }
        if (policy == CV_SUBST_INVALID)
            out.push_back('?');
        else if (policy == CV_HEX_ILLEGAL)
            for (unsigned char b : in_form(s.ill_formed, form))
                append(out, "IL--" + hex({b}));
    }
    if (!r.at_end)
        out.insert(out.end(), AFTER.begin(), AFTER.end());
    return out;
}

class MalformedInput : public ::testing::TestWithParam<const icvkit::pair_desc *> {};

TEST_P(MalformedInput, UnderEveryIllegalInputPolicyHoweverFed)
{
    const icvkit::pair_desc &p = *GetParam();
    const std::string form = p.from;
    ASSERT_FALSE(malformed_rows(form).empty());
    for (const malformed_row &r : malformed_rows(form)) {
        SCOPED_TRACE(r.why);
        const bytes a = unicode_form(BEFORE, form);
        const bytes in = a + row_bytes(r, form) + (r.at_end ? bytes{} : unicode_form(AFTER, form));

        // Stop: what comes before the first ill-formed subpart, then EILSEQ.
        std::vector<uint32_t> before = BEFORE;
        std::size_t consumed = a.size();
        for (const malformed_segment &s : r.segments) {
            if (!s.ill_formed.empty())
                break;
            before.insert(before.end(), s.cps.begin(), s.cps.end());
            consumed += segment_bytes(s, form).size();
        }
        sweep_case(p, in, 0, {written(p, before), FAIL, EILSEQ, consumed});
        if (::testing::Test::HasFailure())
            return;

        for (int policy : {CV_SUBST_INVALID, CV_DROP_ILLEGAL, CV_HEX_ILLEGAL}) {
            SCOPED_TRACE("policy " + std::to_string(policy));
            sweep_case(p, in, policy, {written(p, expected_text(r, form, policy)), 0, 0, in.size()});
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Every pair that reads a form with a table.
std::vector<const icvkit::pair_desc *> readers()
{
    std::vector<const icvkit::pair_desc *> v;
    for (const icvkit::pair_desc &p : icvkit::PAIRS)
        if (!malformed_rows(p.from).empty())
            v.push_back(&p);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Readers, MalformedInput, ::testing::ValuesIn(readers()),
                         [](const ::testing::TestParamInfo<const icvkit::pair_desc *> &info) {
                             std::string n;
                             for (const char *c = info.param->module; *c != 0; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     n += *c;
                             return n;
                         });

// Every form a pair reads, other than Big5, has its table.
TEST(MalformedInput, EveryUnicodeSourceFormHasATable)
{
    for (const icvkit::pair_desc &p : icvkit::PAIRS)
        if (!icvkit::reads_big5(p)) {
            EXPECT_FALSE(malformed_rows(p.from).empty()) << p.from;
        }
}

} // namespace
