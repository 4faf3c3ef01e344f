// Input that ends on the last readable byte of a page whose next page is
// unreadable, so that a converter reading past the input faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace icvkit {

class guarded_page {
public:
    guarded_page()
    {
        const long page = sysconf(_SC_PAGESIZE);
        if (page <= 0)
            return;
        size_ = static_cast<std::size_t>(page);
        void *mem = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return;
        base_ = static_cast<unsigned char *>(mem);
        if (mprotect(base_ + size_, size_, PROT_NONE) != 0) {
            munmap(base_, 2 * size_);
            base_ = nullptr;
        }
    }
    ~guarded_page()
    {
        if (base_ != nullptr)
            munmap(base_, 2 * size_);
    }
    guarded_page(const guarded_page &) = delete;
    guarded_page &operator=(const guarded_page &) = delete;

    // Whether the two pages are there (a test asserts it first).
    bool ready() const { return base_ != nullptr; }
    // Bytes of the readable page: the longest input place() takes.
    std::size_t size() const { return size_; }
    // Copies n bytes so that the last is the page's last readable byte, and
    // returns where they start.
    unsigned char *place(const unsigned char *text, std::size_t n)
    {
        unsigned char *at = base_ + size_ - n;
        if (n != 0)
            std::memcpy(at, text, n);
        return at;
    }

private:
    unsigned char *base_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace icvkit
