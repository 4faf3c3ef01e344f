#include "run.h"

#include "unicode_value.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace icvconv {

namespace {

// Longest unit of any output encoding, for finding the size of "?".
constexpr std::size_t MAX_UNIT = 8;
// Illegal sequences passed by one call of the probe in a run of damaged input.
constexpr std::size_t RUN_PROBE = 1024;
// Flags of the probe that measures illegal sequences: "?" for each, and
// characters without a form as escapes, so that a "?" is never one of them.
constexpr int ONE_SEQ_FLAGS = CV_SUBST_INVALID | CV_HEX_NON_IDENTICAL;
// Longest illegal sequence looked for, in bytes.
constexpr std::size_t MAX_SEQUENCE = 32;

std::string hex_bytes(const char *p, std::size_t n)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", static_cast<unsigned char>(p[i]));
        s += b;
    }
    return s;
}

} // namespace

bool sink::drain()
{
    std::size_t done = 0;
    while (done < used) {
        const ssize_t n = ::write(fd, buf.data() + done, used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!failed)
                std::fprintf(stderr, "%s: %s: write error: %s\n", program, name, std::strerror(errno));
            failed = true;
            used = 0;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    total += used;
    used = 0;
    return true;
}

bool sink::append(const char *p, std::size_t n)
{
    if (room_left() < n && !drain())
        return false;
    std::memcpy(room(), p, n);
    used += n;
    return true;
}

bool handle::open(const options &o, int flags)
{
    cv = icv_host_open(o.to.c_str(), o.from, flags);
    if (cv == nullptr)
        std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
    return cv != nullptr;
}

bool converter_run::open()
{
    // Counting illegal sequences needs the strict replay; -c without
    // --stats needs only to know that something was dropped, and where
    // first.  Without an illegal-input policy the main converter consumes
    // no illegal input (the first one ends the run): nothing to replay.
    // Counting characters without a target form needs every call's count.
    count_illegal_ = (o_.stats || o_.count_illegal) && o_.illegal != illegal_policy::stop;
    find_first_drop_ = !count_illegal_ && o_.illegal == illegal_policy::drop_and_fail;
    count_non_identical_ = o_.stats || o_.stop_unmappable || o_.illegal == illegal_policy::drop_and_fail;
    // Under an illegal-input policy the module may take bytes before a cut
    // character as illegal only on seeing the cut bytes, so that no call
    // ending before them succeeds: the counts then come from the strict
    // replay, which meets illegal input where it begins.  Otherwise lag_,
    // of the main converter's flags, counts.
    strict_counts_ = count_non_identical_ && o_.illegal != illegal_policy::stop;
    scratch_.resize(OUT_SIZE);
    if (!main_.open(o_, o_.main_flags()))
        return false;
    if (count_non_identical_ && !strict_counts_ && !lag_.open(o_, o_.main_flags()))
        return false;
    return !o_.stop_unmappable || stepper_.open(o_, o_.main_flags());
}

int converter_run::convert_file(int fd, const char *name)
{
    std::size_t have = 0;
    base_ = 0;
    name_ = name;
    for (;;) {
        const ssize_t n = ::read(fd, in_.data() + have, in_.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "%s: %s: read error: %s\n", program, name, std::strerror(errno));
            return read_failed;
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
        c_.bytes_in += static_cast<std::size_t>(n);
        bar_.advance(static_cast<std::size_t>(n));
        std::size_t pos = 0;
        if (const int status = convert_span(pos, have))
            return status;
        if (pos == 0 && have == in_.size()) {
            std::fprintf(stderr, "%s: %s: the module left a whole buffer of input unconverted at byte offset %llu\n",
                         program, name, base_);
            return EXIT_USAGE;
        }
        // What the module left waits for the next read.
        std::memmove(in_.data(), in_.data() + pos, have - pos);
        base_ += pos;
        have -= pos;
    }
    return end_of_input(have);
}

// Converts in_[pos, end) with the main converter; pos ends where the
// module stopped (a cut character waits for more input).
int converter_run::convert_span(std::size_t &pos, std::size_t end)
{
    while (pos < end) {
        if (out_.room_left() < (end - pos) * MAX_GROWTH && out_.used > 0 && !out_.drain())
            return EXIT_USAGE;
        const std::size_t before = out_.used;
        const std::size_t start = pos;
        const call_result r = convert(main_.cv, in_.data() + pos, end - pos, out_.room(), out_.room_left());
        out_.used += r.written;
        pos += r.consumed;
        if (const int status = account(start, end, r, before))
            return status;
        switch (r.err) {
        case 0:
        case EINVAL: return 0;
        case E2BIG:
            if (out_.used == 0) {
                std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
                return EXIT_USAGE;
            }
            if (!out_.drain())
                return EXIT_USAGE;
            continue;
        case EILSEQ: {
            const std::size_t len = sequence_length(pos, end);
            if (!o_.silent)
                std::fprintf(stderr, "%s: %s: illegal input sequence at byte offset %llu (bytes: %s)\n", program,
                             name_, base_ + pos, hex_bytes(in_.data() + pos, len).c_str());
            return EXIT_CONVERSION;
        }
        default:
            std::fprintf(stderr, "%s: %s: %s\n", program, name_, icv_host_last_error());
            return EXIT_USAGE;
        }
    }
    return 0;
}

// One call of h on in_[from, to), its output thrown away.
call_result converter_run::feed(handle &h, std::size_t from, std::size_t to)
{
    return convert(h.cv, in_.data() + from, to - from, scratch_.data(), scratch_.size());
}

// Takes h, where the main converter was before its call r on in_[start,
// end), to where it is now: the same call when it succeeded; else one call
// on just the bytes it consumed, whose count is the failed call's (in
// `first`), then one on the bytes it left, which the module leaves as it did
// for the main one.  The module writes the same output and stays in the same
// state however its input is split, so the calls differ only in what they
// report.  False when the first call did not take exactly those bytes
// (`first` then tells what it did take).
bool converter_run::follow(handle &h, std::size_t start, std::size_t end, const call_result &r, call_result &first)
{
    const std::size_t done = start + r.consumed;
    if (r.err == 0) {
        first = feed(h, start, end);
        return first.err == 0 && first.consumed == r.consumed;
    }
    first = done > start ? feed(h, start, done) : call_result{};
    if (first.err != 0 || first.consumed != r.consumed)
        return false;
    return r.err != EINVAL || done == end || feed(h, done, end).consumed == 0;
}

// Counts what one call of the main converter did with in_[start, end)
// (output from out_.buf[before]), and stops the run at a character without
// a form when that policy is on.
int converter_run::account(std::size_t start, std::size_t end, const call_result &r, std::size_t before)
{
    unsigned long long replayed = 0; // non-identical bytes the strict replay met
    if (r.consumed > 0 && (strict_counts_ || replaying()))
        if (const int status = replay_strict(start, end, r, replayed))
            return status;
    if (!count_non_identical_)
        return 0;
    const bool stops = o_.stop_unmappable;
    unsigned long long n = r.count;
    if (r.err == 0 && n > 0 && stops) {
        // lag_ and stepper_ are still where the main converter was.
        c_.non_identical += n;
        return step_through(strict_counts_ ? stepper_ : lag_, start, end, before);
    }
    call_result first{};
    if (strict_counts_) {
        if (r.err != 0)
            n = replayed;
    } else {
        if (!follow(lag_, start, end, r, first))
            return disagree(start);
        if (r.err != 0)
            n = first.count;
    }
    c_.non_identical += n;
    if (n > 0 && stops) // a failed call counted; stepper_ is where the main converter was
        return step_through(stepper_, start, start + r.consumed, before);
    return !stepper_.cv || mirror(stepper_, start, end, r) ? 0 : disagree(start);
}

// Takes h, where the main converter was before its call r on in_[start,
// end), through the same call (the part before the room ran out, when it
// did), so that h is where the main converter is.
bool converter_run::mirror(handle &h, std::size_t start, std::size_t end, const call_result &r)
{
    const call_result m = feed(h, start, r.err == E2BIG ? start + r.consumed : end);
    return m.consumed == r.consumed;
}

int converter_run::disagree(std::size_t p)
{
    std::fprintf(stderr, "%s: %s: the module converted the same input differently in two calls (byte offset %llu): %s\n",
                 program, name_, base_ + p, icv_host_last_error());
    return EXIT_USAGE;
}

// Steps h, which is where the main converter was before its call on
// in_[start, end), through that input a byte at a time (a cut character
// waits for its next byte), up to the first character whose step reports a
// non-identical count: the main converter's output of the call is replaced
// with the steps' output less what that character became, which is what
// the module writes for everything before it, and the character is
// reported.  A count has said that there is one.
int converter_run::step_through(handle &h, std::size_t start, std::size_t end, std::size_t before)
{
    std::size_t p = start, k = 1, w = 0;
    while (p + k <= end) {
        const call_result r = convert(h.cv, in_.data() + p, k, scratch_.data() + w, scratch_.size() - w);
        w += r.written;
        if (r.err == EINVAL) {
            p += r.consumed;
            k = r.consumed > 0 ? 1 : k + 1;
            continue;
        }
        if (r.err != 0)
            break;
        if (r.count > 0) {
            const std::string own = alone(p, k);
            const std::string_view written(scratch_.data(), w);
            if (own.empty() || !written.ends_with(own))
                break;
            out_.used = before;
            if (!out_.append(scratch_.data(), w - own.size()))
                return EXIT_USAGE;
            report_unmappable(p, k);
            return EXIT_CONVERSION;
        }
        p += r.consumed;
        k = 1;
    }
    std::fprintf(stderr, "%s: %s: cannot find the character without a form in %s\n", program, name_, o_.to.c_str());
    return EXIT_USAGE;
}

// What in_[p, p + k), one character, becomes on its own under the main
// converter's flags.
std::string converter_run::alone(std::size_t p, std::size_t k)
{
    handle &h = fresh(own_, o_.main_flags());
    if (h.cv == nullptr)
        return {};
    std::string buf(k * MAX_GROWTH + 64, '\0');
    icv_host_reset(h.cv, nullptr, nullptr);
    const call_result r = convert(h.cv, in_.data() + p, k, buf.data(), buf.size());
    icv_host_reset(h.cv, nullptr, nullptr);
    buf.resize(r.err == 0 ? r.written : 0);
    return buf;
}

void converter_run::report_unmappable(std::size_t p, std::size_t k)
{
    if (o_.silent)
        return;
    const char *bytes = in_.data() + p;
    const std::optional<unsigned long> u = unicode_value(o_.from, bytes, k);
    char value[32] = "";
    if (u)
        std::snprintf(value, sizeof value, ", U+%04lX", *u);
    std::fprintf(stderr, "%s: %s: cannot convert character at byte offset %llu (bytes: %s%s) to %s\n", program,
                 name_, base_ + p, hex_bytes(bytes, k).c_str(), value, o_.to.c_str());
}

// The end of an input, in input order: first what the module still holds
// is written (it came before the cut bytes), then the policy applies to a
// character cut by the end, in_[0, have).  An input that ends on a whole
// character is not flushed here: the next file goes on from it, and the
// run's end flushes.  The Python codec follows the same rule.
int converter_run::end_of_input(std::size_t have)
{
    if (have == 0)
        return 0;
    if (!flush(main_, true) || (lag_.cv && !flush(lag_, false)) || (stepper_.cv && !flush(stepper_, false)) ||
        (strict_.cv && !flush(strict_, false)))
        return EXIT_USAGE;
    switch (o_.illegal) {
    case illegal_policy::stop:
        if (!o_.silent)
            std::fprintf(stderr, "%s: %s: incomplete character at end of input (byte offset %llu: %s)\n", program,
                         name_, base_, hex_bytes(in_.data(), have).c_str());
        return EXIT_CONVERSION;
    case illegal_policy::drop_and_fail:
    case illegal_policy::drop: break;
    case illegal_policy::subst: {
        // A whole-string conversion replaces a cut character with "?".
        std::size_t inlen = have, outlen = scratch_.size();
        if (icv_host_convert_string(o_.to.c_str(), o_.from, in_.data(), &inlen, scratch_.data(), &outlen,
                                    CV_SUBST_INVALID) == FAILED ||
            !out_.append(scratch_.data(), scratch_.size() - outlen)) {
            std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
            return EXIT_USAGE;
        }
        break;
    }
    case illegal_policy::hex:
        // The escape of each byte, as the module writes it for an illegal one.
        for (std::size_t i = 0; i < have; ++i) {
            char text[8];
            std::snprintf(text, sizeof text, "IL--%02X", static_cast<unsigned char>(in_[i]));
            const std::string escape = ascii_in_target(text);
            if (escape.empty() || !out_.append(escape.data(), escape.size())) {
                std::fprintf(stderr, "%s: cannot write the escape of a cut character in %s\n", program,
                             o_.to.c_str());
                return EXIT_USAGE;
            }
        }
        break;
    }
    if (count_illegal_ || find_first_drop_)
        note_illegal(0);
    return 0;
}

// ASCII text as the target writes it, through a module from an encoding
// that writes ASCII as single bytes of the same values (UTF-8, Big5); empty
// when there is none to the target.
std::string converter_run::ascii_in_target(const char *text)
{
    char target[128];
    if (icv_host_canonical_name(o_.to.c_str(), target, sizeof target) != 0)
        return {};
    for (const char *ascii_source : {"UTF-8", "BIG5-HKSCS:2008"}) {
        char name[128];
        if (icv_host_canonical_name(ascii_source, name, sizeof name) != 0 || std::strcmp(name, target) == 0)
            continue;
        char buf[64];
        std::size_t inlen = std::strlen(text), outlen = sizeof buf;
        if (icv_host_convert_string(target, ascii_source, text, &inlen, buf, &outlen, 0) != FAILED && inlen == 0)
            return std::string(buf, sizeof buf - outlen);
    }
    return {};
}

// Writes what a converter still holds: into the output, or (a converter
// that follows the main one) where it is thrown away.
bool converter_run::flush(handle &h, bool to_output)
{
    for (;;) {
        char *op = to_output ? out_.room() : scratch_.data();
        std::size_t ol = to_output ? out_.room_left() : scratch_.size();
        const std::size_t r = icv_host_reset(h.cv, &op, &ol);
        if (to_output)
            out_.advance_to(op);
        if (r != FAILED)
            return true;
        if (errno != E2BIG || !to_output || out_.used == 0) {
            std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
            return false;
        }
        if (!out_.drain())
            return false;
    }
}

// ---- Illegal sequences, for the counts ------------------------------------

// The strict look at the input is wanted for what the module's own calls do
// not report: every illegal sequence (--stats), or the first one that -c
// dropped.
bool converter_run::replaying() const { return count_illegal_ || (find_first_drop_ && c_.dropped == 0); }

handle &converter_run::fresh(handle &h, int flags)
{
    if (h.cv == nullptr)
        h.open(o_, flags);
    return h;
}

// The same input as the main converter's call r on in_[start, end)
// consumed, through a strict converter (no illegal-input policy), adding
// the non-identical bytes it meets to `non_identical`.  A probe that holds
// nothing first finds where the next illegal sequence begins (that does not
// depend on what is held), so that the strict converter's calls end there
// and succeed: a failed call would not report its count.  Each illegal
// sequence is counted and passed, and what the strict converter held is
// written off, as the main converter writes it before what replaces the
// sequence.
int converter_run::replay_strict(std::size_t start, std::size_t end, const call_result &r,
                                 unsigned long long &non_identical)
{
    handle &s = fresh(strict_, o_.unmappable | o_.unhex);
    handle &probe = fresh(probe_, 0);
    if (s.cv == nullptr || probe.cv == nullptr)
        return EXIT_USAGE;
    std::size_t p = start;
    const std::size_t stop = start + r.consumed;
    while (p < stop) {
        icv_host_reset(probe.cv, nullptr, nullptr);
        const std::size_t clean = p + feed(probe, p, stop).consumed;
        if (clean > p) {
            const call_result c = feed(s, p, clean);
            if (c.err != 0 || c.consumed != clean - p) {
                std::fprintf(stderr, "%s: %s: the strict look at the input failed at byte offset %llu: %s\n",
                             program, name_, base_ + p, icv_host_last_error());
                return EXIT_USAGE;
            }
            non_identical += c.count;
            p = clean;
        }
        if (p >= stop)
            break;
        // Illegal input, or the start of a sequence that only the bytes
        // after the consumed ones show to be illegal.
        if (const std::size_t run = illegal_run(p, stop, end); run > 0) {
            p += run;
        } else {
            note_illegal(p);
            p += sequence_length(p, end);
        }
        if (!flush(s, false))
            return EXIT_USAGE;
    }
    // The bytes the main converter left, as it saw them.
    if (r.err == EINVAL && stop < end)
        feed(s, stop, end);
    return 0;
}

void converter_run::note_illegal(std::size_t p, unsigned long long n)
{
    if (o_.illegal == illegal_policy::subst || o_.illegal == illegal_policy::hex) {
        c_.replaced += n;
        return;
    }
    if (c_.dropped == 0) {
        c_.first_drop_offset = base_ + p;
        c_.first_drop_file = name_;
    }
    c_.dropped += n;
}

// Damaged input comes in runs: the "?"-writing probe, given room for
// RUN_PROBE of them, passes a whole run in one call.  Its count is taken
// only when everything it wrote is "?", the bytes it consumed hold no "?"
// of their own (nor escapes to restore), and it holds nothing at the end
// (a letter waiting for a mark was consumed without a "?"), so that each
// "?" stands for one illegal sequence; characters without a form are
// written as escapes, not "?".  Returns the bytes passed, or 0 when the run
// cannot be counted this way.
std::size_t converter_run::illegal_run(std::size_t p, std::size_t stop, std::size_t end)
{
    if (subst_size_ == 0 || subst_unit_.size() != subst_size_ || o_.unhex != 0)
        return 0;
    handle &h = fresh(one_seq_, ONE_SEQ_FLAGS | o_.unhex);
    if (h.cv == nullptr)
        return 0;
    char buf[RUN_PROBE * MAX_UNIT];
    icv_host_reset(h.cv, nullptr, nullptr);
    const call_result r = convert(h.cv, in_.data() + p, end - p, buf, RUN_PROBE * subst_size_);
    char held[MAX_UNIT * 8];
    char *op = held;
    std::size_t ol = sizeof held;
    const bool holds = icv_host_reset(h.cv, &op, &ol) == FAILED || op != held;
    if (holds || r.consumed < 2 || p + r.consumed > stop || r.written % subst_size_ != 0 ||
        std::memchr(in_.data() + p, '?', r.consumed) != nullptr)
        return 0;
    for (std::size_t i = 0; i < r.written; i += subst_size_)
        if (std::memcmp(buf + i, subst_unit_.data(), subst_size_) != 0)
            return 0;
    note_illegal(p, r.written / subst_size_);
    return r.consumed;
}

// Length of the illegal sequence at in_[p] (the module stopped there): the
// "?"-writing probe, given the fewest bytes from p on that it takes
// anything of and room for exactly one "?", consumes exactly that sequence
// (with more bytes it might go on to a letter that it holds for a mark).
std::size_t converter_run::sequence_length(std::size_t p, std::size_t stop)
{
    handle &h = fresh(one_seq_, ONE_SEQ_FLAGS | o_.unhex);
    if (h.cv == nullptr)
        return 1;
    char buf[MAX_UNIT];
    const std::size_t first = subst_size_ ? subst_size_ : 1, last = subst_size_ ? subst_size_ : MAX_UNIT;
    for (std::size_t k = 1; p + k <= stop && k <= MAX_SEQUENCE; ++k) {
        for (std::size_t room = first; room <= last; ++room) {
            icv_host_reset(h.cv, nullptr, nullptr);
            const call_result r = convert(h.cv, in_.data() + p, k, buf, room);
            if (r.consumed > 0) {
                if (subst_size_ == 0 && r.written == room)
                    subst_unit_.assign(buf, room);
                subst_size_ = room;
                icv_host_reset(h.cv, nullptr, nullptr);
                return r.consumed;
            }
            if (r.err == EINVAL)
                break; // the sequence is longer than k bytes
        }
    }
    icv_host_reset(h.cv, nullptr, nullptr);
    return 1;
}

} // namespace icvconv
