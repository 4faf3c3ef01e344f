// --check: see check.h.
//
// A strict converter (no policy: illegal input stops it, a character
// without a form in the target is counted) goes through the input; where
// it stops there is an illegal sequence, whose length a converter that
// writes "?" for it, given room for one "?", tells; where a call counts
// characters without a form, a second converter steps through that call's
// input a character at a time to find them.
//
// Lines and columns are counted on converted text: the strict converter's
// own output when the target is UTF-8 or UTF-16, else the input itself
// when it is UTF-8 or UTF-16 (the module has read it as valid up to there),
// else a converter from the source to UTF-8.  A line ends at each line
// feed; a column is a character (an illegal sequence counts as one).

#include "check.h"

#include "call.h"
#include "inputs.h"
#include "options.h"

#include <icv/icv_host.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encodings/unicode_forms.h"

namespace icvconv {

namespace {

constexpr std::size_t READ_SIZE = 64 * 1024;
constexpr std::size_t OUT_ROOM = READ_SIZE * 24 + 4096;
constexpr std::size_t MAX_UNIT = 8;

enum class text_form { utf8, utf16be, utf16le, other };

text_form form_of(const char *canonical)
{
    if (std::strcmp(canonical, "UTF-8") == 0)
        return text_form::utf8;
    if (std::strcmp(canonical, "UTF-16BE") == 0 || std::strcmp(canonical, "UCS-2BE") == 0)
        return text_form::utf16be;
    if (std::strcmp(canonical, "UTF-16LE") == 0)
        return text_form::utf16le;
    return text_form::other;
}

// Lines and columns of Unicode text that a module wrote or read as valid:
// a line feed ends a line; every character start (no UTF-8 continuation
// byte, no low surrogate) is a column.
struct position {
    unsigned long long line = 1, column = 1;
    text_form form = text_form::utf8;

    void add(const char *p, std::size_t n)
    {
        if (form == text_form::utf8) {
            for (std::size_t i = 0; i < n; ++i) {
                const auto b = static_cast<unsigned char>(p[i]);
                if (b == '\n') {
                    ++line;
                    column = 1;
                } else if (!utf8_form::is_continuation(b)) {
                    ++column;
                }
            }
            return;
        }
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            const auto *u = reinterpret_cast<const unsigned char *>(p + i);
            const uint32_t unit = form == text_form::utf16be ? utf16_form::load_unit<utf16_form::byte_order::big>(u)
                                                             : utf16_form::load_unit<utf16_form::byte_order::little>(u);
            if (unit == '\n') {
                ++line;
                column = 1;
            } else if (!utf16_form::is_low_surrogate(unit)) {
                ++column;
            }
        }
    }
};

enum class counting { output, input, through_utf8 };

class file_check {
public:
    file_check(const char *program, const check_options &o) : program_(program), o_(o) {}

    // false when a converter cannot be had (reported).
    bool open()
    {
        char to[128], from[128];
        if (icv_host_canonical_name(o_.to.c_str(), to, sizeof to) != 0 ||
            icv_host_canonical_name(o_.from, from, sizeof from) != 0 || !main_.open(o_.to.c_str(), o_.from, 0) ||
            !stepper_.open(o_.to.c_str(), o_.from, 0) || !recount_.open(o_.to.c_str(), o_.from, 0) ||
            !prober_.open(o_.to.c_str(), o_.from, CV_SUBST_INVALID)) {
            std::fprintf(stderr, "%s: %s\n", program_, icv_host_last_error());
            return false;
        }
        if (form_of(to) != text_form::other) {
            how_ = counting::output;
            text_ = form_of(to);
        } else if (form_of(from) != text_form::other) {
            how_ = counting::input;
            text_ = form_of(from);
        } else {
            how_ = counting::through_utf8;
            text_ = text_form::utf8;
            if (!lines_.open("UTF-8", o_.from, CV_DROP_ILLEGAL)) {
                std::fprintf(stderr, "%s: %s\n", program_, icv_host_last_error());
                return false;
            }
        }
        out_.resize(OUT_ROOM);
        return true;
    }

