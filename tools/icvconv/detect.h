// What a file is, said by the modules: ASCII only, valid UTF-8, valid
// BIG5-HKSCS:2008 (with counts of its HKSCS characters, those added in
// 2008 and those beyond U+FFFF), or neither (where the longer of the two
// readings stopped, and why).  Every character rule is the modules': the
// tool only asks where each of them stops and how long each character is.
#pragma once

#include <cstddef>
#include <string>

namespace icvconv {

enum class file_kind { ascii, utf8, big5hkscs, invalid };

struct detection {
    file_kind kind = file_kind::invalid;
    unsigned long long hkscs = 0;      // characters outside standard Big5
    unsigned long long added_2008 = 0; // codes added in the 2008 edition
    unsigned long long beyond_bmp = 0; // characters beyond U+FFFF
    unsigned long long first_bad_offset = 0;
    std::string reason;       // for invalid
    bool read_error = false;  // the input could not be read (reason says why)
};

const char *kind_name(file_kind k);

// Reads all of `fd` from its current offset.  Without `full` the answer
// stops at what --skip-utf8 needs: utf8 (for ASCII too) or invalid (not
// UTF-8, Big5 or not).
detection detect_fd(int fd, bool full);

// The character counts of the range facts: is the Big5 code (lead byte
// << 8 | trail byte) outside standard Big5, and is it one of the 2008
// additions?
bool is_hkscs_code(unsigned code);
bool is_added_2008(unsigned code);

// Characters beyond U+FFFF in a piece of UTF-8 or UTF-16 text that a
// module wrote (the 4-byte forms; high surrogates).  `enc` is a canonical
// name; 0 for other encodings.
unsigned long long beyond_bmp_in(const char *p, std::size_t n, const char *enc);
bool counts_beyond_bmp(const char *enc);

// The line for a file: plain text or a JSON object.
std::string detection_line(const std::string &file, const detection &d, bool json);

std::string json_string(const std::string &s);

} // namespace icvconv
