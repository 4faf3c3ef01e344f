/*
 * Prints the failed check to stderr, flushes it, then aborts, so control never returns.
 */
#include "generic_iconv/icv_assert.h"

#include <cstdio>
#include <cstdlib>

void icv_assert_fail(const char *expr, const char *file, int line, const char *function) noexcept
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::fflush(stderr);
    std::abort();
}
