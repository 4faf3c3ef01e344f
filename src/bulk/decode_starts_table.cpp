// The compress table of pass 1 (bulk/decode_starts.h), built while
// compiling; this file is built without the vector instruction sets, so it
// holds data only.

#include <cstddef>
#include <cstdint>

struct big5hk2008_compress_controls {
    unsigned char control[256][16];
};

namespace {

constexpr unsigned char ZERO_LANE = 0x80; // a shuffle index that writes 0

constexpr big5hk2008_compress_controls make_compress_controls()
{
    big5hk2008_compress_controls t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned at = 0;
        for (unsigned lane = 0; lane < 8; ++lane)
            if ((mask >> lane & 1) != 0) {
                t.control[mask][at++] = static_cast<unsigned char>(2 * lane);
                t.control[mask][at++] = static_cast<unsigned char>(2 * lane + 1);
            }
        while (at < 16)
            t.control[mask][at++] = ZERO_LANE;
    }
    return t;
}

} // namespace

extern const big5hk2008_compress_controls big5hk2008_compress_table;
constexpr big5hk2008_compress_controls big5hk2008_compress_table = make_compress_controls();
