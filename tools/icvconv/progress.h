// The --progress bar on standard error: share of the input done and the
// rate, redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstddef>

namespace icvconv {

struct progress_bar {
    bool on = false;
    unsigned long long total = 0, done = 0;
    std::chrono::steady_clock::time_point start, last;

    // Starts the bar for `size` input bytes; a size of 0 (unknown) shows none.
    void begin(unsigned long long size);
    void advance(std::size_t n);
    // Clears the bar's line.
    void end();
};

} // namespace icvconv
