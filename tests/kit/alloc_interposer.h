// The test programs' allocation interposer.  A program that includes this
// header (in one translation unit only: it defines malloc, calloc, realloc
// and free) forwards every allocation to the C library, and while a window
// is open counts the requests and frees, tracks the blocks still live and
// can refuse one request, so a test sees every allocation the module (and
// the dynamic loader on its behalf) makes.
//
// AddressSanitizer owns the allocator and cannot share it with an
// interposer: under it the definitions are left out.  Valgrind puts its own
// allocator in place of ours at run time.  In both cases `in_use()` is
// false and the tests that need counting skip.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define ICV_KIT_NO_INTERPOSER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ICV_KIT_NO_INTERPOSER 1
#endif
#endif

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
}

namespace icvkit::alloc {

inline constexpr std::size_t MAX_TRACKED = 4096;

struct window_state {
    bool open = false;
    long requests = 0;     // allocation requests while open, refused ones included
    long allocations = 0;  // requests granted while open
    long frees = 0;        // non-null blocks freed while open
    long fail_at = 0;      // 1-based request to refuse; 0: none
    int refusal_errno = ENOMEM; // errno a refused request leaves (0: untouched)
    void *live[MAX_TRACKED] = {};
    std::size_t overflow = 0; // more live blocks than slots
};

inline window_state window;

// Opens a fresh window; the `fail_at`-th request in it is refused.
inline void open_window(long fail_at = 0, int refusal_errno = ENOMEM)
{
    window = window_state{};
    window.fail_at = fail_at;
    window.refusal_errno = refusal_errno;
    window.open = true;
}

inline void close_window() { window.open = false; }

// Blocks allocated in the last window and not freed yet.
inline std::size_t live_blocks()
{
    std::size_t n = window.overflow;
    for (void *p : window.live)
        n += p != nullptr;
    return n;
}

// Whether this program's allocator is the one in use.
inline bool in_use()
{
    static const bool yes = [] {
#ifdef ICV_KIT_NO_INTERPOSER
        return false;
#else
        open_window();
        void *volatile probe = std::malloc(16);
        close_window();
        std::free(probe);
        const bool counted = window.requests == 1;
        window = window_state{};
        return counted;
#endif
    }();
    return yes;
}

namespace detail {

inline bool refuse()
{
    if (!window.open)
        return false;
    ++window.requests;
    if (window.requests != window.fail_at)
        return false;
    if (window.refusal_errno != 0)
        errno = window.refusal_errno;
    return true;
}

inline void granted(void *p)
{
    if (!window.open || p == nullptr)
        return;
    ++window.allocations;
    for (void *&slot : window.live) {
        if (slot == nullptr) {
            slot = p;
            return;
        }
    }
    ++window.overflow;
}

inline void released(void *p)
{
    if (p == nullptr)
        return;
    if (window.open)
        ++window.frees;
    for (void *&slot : window.live) {
        if (slot == p) {
            slot = nullptr;
            return;
        }
    }
}

} // namespace detail
} // namespace icvkit::alloc

#ifndef ICV_KIT_NO_INTERPOSER
// Visible to the module and the loader whatever the visibility preset.
extern "C" __attribute__((visibility("default"))) void *malloc(std::size_t n) noexcept
{
    if (icvkit::alloc::detail::refuse())
        return nullptr;
    void *p = __libc_malloc(n);
    icvkit::alloc::detail::granted(p);
    return p;
}

extern "C" __attribute__((visibility("default"))) void *calloc(std::size_t n, std::size_t size) noexcept
{
    if (icvkit::alloc::detail::refuse())
        return nullptr;
    void *p = __libc_calloc(n, size);
    icvkit::alloc::detail::granted(p);
    return p;
}

// A granted realloc counts as a new block and, when it had one, the old
// block freed, so allocations - frees stays the number of live blocks.
extern "C" __attribute__((visibility("default"))) void *realloc(void *old, std::size_t n) noexcept
{
    if (icvkit::alloc::detail::refuse())
        return nullptr;
    void *p = __libc_realloc(old, n);
    if (p != nullptr) {
        icvkit::alloc::detail::released(old);
        icvkit::alloc::detail::granted(p);
    }
    return p;
}

extern "C" __attribute__((visibility("default"))) void free(void *p) noexcept
{
    icvkit::alloc::detail::released(p);
    __libc_free(p);
}
#endif
