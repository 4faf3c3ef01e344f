// Internal consistency checks.  They stay active in every build: a broken
// invariant is reported with its expression text, file, line and function,
// then the process aborts.  Caller mistakes never reach them; those get an
// error result and errno instead.
#pragma once

[[noreturn]] void icv_assert_fail(const char *expr, const char *file, int line,
                                  const char *function) noexcept;

// The text is given explicitly so that a check can carry its documented
// wording even where the C++ expression differs in form.
#define ICV_ASSERT(cond, text) \
    ((cond) ? static_cast<void>(0) : icv_assert_fail((text), __FILE__, __LINE__, __func__))
