// What a file is: see detect.h.
//
// UTF-8: the UTF-8 to BIG5-HKSCS:2008 module reads the file with
// characters that have no Big5 form dropped, so only an illegal or cut
// sequence stops it.  ASCII only: the same module, given room for one
// output byte per call, must take exactly one input byte and write one
// byte at every call; a character of more than one byte (which UTF-8 has
// for everything but ASCII) fails that.
//
// Big5: the BIG5-HKSCS:2008 to UTF-16BE module, strict, given room for
// one UTF-16 unit per call (two when a character needs them), converts one
// character per call: the bytes it takes are that character, so its code
// is known without the tool knowing which bytes are lead bytes.

#include "detect.h"

#include "call.h"

#include <icv/icv_host.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "encodings/unicode_forms.h"

namespace icvconv {

namespace {

constexpr std::size_t READ_SIZE = 64 * 1024;
constexpr const char *BIG5 = "BIG5-HKSCS2008";
constexpr const char *UTF8 = "UTF-8";
constexpr const char *UTF16 = "UTF-16BE";

// The ranges of standard Big5 (codes outside them are HKSCS codes) and the
// codes added in the 2008 edition.
struct code_range {
    unsigned first, last;
};
constexpr code_range STANDARD_BIG5[] = {{0xA140, 0xA3BF}, {0xA440, 0xC67E}, {0xC940, 0xF9D5}};
constexpr code_range ADDED_2008[] = {{0x877A, 0x877E}, {0x87A1, 0x87DF}};

bool in_ranges(unsigned code, const code_range *r, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (code >= r[i].first && code <= r[i].last)
            return true;
    return false;
}

// Reads a whole input into consecutive buffers handed to `take(p, n, eof)`,
// which returns how many of the bytes it used; the rest waits for more.
template <class F> bool read_all(int fd, std::string &error, F take)
{
    std::vector<char> buf(READ_SIZE * 2);
    std::size_t have = 0;
    for (bool eof = false; !eof;) {
        if (have == buf.size())
            buf.resize(buf.size() * 2);
        const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        eof = n == 0;
        have += static_cast<std::size_t>(n);
        const std::size_t used = take(buf.data(), have, eof);
        if (used == FAILED)
            return true;
        std::memmove(buf.data(), buf.data() + used, have - used);
        have -= used;
    }
    return true;
}

struct utf8_verdict {
    bool valid = true, ascii = true;
    unsigned long long bad = 0, beyond = 0;
    std::string reason;
};

bool utf8_pass(int fd, bool want_ascii, utf8_verdict &v, std::string &error)
{
    converter bulk(BIG5, UTF8, CV_DROP_NON_IDENTICAL), single(BIG5, UTF8, CV_DROP_NON_IDENTICAL);
    if (bulk.cv == nullptr || single.cv == nullptr) {
        error = icv_host_last_error();
        return false;
    }
    v.ascii = want_ascii;
    std::vector<char> out(READ_SIZE * 4);
    unsigned long long base = 0;
    return read_all(fd, error, [&](const char *p, std::size_t n, bool eof) -> std::size_t {
        std::size_t pos = 0;
        while (pos < n) {
            const call_result s = convert(bulk.cv, p + pos, n - pos, out.data(), out.size());
            v.beyond += beyond_bmp_in(p + pos, s.consumed, UTF8);
            if (v.ascii)
                for (std::size_t i = pos; i < pos + s.consumed && v.ascii;) {
                    char one;
                    const call_result a = convert(single.cv, p + i, pos + s.consumed - i, &one, 1);
                    v.ascii = a.consumed == 1 && a.written == 1;
                    ++i;
                }
            pos += s.consumed;
            if (s.err == E2BIG || (s.err == 0 && pos < n))
                continue;
            if (s.err == EILSEQ || (s.err == EINVAL && eof)) {
                v.valid = v.ascii = false;
                v.bad = base + pos;
                v.reason = s.err == EILSEQ ? "illegal UTF-8 sequence" : "incomplete UTF-8 character at the end";
                return FAILED;
            }
            break; // done, or a cut character that waits for more input
        }
        base += pos;
        return pos;
    });
}

struct big5_verdict {
    bool valid = true;
    unsigned long long bad = 0, hkscs = 0, added = 0, beyond = 0;
    std::string reason;
};

bool big5_pass(int fd, big5_verdict &v, std::string &error)
{
    converter single(UTF16, BIG5, 0);
    if (single.cv == nullptr) {
        error = icv_host_last_error();
        return false;
    }
    unsigned long long base = 0;
    return read_all(fd, error, [&](const char *p, std::size_t n, bool eof) -> std::size_t {
        std::size_t pos = 0;
        // One character per call: room for one unit, then for two.
        while (pos < n) {
            call_result s{};
            char units[8];
            for (std::size_t room = 2; room <= sizeof units; room *= 2) {
                s = convert(single.cv, p + pos, n - pos, units, room);
                if (s.consumed > 0 || s.err != E2BIG)
                    break;
            }
            if (s.consumed == 0) {
                if (s.err == EINVAL && !eof)
                    break;
                v.valid = false;
                v.bad = base + pos;
                v.reason = s.err == EILSEQ  ? "illegal BIG5-HKSCS:2008 sequence"
                           : s.err == EINVAL ? "incomplete BIG5-HKSCS:2008 character at the end"
                                             : icv_host_last_error();
                return FAILED;
            }
            if (s.consumed == 2) {
                const unsigned code = static_cast<unsigned char>(p[pos]) << 8 | static_cast<unsigned char>(p[pos + 1]);
                v.hkscs += is_hkscs_code(code);
                v.added += is_added_2008(code);
            }
            v.beyond += beyond_bmp_in(units, s.written, UTF16);
            pos += s.consumed;
        }
        base += pos;
        return pos;
    });
}

bool rewind(int fd, off_t at, detection &d)
{
    if (::lseek(fd, at, SEEK_SET) == at)
        return true;
    d.read_error = true;
    d.reason = std::strerror(errno);
    return false;
}

} // namespace

bool is_hkscs_code(unsigned code) { return !in_ranges(code, STANDARD_BIG5, std::size(STANDARD_BIG5)); }
bool is_added_2008(unsigned code) { return in_ranges(code, ADDED_2008, std::size(ADDED_2008)); }

const char *kind_name(file_kind k)
{
    switch (k) {
    case file_kind::ascii: return "ascii";
    case file_kind::utf8: return "utf-8";
    case file_kind::big5hkscs: return "big5-hkscs-2008";
    case file_kind::invalid: return "invalid";
    }
    return "invalid";
}

bool counts_beyond_bmp(const char *enc) { return std::strcmp(enc, UTF8) == 0 || std::strcmp(enc, UTF16) == 0; }

// The shared reader of the forms modules write: a UTF-8 character beyond
// U+FFFF is the one of four bytes (lead byte 0xF0 and above); in UTF-16BE
// it is a pair whose first unit is a high surrogate (0xD800-0xDBFF).
unsigned long long beyond_bmp_in(const char *p, std::size_t n, const char *enc)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    unsigned long long k = 0;
    if (std::strcmp(enc, UTF8) == 0) {
        for (std::size_t i = 0; i < n; ++i)
            k += b[i] >= utf8_form::FORM_F0.first_min;
    } else if (std::strcmp(enc, UTF16) == 0) {
        for (std::size_t i = 0; i + 1 < n; i += 2)
            k += utf16_form::is_high_surrogate(utf16_form::load_unit<utf16_form::byte_order::big>(b + i));
    }
    return k;
}

