// The invariants of the BIG5-HKSCS:2008 mapping, read from
// data/BIG5-HKSCS2008.invariants, the file the table generator checks the
// pinned data against.  One fact a line: a keyword, then numbers; "a..b" is
// an inclusive run of valid codes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace icvtest {

inline bool valid_big5_trail(uint32_t t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE); }

// Every code the table may hold, ascending: lead 0x87..0xFE, 157 trails each.
inline const std::vector<uint32_t> &valid_big5_codes()
{
    static const std::vector<uint32_t> codes = [] {
        std::vector<uint32_t> v;
        for (uint32_t lead = 0x87; lead <= 0xFE; ++lead)
            for (uint32_t t = 0x40; t <= 0xFE; ++t)
                if (valid_big5_trail(t))
                    v.push_back(lead << 8 | t);
        return v;
    }();
    return codes;
}

class table_invariants {
public:
    using line = std::vector<uint64_t>;

    explicit table_invariants(const std::string &path)
    {
        std::ifstream in(path);
        if (!in) {
            error_ = "cannot read " + path;
            return;
        }
        std::string text;
        for (int n = 1; std::getline(in, text); ++n) {
            text = text.substr(0, text.find('#'));
            std::istringstream fields(text);
            std::string key, token;
            if (!(fields >> key))
                continue;
            line values;
            while (fields >> token)
                if (!add(token, values)) {
                    error_ = path + ":" + std::to_string(n) + ": bad number " + token;
                    return;
                }
            facts_[key].push_back(values);
        }
    }

    // Empty when the file was read whole.
    const std::string &error() const { return error_; }

    const std::vector<line> &lines(const std::string &key) const
    {
        static const std::vector<line> none;
        auto it = facts_.find(key);
        return it == facts_.end() ? none : it->second;
    }

    // The one number of a one-number fact; a missing or longer fact fails
    // the calling test.
    uint64_t one(const std::string &key) const
    {
        const auto &l = lines(key);
        EXPECT_TRUE(l.size() == 1 && l[0].size() == 1) << "invariant " << key << " is not one number";
        return l.empty() || l[0].empty() ? 0 : l[0][0];
    }

    std::vector<uint32_t> flat(const std::string &key) const
    {
        std::vector<uint32_t> all;
        for (const line &l : lines(key))
            for (uint64_t v : l)
                all.push_back(static_cast<uint32_t>(v));
        return all;
    }

private:
    static bool number(const std::string &s, uint64_t *v)
    {
        std::size_t used = 0;
        try {
            *v = std::stoull(s, &used, 0);
        } catch (const std::exception &) {
            return false;
        }
        return used == s.size();
    }

    static bool add(const std::string &token, line &values)
    {
        const std::size_t dots = token.find("..");
        uint64_t lo = 0, hi = 0;
        if (dots == std::string::npos) {
            if (!number(token, &lo))
                return false;
            values.push_back(lo);
            return true;
        }
        if (!number(token.substr(0, dots), &lo) || !number(token.substr(dots + 2), &hi) || hi < lo)
            return false;
        std::size_t before = values.size();
        for (uint32_t c : valid_big5_codes())
            if (c >= lo && c <= hi)
                values.push_back(c);
        return values.size() > before;
    }

    std::map<std::string, std::vector<line>> facts_;
    std::string error_;
};

inline const table_invariants &invariants()
{
    static const table_invariants inv(std::string(ICV_SOURCE_DIR) + "/data/BIG5-HKSCS2008.invariants");
    return inv;
}

} // namespace icvtest
