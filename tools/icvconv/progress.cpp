/*
 * Draws a one-line bar on standard error: begin sets the size and the clock, advance adds bytes
 * and redraws in place when due, and end erases the line and turns the bar off.
 */
#include "progress.h"

#include <cstdio>

namespace icvconv {

namespace {
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
constexpr int PROGRESS_WIDTH = 30;
} // namespace

void progress_bar::begin(unsigned long long size)
{
    on = size > 0;
    total = size;
    start = last = std::chrono::steady_clock::now();
}

void progress_bar::advance(std::size_t n)
{
    if (!on)
        return;
    done += n;
    const auto now = std::chrono::steady_clock::now();
    // Reaching the total skips the wait, so the full bar shows even within 100 ms of the last
    // redraw.
    if (now - last < PROGRESS_INTERVAL && done < total)
        return;
    last = now;
    const double secs = std::chrono::duration<double>(now - start).count();
    const double rate = secs > 0 ? static_cast<double>(done) / secs / (1024.0 * 1024.0) : 0.0;
    const double frac = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    // Rounds down: 99 of 100 bytes gives 29.7, so 29 of the 30 cells are filled.
    const int filled = static_cast<int>(frac * PROGRESS_WIDTH);
    char bar[PROGRESS_WIDTH + 1];
    for (int i = 0; i < PROGRESS_WIDTH; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[PROGRESS_WIDTH] = 0;
    std::fprintf(stderr, "\r[%s] %3d%%  %.1f MiB/s", bar, static_cast<int>(frac * 100), rate);
    std::fflush(stderr);
}

void progress_bar::end()
{
    // A bar that was never on writes no escape codes.
    if (on)
        std::fprintf(stderr, "\r\033[K");
    on = false;
}

} // namespace icvconv