detection detect_fd(int fd, bool full)
{
    detection d;
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        d.read_error = true;
        d.reason = std::strerror(errno);
        return d;
    }
    utf8_verdict u;
    std::string error;
    if (!utf8_pass(fd, full, u, error)) {
        d.read_error = true;
        d.reason = error;
        return d;
    }
    if (u.valid) {
        d.kind = u.ascii ? file_kind::ascii : file_kind::utf8;
        d.beyond_bmp = u.beyond;
        return d;
    }
    if (!full) {
        // Enough for --skip-utf8: not UTF-8.
        d.first_bad_offset = u.bad;
        d.reason = u.reason;
        return d;
    }
    if (!rewind(fd, start, d))
        return d;
    big5_verdict b;
    if (!big5_pass(fd, b, error)) {
        d.read_error = true;
        d.reason = error;
        return d;
    }
    if (b.valid) {
        d.kind = file_kind::big5hkscs;
        d.hkscs = b.hkscs;
        d.added_2008 = b.added;
        d.beyond_bmp = b.beyond;
        return d;
    }
    // Neither: the reading that went further says where and why.
    d.kind = file_kind::invalid;
    if (u.bad > b.bad) {
        d.first_bad_offset = u.bad;
        d.reason = u.reason;
    } else {
        d.first_bad_offset = b.bad;
        d.reason = b.reason;
    }
    return d;
}