    // Checks one input; returns 0, EXIT_CONVERSION or EXIT_USAGE.
    int check(int fd, const char *name)
    {
        name_ = name;
        main_.reset();
        if (lines_.cv)
            lines_.reset();
        pos_ = position{};
        pos_.form = text_;
        reported_ = 0;
        illegal_ = unmappable_ = false;
        stopped_ = false;
        std::vector<char> in(READ_SIZE);
        std::size_t have = 0;
        base_ = 0;
        for (bool eof = false; !eof && !stopped_;) {
            const ssize_t n = ::read(fd, in.data() + have, in.size() - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                std::fprintf(stderr, "%s: %s: read error: %s\n", program_, name, std::strerror(errno));
                return EXIT_CONVERSION;
            }
            eof = n == 0;
            have += static_cast<std::size_t>(n);
            in_ = in.data();
            std::size_t pos = 0;
            if (!go_through(pos, have, eof))
                return EXIT_USAGE;
            std::memmove(in.data(), in.data() + pos, have - pos);
            base_ += pos;
            have -= pos;
        }
        return (illegal_ && o_.illegal_fails) || (unmappable_ && o_.unmappable_fails) ? EXIT_CONVERSION : 0;
    }

private:
    // Goes through in_[pos, end); pos ends where a cut character waits for
    // more input (or at end).
    bool go_through(std::size_t &pos, std::size_t end, bool eof)
    {
        while (pos < end && !stopped_) {
            const call_result r = convert(main_.cv, in_ + pos, end - pos, out_.data(), out_.size());
            std::size_t count = r.count;
            if (r.err != 0 && r.consumed > 0) {
                // A call that fails reports no count: the part it took again.
                recount_.reset();
                const call_result again = convert(recount_.cv, in_ + pos, r.consumed, out_.data() + r.written,
                                           out_.size() - r.written);
                count = again.count;
            }
            if (count == 0)
                advance_text(pos, r.consumed, out_.data(), r.written);
            else if (!step_through(pos, pos + r.consumed))
                return false;
            pos += r.consumed;
            if (r.err == 0 || r.err == E2BIG)
                continue;
            if (r.err == EINVAL) {
                if (!eof)
                    return true;
                illegal_ = true;
                report(pos, end - pos, "incomplete character at the end of the input");
                pos = end;
                return true;
            }
            if (r.err != EILSEQ) {
                std::fprintf(stderr, "%s: %s: %s\n", program_, name_, icv_host_last_error());
                return false;
            }
            const std::size_t len = sequence_length(pos, end);
            illegal_ = true;
            report(pos, len, "illegal input sequence");
            skip_text(pos, len);
            pos += len;
        }
        return true;
    }

    // Through in_[from, to) a character at a time, reporting each one the
    // module counts as having no form in the target.
    bool step_through(std::size_t from, std::size_t to)
    {
        stepper_.reset();
        std::size_t p = from, k = 1;
        char buf[MAX_UNIT * 8];
        while (p < to && p + k <= to && !stopped_) {
            const call_result r = convert(stepper_.cv, in_ + p, k, buf, sizeof buf);
            if (r.err == EINVAL && r.consumed == 0) {
                ++k;
                continue;
            }
            if (r.err != 0 && r.err != EINVAL)
                break;
            if (r.count > 0) {
                unmappable_ = true;
                report(p, r.consumed, nullptr);
            }
            advance_text(p, r.consumed, buf, r.written);
            p += r.consumed;
            k = 1;
        }
        if (p < to && !stopped_) {
            std::fprintf(stderr, "%s: %s: cannot step through the input at byte offset %llu: %s\n", program_, name_,
                         base_ + p, icv_host_last_error());
            return false;
        }
        return true;
    }

    // The text of in_[at, at + n), which the module wrote as out[0, written).
    void advance_text(std::size_t at, std::size_t n, const char *out, std::size_t written)
    {
        switch (how_) {
        case counting::output: pos_.add(out, written); break;
        case counting::input: pos_.add(in_ + at, n); break;
        case counting::through_utf8: {
            std::size_t done = 0;
            while (done < n) {
                const call_result r = convert(lines_.cv, in_ + at + done, n - done, lines_out_, sizeof lines_out_);
                pos_.add(lines_out_, r.written);
                done += r.consumed;
                if (r.consumed == 0)
                    break;
            }
            break;
        }
        }
    }

    // An illegal sequence is one column.
    void skip_text(std::size_t, std::size_t) { ++pos_.column; }

    std::size_t sequence_length(std::size_t p, std::size_t end)
    {
        char buf[MAX_UNIT];
        const std::size_t first = subst_size_ ? subst_size_ : 1, last = subst_size_ ? subst_size_ : MAX_UNIT;
        for (std::size_t room = first; room <= last; ++room) {
            prober_.reset();
            const call_result r = convert(prober_.cv, in_ + p, end - p, buf, room);
            if (r.consumed > 0) {
                subst_size_ = room;
                return r.consumed;
            }
            if (r.err == EINVAL)
                break;
        }
        return 1;
    }

    void report(std::size_t p, std::size_t n, const char *reason)
    {
        if (o_.max_errors != 0 && reported_ == o_.max_errors) {
            std::printf("%s: more errors after %lu; the rest of the file is not checked (--max-errors)\n", name_,
                        o_.max_errors);
            stopped_ = true;
            return;
        }
        ++reported_;
        std::string bytes;
        char b[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", static_cast<unsigned char>(in_[p + i]));
            bytes += b;
        }
        std::string why = reason ? reason : "no form in " + o_.to;
        std::printf("%s:%llu:%llu: byte offset %llu: bytes %s (%s)\n", name_, pos_.line, pos_.column, base_ + p,
                    bytes.c_str(), why.c_str());
    }

    const char *program_;
    const check_options &o_;
    converter main_, stepper_, recount_, prober_, lines_;
    counting how_ = counting::output;
    text_form text_ = text_form::utf8;
    position pos_;
    std::vector<char> out_;
    char lines_out_[READ_SIZE];
    const char *in_ = nullptr;
    const char *name_ = "";
    unsigned long long base_ = 0;
    unsigned long reported_ = 0;
    std::size_t subst_size_ = 0;
    bool illegal_ = false, unmappable_ = false, stopped_ = false;
};

} // namespace

int check_files(const char *program, const check_options &o)
{
    static file_check c(program, o); // large buffers: outside the stack
    if (!c.open())
        return EXIT_USAGE;
    return for_each_input(program, o.files, [](int fd, const char *name) { return c.check(fd, name); });
}

} // namespace icvconv