// JSON text for a string of bytes: a name that the UTF-8 module reads as
// valid stays as it is (with the escapes JSON needs); in any other name
// each byte from 0x80 up is written as a lone low surrogate \uDCXX, the
// way file names that are no UTF-8 are commonly carried through Unicode.
std::string json_string(const std::string &s)
{
    bool valid = true;
    {
        converter check(BIG5, UTF8, CV_DROP_NON_IDENTICAL);
        std::vector<char> out(s.size() + 16);
        const call_result st = check.cv ? convert(check.cv, s.data(), s.size(), out.data(), out.size()) : call_result{0, 0, 0, EINVAL};
        valid = st.err == 0 && st.consumed == s.size();
    }
    std::string j = "\"";
    char esc[8];
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            j += '\\';
            j += ch;
        } else if (c == '\n') {
            j += "\\n";
        } else if (c == '\t') {
            j += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            j += esc;
        } else if (c >= 0x80 && !valid) {
            std::snprintf(esc, sizeof esc, "\\uDC%02X", c);
            j += esc;
        } else {
            j += ch;
        }
    }
    return j + "\"";
}

std::string detection_line(const std::string &file, const detection &d, bool json)
{
    char buf[256];
    const bool plain = (d.kind == file_kind::ascii || d.kind == file_kind::big5hkscs) && d.hkscs == 0;
    if (json) {
        std::string j = "{\"file\":" + json_string(file) + ",\"kind\":\"" + kind_name(d.kind) + "\"";
        std::snprintf(buf, sizeof buf, ",\"hkscs\":%llu,\"added_2008\":%llu,\"beyond_bmp\":%llu,\"plain_big5\":%s",
                      d.hkscs, d.added_2008, d.beyond_bmp, plain ? "true" : "false");
        j += buf;
        if (d.kind == file_kind::invalid) {
            std::snprintf(buf, sizeof buf, ",\"first_bad_offset\":%llu,\"reason\":", d.first_bad_offset);
            j += buf + json_string(d.reason);
        }
        return j + "}\n";
    }
    std::string line = file + ": " + kind_name(d.kind);
    switch (d.kind) {
    case file_kind::ascii: break;
    case file_kind::utf8:
        std::snprintf(buf, sizeof buf, ": beyond_bmp %llu", d.beyond_bmp);
        line += buf;
        break;
    case file_kind::big5hkscs:
        std::snprintf(buf, sizeof buf, "%s: hkscs %llu, added_2008 %llu, beyond_bmp %llu", plain ? " (plain big5)" : "",
                      d.hkscs, d.added_2008, d.beyond_bmp);
        line += buf;
        break;
    case file_kind::invalid:
        std::snprintf(buf, sizeof buf, ": byte offset %llu: ", d.first_bad_offset);
        line += buf + d.reason;
        break;
    }
    return line + "\n";
}

} // namespace icvconv
