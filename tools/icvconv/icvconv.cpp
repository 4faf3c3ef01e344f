// icvconv: converts files through a conversion module, like iconv(1), in
// constant memory whatever the input size.
//
// The output is what the module writes under the flags of the chosen
// policy, byte for byte.  Counts, offsets and the bytes named in messages
// come from second looks at the input: a strict converter that replays
// exactly what the main one consumed (only when counts are wanted), and a
// one-sequence probe where that strict look meets illegal input.

#include <icv/icv_host.h>

#include "detect.h"
#include "output_file.h"
#include "tree.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef ICVCONV_VERSION
#define ICVCONV_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_CONVERSION = 1; // illegal, unmappable or incomplete input, or input dropped by -c
constexpr int EXIT_USAGE = 2;      // bad options, unknown encodings, unusable modules, I/O errors

constexpr std::size_t IN_SIZE = 64 * 1024;
// Bytes one input byte may become at most: a six-character escape of units
// of up to four bytes.  The output buffer holds a whole input buffer at that
// rate, so a conversion call does not run out of room (a call that fails
// does not report its count of non-identical characters).
constexpr std::size_t MAX_GROWTH = 6 * 4;
constexpr std::size_t OUT_SIZE = IN_SIZE * MAX_GROWTH + 4096;
// Longest unit of any output encoding, for finding the size of "?".
constexpr std::size_t MAX_UNIT = 8;
// Illegal sequences passed by one call of the probe in a run of damaged input.
constexpr std::size_t RUN_PROBE = 1024;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
constexpr int PROGRESS_WIDTH = 30;

constexpr const char *DEFAULT_FROM = "BIG5-HKSCS:2008";
// The target when -t is not given.
constexpr const char *DEFAULT_TO = "UTF-8";
constexpr std::size_t FAILED = static_cast<std::size_t>(-1);
constexpr std::string_view TRANSLIT_SUFFIX = "//TRANSLIT";
constexpr std::string_view IGNORE_SUFFIX = "//IGNORE";
// Escapes the module restores from the input; the tool keeps a possible
// beginning of one at the end of a read until more input comes.
constexpr std::string_view ILLEGAL_ESCAPE = "IL--";
constexpr std::string_view NON_IDENTICAL_ESCAPE = "NI--";
constexpr std::size_t ESCAPE_LEN = 6;

const char *program = "icvconv";

enum class illegal_policy { stop, drop_and_fail, drop, subst, hex };

struct options {
    const char *from = DEFAULT_FROM;
    std::string to = DEFAULT_TO;
    const char *output = nullptr;
    std::vector<const char *> files;
    illegal_policy illegal = illegal_policy::stop;
    int unmappable = 0;          // CV_ bits for characters without a target form
    bool stop_unmappable = true; // no policy for them: such a character stops the run
    int unhex = 0;
    bool stats = false;
    bool progress = false;
    bool list = false;
    bool silent = false;
    bool verbose = false;
    // Whole trees, detection and checking (tree.h, detect.h, check.h).
    bool recursive = false, in_place = false, skip_utf8 = false, detect = false, json = false, check = false;
    const char *backup = nullptr;
    const char *report = nullptr;
    std::vector<std::string> include, exclude;
    unsigned jobs = 0;
    unsigned long max_errors = 100;
    int input_fd = -1;         // a tree's worker: the input, already open
    bool count_illegal = false; // a tree's worker: count illegal sequences as --stats does

    int illegal_flags() const
    {
        switch (illegal) {
        case illegal_policy::stop: return 0;
        case illegal_policy::drop_and_fail:
        case illegal_policy::drop: return CV_DROP_ILLEGAL;
        case illegal_policy::subst: return CV_SUBST_INVALID;
        case illegal_policy::hex: return CV_HEX_ILLEGAL;
        }
        return 0;
    }
    int main_flags() const { return illegal_flags() | unmappable | unhex; }
};

void usage_error(const char *fmt, const char *arg = "")
{
    std::fprintf(stderr, "%s: ", program);
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
}

void print_usage()
{
    std::printf("Usage: %s [-cls?V] [-f FROM] [-t TO[//TRANSLIT][//IGNORE]] [-o FILE] [--illegal=POLICY]\n"
                "       [--unmappable=POLICY] [--unhex=WHICH] [--stats] [--progress] [--silent] [--verbose]\n"
                "       [--list] [--help] [--usage] [--version] [FILE...]\n",
                program);
}

void print_help()
{
    std::printf(
        "Usage: %s [-f FROM] [-t TO] [OPTION]... [FILE]...\n"
        "Convert text from one encoding to another through a conversion module.\n"
        "Reads standard input when no FILE is given or for FILE '-'.\n"
        "\n"
        "  -f, --from-code=NAME   encoding of the input (default %s)\n"
        "  -t, --to-code=NAME     encoding of the output (default %s); a suffix\n"
        "                         //TRANSLIT transliterates characters without a form\n"
        "                         in it, //IGNORE drops them and illegal input\n"
        "  -o, --output=FILE      write to FILE (see below)\n"
        "  -c                     drop illegal input and characters without a form in\n"
        "                         the output; the exit status is 1 when anything was\n"
        "                         dropped\n"
        "      --illegal=POLICY   illegal input: stop (default), drop, subst (\"?\"),\n"
        "                         hex (\"IL--XX\" per byte)\n"
        "      --unmappable=POLICY  characters without an exact form in the output:\n"
        "                         stop (default: report it, exit 1), subst (\"?\"), drop,\n"
        "                         hex (\"NI--XX\" per byte), translit (through the\n"
        "                         transliteration library)\n"
        "      --unhex=WHICH      turn escapes in the input back into bytes:\n"
        "                         illegal (\"IL--XX\"), non-identical (\"NI--XX\"), both\n"
        "  -l, --list             list the available conversions\n"
        "  -s, --silent           no messages about conversion errors\n"
        "      --verbose          name each input file as it is converted\n"
        "      --stats            print a summary on standard error\n"
        "      --progress         show a progress bar on standard error (when it is a\n"
        "                         terminal and the input size is known)\n"
        "  -?, --help             show this help\n"
        "      --usage            show a short usage message\n"
        "  -V, --version          show the version\n"
        "\n"
        "With -o, the file changes only when the whole run succeeds (every input read,\n"
        "no error but what -c drops); otherwise it is left as it was.  A regular file\n"
        "is replaced atomically, keeping its mode, owner, group, extended attributes\n"
        "and ACL where it can; one with several hard links gets the new contents\n"
        "copied in at the end, room reserved first and signals held; a device, FIFO\n"
        "or socket is written directly; a symbolic link is followed; a directory or a\n"
        "file you may not write is refused.\n"
        "\n"
        "Modules are looked up in the directories of ICV_MODULE_PATH (separated by\n"
        "':'), then in the installed module directory.\n"
        "\n"
        "Exit status:\n"
        "  0  success (including input replaced or dropped under --illegal= or\n"
        "     --unmappable=)\n"
        "  1  conversion error: illegal input sequence, character without a form in\n"
        "     the output, incomplete character at the end of the input, input dropped\n"
        "     under -c or //IGNORE, or an input file that cannot be read\n"
        "  2  usage error, unknown encoding, unusable module, or output error\n",
        program, DEFAULT_FROM, DEFAULT_TO);
}

// ---- Output ----------------------------------------------------------------

// Fixed output buffer in front of a file descriptor.
struct sink {
    int fd = STDOUT_FILENO;
    const char *name = "standard output";
    std::array<char, OUT_SIZE> buf{};
    std::size_t used = 0;
    unsigned long long total = 0;
    bool failed = false;

    char *room() { return buf.data() + used; }
    std::size_t room_left() const { return buf.size() - used; }
    void advance_to(const char *p) { used = static_cast<std::size_t>(p - buf.data()); }

    bool drain()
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
    bool append(const std::string &s)
    {
        if (room_left() < s.size() && !drain())
            return false;
        std::memcpy(room(), s.data(), s.size());
        used += s.size();
        return true;
    }
};

// ---- Progress --------------------------------------------------------------

struct progress_bar {
    bool on = false;
    unsigned long long total = 0, done = 0;
    std::chrono::steady_clock::time_point start, last;

    void begin(unsigned long long size)
    {
        on = size > 0;
        total = size;
        start = last = std::chrono::steady_clock::now();
    }
    void advance(std::size_t n)
    {
        if (!on)
            return;
        done += n;
        const auto now = std::chrono::steady_clock::now();
        if (now - last < PROGRESS_INTERVAL && done < total)
            return;
        last = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        const double rate = secs > 0 ? static_cast<double>(done) / secs / (1024.0 * 1024.0) : 0.0;
        const double frac = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
        const int filled = static_cast<int>(frac * PROGRESS_WIDTH);
        char bar[PROGRESS_WIDTH + 1];
        for (int i = 0; i < PROGRESS_WIDTH; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[PROGRESS_WIDTH] = 0;
        std::fprintf(stderr, "\r[%s] %3d%%  %.1f MiB/s", bar, static_cast<int>(frac * 100), rate);
        std::fflush(stderr);
    }
    void end()
    {
        if (on)
            std::fprintf(stderr, "\r\033[K");
        on = false;
    }
};

// ---- Conversion ------------------------------------------------------------

struct counts {
    unsigned long long bytes_in = 0;
    unsigned long long replaced = 0;
    unsigned long long dropped = 0;
    unsigned long long non_identical = 0;
    unsigned long long first_drop_offset = 0;
    std::string first_drop_file;
};

// A converter that closes itself.
struct handle {
    icv_converter *cv = nullptr;
    handle() = default;
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    ~handle() { icv_host_close(cv); }
    bool open(const options &o, int flags)
    {
        cv = icv_host_open(o.to.c_str(), o.from, flags);
        if (cv == nullptr)
            std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
        return cv != nullptr;
    }
};

// One conversion call: what it consumed and wrote, and how it ended.
struct call_result {
    std::size_t consumed = 0, written = 0;
    std::size_t count = 0; // non-identical conversions, when err is 0
    int err = 0;
};

call_result convert(icv_converter *cv, const char *in, std::size_t n, char *out, std::size_t room)
{
    const char *ip = in;
    std::size_t il = n;
    char *op = out;
    std::size_t ol = room;
    const std::size_t r = icv_host_convert(cv, &ip, &il, &op, &ol);
    call_result res;
    res.err = r == FAILED ? errno : 0;
    res.count = r == FAILED ? 0 : r;
    res.consumed = n - il;
    res.written = room - ol;
    return res;
}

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

// ---- The source's characters at a read boundary ---------------------------

// How the source encoding spells characters, as far as the tool needs to
// know: where its last characters begin, and how it writes ASCII.  The
// module interface does not say, so the tool knows the forms by name;
// any other encoding is taken to write ASCII as single bytes that never
// occur inside another character's bytes at the end of a read (true of
// Big5, whose trail bytes follow a lead byte of 0x81 or above).
enum class source_form { bytes, big5, utf8, utf16be, utf16le };

struct named_form {
    const char *name; // the loader's canonical spelling
    source_form form;
};
constexpr named_form SOURCE_FORMS[] = {
    {"BIG5-HKSCS2008", source_form::big5},
    {"UTF-8", source_form::utf8},
    {"UTF-16BE", source_form::utf16be},
    {"UCS-2BE", source_form::utf16be},
    {"UTF-16LE", source_form::utf16le},
};

source_form form_of(const char *encoding)
{
    char name[128];
    if (icv_host_canonical_name(encoding, name, sizeof name) != 0)
        return source_form::bytes;
    for (const named_form &f : SOURCE_FORMS)
        if (std::strcmp(name, f.name) == 0)
            return f.form;
    return source_form::bytes;
}

bool is_unicode(source_form f) { return f != source_form::bytes && f != source_form::big5; }

constexpr std::size_t UTF16_UNIT = 2;
// A value that is no character the hold looks for.
constexpr uint32_t OPAQUE = 0xFFFFFFFF;
// The letters that may still take a combining mark: a composing module
// holds them to see what follows (Ê and ê before U+0304 or U+030C).
constexpr uint32_t BASE_LETTERS[] = {0x00CA, 0x00EA};
constexpr unsigned char UTF8_LEAD_OF_BASE_LETTERS = 0xC3;

// ASCII text as the source encoding writes it.
std::string in_source_form(std::string_view ascii, source_form f)
{
    std::string s;
    for (const char c : ascii) {
        if (f == source_form::utf16be)
            s += '\0';
        s += c;
        if (f == source_form::utf16le)
            s += '\0';
    }
    return s;
}

// One character that ends the bytes [p, p+n): its value where it is ASCII
// or a base letter (OPAQUE otherwise) and its length in bytes.
struct tail_char {
    uint32_t value;
    std::size_t len;
};

tail_char last_char(const char *p, std::size_t n, source_form f)
{
    const auto byte = [&](std::size_t back) { return static_cast<unsigned char>(p[n - back]); };
    switch (f) {
    case source_form::bytes:
    case source_form::big5: return {byte(1) < 0x80 ? byte(1) : OPAQUE, 1};
    case source_form::utf8:
        if (byte(1) < 0x80)
            return {byte(1), 1};
        if (n >= 2 && byte(2) == UTF8_LEAD_OF_BASE_LETTERS && (byte(1) & 0xC0) == 0x80)
            return {0xC0u | (byte(1) & 0x3Fu), 2};
        return {OPAQUE, 1};
    case source_form::utf16be:
    case source_form::utf16le: {
        if (n < UTF16_UNIT)
            return {OPAQUE, n};
        const uint32_t first = byte(2), second = byte(1);
        return {f == source_form::utf16be ? first << 8 | second : second << 8 | first, UTF16_UNIT};
    }
    }
    return {OPAQUE, 1};
}

// Bytes of a UTF-8 sequence cut by the end of [p, p+n): its lead byte and
// the continuation bytes after it, when fewer than the lead calls for.
std::size_t utf8_cut_tail(const char *p, std::size_t n)
{
    constexpr std::size_t MAX_CONTINUATION = 3;
    std::size_t trail = 0;
    while (trail < n && trail < MAX_CONTINUATION && (static_cast<unsigned char>(p[n - 1 - trail]) & 0xC0) == 0x80)
        ++trail;
    if (trail == n)
        return 0;
    const unsigned char lead = static_cast<unsigned char>(p[n - 1 - trail]);
    const std::size_t wants = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    return trail < wants ? trail + 1 : 0;
}

bool is_big5_lead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool is_big5_trail(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

bool is_hex_digit(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Do the values begin an escape of the pattern (a proper prefix of
// "IL--XX")?
bool begins_escape(const uint32_t *v, std::size_t k, std::string_view pattern)
{
    if (k == 0 || k >= ESCAPE_LEN)
        return false;
    for (std::size_t i = 0; i < k; ++i) {
        const bool ok = i < pattern.size() ? v[i] == static_cast<unsigned char>(pattern[i]) : is_hex_digit(v[i]);
        if (!ok)
            return false;
    }
    return true;
}

// How many bytes at the end of [p, p+n) to keep back until more input
// comes, so that the module never meets, at the end of a call, what the
// input that follows could still change:
// - a possible beginning of an escape it restores under `unhex` (it would
//   carry the beginning over, and the first character of the next call
//   would never be tried as the start of an escape).  Once one is kept
//   back, what then ends the input may be one too ("xII" keeps "I", then
//   "I" again);
// - a base letter that may still take a combining mark (a composing
//   module would hold it, and what it holds is written after an escape
//   the next call restores);
// - a character cut by the end of the read, with whatever is kept before
//   it (in UTF-16 the missing byte may make it an escape's character; a
//   composing module meeting a cut mark after a base letter writes the
//   letter alone).
// Past two escapes' length in characters, a cut can no longer change the
// output.
std::size_t boundary_hold(const char *p, std::size_t n, int unhex, source_form f)
{
    std::size_t hold = 0;
    if (f == source_form::utf16be || f == source_form::utf16le)
        hold = n % UTF16_UNIT;
    else if (f == source_form::utf8)
        hold = utf8_cut_tail(p, n);
    for (std::size_t held_chars = 0; held_chars < 2 * ESCAPE_LEN && hold < n;) {
        // The last characters before what is held, the latest last.
        uint32_t values[ESCAPE_LEN - 1];
        std::size_t ends[ESCAPE_LEN - 1]; // bytes they take, counted from the latest back
        std::size_t k = 0, bytes = 0;
        while (k < ESCAPE_LEN - 1 && hold + bytes < n) {
            const tail_char c = last_char(p, n - hold - bytes, f);
            bytes += c.len;
            values[k] = c.value;
            ends[k] = bytes;
            ++k;
            if (c.value == OPAQUE)
                break;
        }
        std::reverse(values, values + k);
        // The longest end that begins an escape; else a base letter.
        std::size_t take = 0, chars = 0;
        for (std::size_t j = k; j > 0 && unhex != 0; --j) {
            const uint32_t *v = values + (k - j);
            if (((unhex & CV_UNHEX_ILLEGAL) && begins_escape(v, j, ILLEGAL_ESCAPE)) ||
                ((unhex & CV_UNHEX_NON_IDENTICAL) && begins_escape(v, j, NON_IDENTICAL_ESCAPE))) {
                take = ends[j - 1];
                chars = j;
                break;
            }
        }
        if (take == 0 && k > 0 && is_unicode(f) &&
            std::find(std::begin(BASE_LETTERS), std::end(BASE_LETTERS), values[k - 1]) != std::end(BASE_LETTERS)) {
            take = ends[0];
            chars = 1;
        }
        if (take == 0)
            break;
        hold += take;
        held_chars += chars;
    }
    return hold;
}

// The Unicode value of one source character, through a module from the
// source encoding to a Unicode form when one is installed.
// The Unicode value of the first character of b[0, n) in a Unicode form
// with units of `unit` bytes.
std::optional<unsigned long> decode_unicode(const unsigned char *b, std::size_t n, std::size_t unit, bool little)
{
    if (unit == 4 && n >= 4)
        return (static_cast<unsigned long>(b[0]) << 24) | (static_cast<unsigned long>(b[1]) << 16) |
               (static_cast<unsigned long>(b[2]) << 8) | b[3];
    if (unit == 2 && n >= 2) {
        auto unit_at = [&](std::size_t i) {
            return little ? static_cast<unsigned long>(b[i] | (b[i + 1] << 8))
                          : static_cast<unsigned long>((b[i] << 8) | b[i + 1]);
        };
        const unsigned long hi = unit_at(0);
        if (hi >= 0xD800 && hi < 0xDC00 && n >= 4)
            return 0x10000 + ((hi - 0xD800) << 10) + (unit_at(2) - 0xDC00);
        return hi;
    }
    if (unit == 1 && n >= 1) {
        const unsigned char c = b[0];
        const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (n < extra + 1)
            return std::nullopt;
        unsigned long v = extra == 0 ? c : c & (0x3F >> extra);
        for (std::size_t i = 1; i <= extra; ++i)
            v = (v << 6) | (b[i] & 0x3F);
        return v;
    }
    return std::nullopt;
}

// The Unicode value of one source character: read directly from a
// Unicode source, else through a module from the source encoding to a
// Unicode form when one is installed.
std::optional<unsigned long> unicode_value(const char *from, source_form f, const char *p, std::size_t n)
{
    const auto *src = reinterpret_cast<const unsigned char *>(p);
    switch (f) {
    case source_form::utf8: return decode_unicode(src, n, 1, false);
    case source_form::utf16be: return decode_unicode(src, n, UTF16_UNIT, false);
    case source_form::utf16le: return decode_unicode(src, n, UTF16_UNIT, true);
    case source_form::bytes:
    case source_form::big5: break;
    }
    struct decoder {
        const char *to;
        std::size_t unit;
        bool little;
    };
    static constexpr decoder DECODERS[] = {{"UTF-32BE", 4, false}, {"UTF-16BE", 2, false}, {"UTF-16LE", 2, true},
                                           {"UTF-8", 1, false}};
    for (const decoder &d : DECODERS) {
        const std::size_t len = 16;
        char buf[len];
        icv_converter *cv = icv_host_open(d.to, from, 0);
        if (cv == nullptr)
            continue;
        const call_result r = convert(cv, p, n, buf, len);
        icv_host_close(cv);
        if (r.err != 0 || r.written == 0)
            continue;
        if (const auto v = decode_unicode(reinterpret_cast<const unsigned char *>(buf), r.written, d.unit, d.little))
            return v;
    }
    return std::nullopt;
}

class converter_run {
public:
    converter_run(const options &o, sink &out, counts &c, progress_bar &bar) : o_(o), out_(out), c_(c), bar_(bar)
    {
    }

    bool open()
    {
        if (!main_.open(o_, o_.main_flags()))
            return false;
        form_ = form_of(o_.from);
        // Counting illegal sequences needs the strict replay; -c without
        // --stats needs only to know that something was dropped, and
        // where first.  Counting characters without a target form needs
        // every call's count.
        count_illegal_ = o_.stats || o_.count_illegal;
        find_first_drop_ = !count_illegal_ && o_.illegal == illegal_policy::drop_and_fail;
        count_non_identical_ = o_.stats || o_.stop_unmappable || o_.illegal == illegal_policy::drop_and_fail;
        return true;
    }

    // Converts one input; returns 0 or an exit status.
    int convert_file(int fd, const char *name)
    {
        std::size_t have = 0;
        base_ = 0; // input offset of in_[0]
        name_ = name;
        bool eof = false;
        for (;;) {
            if (!eof) {
                const ssize_t n = ::read(fd, in_.data() + have, in_.size() - have);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    std::fprintf(stderr, "%s: %s: read error: %s\n", program, name, std::strerror(errno));
                    return read_failed;
                }
                eof = n == 0;
                have += static_cast<std::size_t>(n);
                c_.bytes_in += static_cast<std::size_t>(n);
                bar_.advance(static_cast<std::size_t>(n));
            }
            const std::size_t end = eof ? have : have - boundary_hold(in_.data(), have, o_.unhex, form_);
            std::size_t pos = 0;
            if (const int status = convert_span(pos, end))
                return status;
            // Keep the unconverted tail for the next read.
            std::memmove(in_.data(), in_.data() + pos, have - pos);
            base_ += pos;
            have -= pos;
            if (eof)
                break;
        }
        if (have > 0)
            return truncated(have);
        return 0;
    }

    // Writes what the main converter still holds.
    bool finish() { return flush(main_); }

    static constexpr int read_failed = -1;

private:
    // Converts in_[pos, end) with the main converter; pos ends where the
    // module stopped (an incomplete character waits for more input).
    // When only the count of non-identical characters is wanted, it comes
    // from the main converter's own calls, which report it only when they
    // succeed: a call that ends inside a character fails with EINVAL.  So
    // the span is converted in two calls, the first ending where no
    // character can be cut, and only the short second one may need a
    // replay.
    int convert_span(std::size_t &pos, std::size_t end)
    {
        if (count_non_identical_ && !replaying()) {
            const std::size_t cut = safe_cut(pos, end);
            if (cut > pos && cut < end)
                if (const int status = convert_part(pos, cut))
                    return status;
        }
        return convert_part(pos, end);
    }

    // The latest point before `end` where a call may end without cutting a
    // character or anything the hold at read boundaries keeps back; `pos`
    // when there is none.  A wrong guess costs only a replay: the call
    // then fails with EINVAL and is counted the slow way.
    std::size_t safe_cut(std::size_t pos, std::size_t end) const
    {
        const std::size_t boundary = last_boundary(pos, end);
        if (boundary <= pos)
            return pos;
        const std::size_t hold = boundary_hold(in_.data(), boundary, o_.unhex, form_);
        return boundary - hold > pos ? boundary - hold : pos;
    }

    // A point of in_[pos, end), pos being the start of a character, after
    // which the character before it is complete: UTF-8 and UTF-16 tell it
    // from the bytes before it; Big5 is read from pos on (a lead byte and a
    // trail byte make one character; a lead byte before anything else is
    // cut or illegal, so not complete at the end of a call; any other byte
    // is one character).  `pos` when none is known.
    std::size_t last_boundary(std::size_t pos, std::size_t end) const
    {
        constexpr unsigned char UTF8_CONTINUATION_FIRST = 0x80, UTF8_CONTINUATION_LAST = 0xBF;
        constexpr unsigned HIGH_SURROGATE_FIRST = 0xD800, HIGH_SURROGATE_LAST = 0xDBFF;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
        switch (form_) {
        case source_form::bytes: return pos;
        case source_form::big5: {
            std::size_t at = pos;
            for (std::size_t i = pos; i < end;) {
                if (!is_big5_lead(byte(i))) {
                    at = ++i;
                } else if (i + 1 < end && is_big5_trail(byte(i + 1))) {
                    i += 2;
                    at = i;
                } else {
                    ++i;
                }
            }
            return at;
        }
        case source_form::utf8:
            for (std::size_t i = end; i > pos + 1; --i)
                if (byte(i - 1) < UTF8_CONTINUATION_FIRST || byte(i - 1) > UTF8_CONTINUATION_LAST)
                    return i - 1;
            return pos;
        case source_form::utf16be:
        case source_form::utf16le:
            for (std::size_t i = (end - pos) / UTF16_UNIT * UTF16_UNIT + pos; i >= pos + 2 * UTF16_UNIT;
                 i -= UTF16_UNIT) {
                const unsigned before = form_ == source_form::utf16be ? byte(i - 2) << 8 | byte(i - 1)
                                                                      : byte(i - 1) << 8 | byte(i - 2);
                if (before < HIGH_SURROGATE_FIRST || before > HIGH_SURROGATE_LAST)
                    return i - UTF16_UNIT;
            }
            return pos;
        }
        return pos;
    }

    int convert_part(std::size_t &pos, std::size_t end)
    {
        while (pos < end) {
            if (out_.room_left() < (end - pos) * MAX_GROWTH && out_.used > 0 && !out_.drain())
                return EXIT_USAGE;
            const std::size_t before = out_.used;
            const call_result r = convert(main_.cv, in_.data() + pos, end - pos, out_.room(), out_.room_left());
            out_.used += r.written;
            const std::size_t start = pos;
            pos += r.consumed;
            if (r.consumed > 0)
                if (const int status = account(start, r, before, end))
                    return status;
            switch (r.err) {
            case 0: return 0;
            case EINVAL: return 0; // the rest waits for more input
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
                    std::fprintf(stderr, "%s: %s: illegal input sequence at byte offset %llu (bytes: %s)\n",
                                 program, name_, base_ + pos, hex_bytes(in_.data() + pos, len).c_str());
                return EXIT_CONVERSION;
            }
            default:
                std::fprintf(stderr, "%s: %s: %s\n", program, name_, icv_host_last_error());
                return EXIT_USAGE;
            }
        }
        return 0;
    }

    // Counts what one call of the main converter did with in_[start,
    // start + r.consumed), whose output begins at out_.buf[before]; `end`
    // is where the call's input ended (the bytes after what it consumed
    // decide the length of an illegal sequence just before them).
    int account(std::size_t start, const call_result &r, std::size_t before, std::size_t end)
    {
        if (!count_illegal_ && !count_non_identical_)
            return 0;
        unsigned long long n = 0;
        if (!replaying()) {
            // A failed call does not report its count; Big5 input with no
            // two-byte character in it has none to count.
            if (r.err == EINVAL && form_ == source_form::big5 && !has_big5_pair(start, start + r.consumed))
                return 0;
            if (r.err == 0) {
                c_.non_identical += r.count;
                if (r.count > 0 && o_.stop_unmappable)
                    return locate_unmappable(start, r.consumed, before, end);
                return 0;
            }
        }
        if (const int status = replay_strict(start, r.consumed, end, n))
            return status;
        c_.non_identical += n;
        if (n > 0 && o_.stop_unmappable)
            return locate_unmappable(start, r.consumed, before, end);
        return 0;
    }

    // The strict look at the input is wanted for what the module's own
    // calls do not report: every illegal sequence (--stats), or the first
    // one that -c dropped.
    bool replaying() const { return count_illegal_ || (find_first_drop_ && c_.dropped == 0); }

    // Does in_[from, to) (from the start of a character) hold a lead byte
    // with a trail byte, the only Big5 characters that may have no form in
    // the target?
    bool has_big5_pair(std::size_t from, std::size_t to) const
    {
        for (std::size_t i = from; i + 1 < to; ++i)
            if (is_big5_lead(static_cast<unsigned char>(in_[i])) && is_big5_trail(static_cast<unsigned char>(in_[i + 1])))
                return true;
        return false;
    }

    handle &fresh(handle &h, int flags)
    {
        if (h.cv == nullptr)
            h.open(o_, flags);
        return h;
    }

    // Goes through in_[start, start + n) one character at a time with a
    // converter of the main one's flags, up to the first character without
    // a form in the target, and reports it.  The output of the main
    // converter's call is replaced with the module's output for the input
    // up to and including that character, less what the character itself
    // became (converted in one call, so that escapes are restored as the
    // main converter restores them).
    int locate_unmappable(std::size_t start, std::size_t n, std::size_t before, std::size_t end)
    {
        handle &h = fresh(counter_, o_.main_flags());
        if (h.cv == nullptr)
            return EXIT_USAGE;
        if (scratch_.size() < OUT_SIZE)
            scratch_.resize(OUT_SIZE);
        icv_host_reset(h.cv, nullptr, nullptr);
        const std::size_t stop = start + n;
        std::size_t p = start, k = 1;
        while (p < stop && p + k <= end) {
            const call_result r = convert(h.cv, in_.data() + p, k, scratch_.data(), scratch_.size());
            if (r.err == EINVAL) {
                p += r.consumed;
                k = r.consumed > 0 ? 1 : k + 1;
                continue;
            }
            if (r.err != 0)
                break;
            if (r.count > 0) {
                icv_host_reset(h.cv, nullptr, nullptr);
                out_.used = before;
                const call_result head =
                    convert(h.cv, in_.data() + start, p + k - start, out_.room(), out_.room_left());
                out_.used += head.written;
                const std::string own = alone(p, k);
                const std::string_view written(out_.buf.data() + before, head.written);
                if (head.err != 0 || own.empty() || !written.ends_with(own))
                    break;
                out_.used -= own.size();
                report_unmappable(p, k);
                return EXIT_CONVERSION;
            }
            p += k;
            k = 1;
        }
        std::fprintf(stderr, "%s: %s: cannot find the character without a form in %s\n", program, name_,
                     o_.to.c_str());
        return EXIT_USAGE;
    }

    // What in_[p, p + k) becomes on its own under the main converter's flags.
    std::string alone(std::size_t p, std::size_t k)
    {
        handle &h = fresh(plain_main_, o_.main_flags());
        if (h.cv == nullptr)
            return {};
        if (scratch_.size() < OUT_SIZE)
            scratch_.resize(OUT_SIZE);
        icv_host_reset(h.cv, nullptr, nullptr);
        const call_result r = convert(h.cv, in_.data() + p, k, scratch_.data(), scratch_.size());
        icv_host_reset(h.cv, nullptr, nullptr);
        return r.err == 0 ? std::string(scratch_.data(), r.written) : std::string();
    }

    void report_unmappable(std::size_t p, std::size_t k)
    {
        if (o_.silent)
            return;
        const char *bytes = in_.data() + p;
        const std::optional<unsigned long> u = unicode_value(o_.from, form_, bytes, k);
        char value[32] = "";
        if (u)
            std::snprintf(value, sizeof value, ", U+%04lX", *u);
        std::fprintf(stderr, "%s: %s: cannot convert character at byte offset %llu (bytes: %s%s) to %s\n", program,
                     name_, base_ + p, hex_bytes(bytes, k).c_str(), value, o_.to.c_str());
    }

    // The same input as the main converter consumed, through a strict
    // converter: where it stops, one illegal sequence is counted and passed.
    // A call that stops does not report its count of non-identical
    // characters, so the clean stretch before the stop is converted again
    // on its own.
    int replay_strict(std::size_t start, std::size_t n, std::size_t end, unsigned long long &non_identical)
    {
        handle &s = fresh(strict_, o_.unmappable | o_.unhex);
        if (s.cv == nullptr)
            return EXIT_USAGE;
        if (scratch_.size() < OUT_SIZE)
            scratch_.resize(OUT_SIZE);
        std::size_t p = start;
        const std::size_t stop = start + n;
        while (p < stop) {
            const call_result r = convert(s.cv, in_.data() + p, stop - p, scratch_.data(), scratch_.size());
            if (r.err == 0) {
                non_identical += r.count;
                p += r.consumed;
                continue;
            }
            if (r.consumed > 0) {
                icv_host_reset(s.cv, nullptr, nullptr);
                const call_result again = convert(s.cv, in_.data() + p, r.consumed, scratch_.data(), scratch_.size());
                if (again.err != 0 || again.consumed != r.consumed) {
                    std::fprintf(stderr, "%s: %s: the strict look at the input failed at byte offset %llu: %s\n",
                                 program, name_, base_ + p, icv_host_last_error());
                    return EXIT_USAGE;
                }
                non_identical += again.count;
                p += r.consumed;
            }
            if (r.err == E2BIG)
                continue;
            if (r.err != EILSEQ && r.err != EINVAL) {
                std::fprintf(stderr, "%s: %s: the strict look at the input failed at byte offset %llu: %s\n",
                             program, name_, base_ + p, icv_host_last_error());
                return EXIT_USAGE;
            }
            // Illegal input, or the start of a sequence that only the bytes
            // after the consumed ones show to be illegal.
            if (const std::size_t run = illegal_run(p, stop, end); run > 0) {
                p += run;
                continue;
            }
            note_illegal(p);
            p += sequence_length(p, end);
        }
        return 0;
    }

    void note_illegal(std::size_t p, unsigned long long n = 1)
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
    // RUN_PROBE of them, passes a whole run in one call.  Its count is
    // taken only when everything it wrote is "?" and the bytes it consumed
    // hold no "?" of their own (nor escapes to restore), so that each "?"
    // stands for one illegal sequence.  Returns the bytes passed, or 0 when
    // the run cannot be counted this way.
    std::size_t illegal_run(std::size_t p, std::size_t stop, std::size_t end)
    {
        if (subst_size_ == 0 || subst_unit_.size() != subst_size_ || o_.unhex != 0)
            return 0;
        handle &h = fresh(one_seq_, CV_SUBST_INVALID | o_.unhex);
        if (h.cv == nullptr)
            return 0;
        char buf[RUN_PROBE * MAX_UNIT];
        const call_result r = convert(h.cv, in_.data() + p, end - p, buf, RUN_PROBE * subst_size_);
        icv_host_reset(h.cv, nullptr, nullptr);
        if (r.consumed < 2 || p + r.consumed > stop || r.written % subst_size_ != 0 ||
            std::memchr(in_.data() + p, '?', r.consumed) != nullptr)
            return 0;
        for (std::size_t i = 0; i < r.written; i += subst_size_)
            if (std::memcmp(buf + i, subst_unit_.data(), subst_size_) != 0)
                return 0;
        note_illegal(p, r.written / subst_size_);
        return r.consumed;
    }

    // Length of the illegal sequence at in_[p] (the strict converter
    // stopped there): a converter that writes "?" for it, given room for
    // exactly one "?", consumes exactly that sequence.
    std::size_t sequence_length(std::size_t p, std::size_t stop)
    {
        handle &h = fresh(one_seq_, CV_SUBST_INVALID | o_.unhex);
        if (h.cv == nullptr)
            return 1;
        char buf[MAX_UNIT];
        const std::size_t first = subst_size_ ? subst_size_ : 1, last = subst_size_ ? subst_size_ : MAX_UNIT;
        for (std::size_t room = first; room <= last; ++room) {
            const call_result r = convert(h.cv, in_.data() + p, stop - p, buf, room);
            if (r.consumed > 0) {
                if (subst_size_ == 0 && r.written == room)
                    subst_unit_.assign(buf, room);
                subst_size_ = room;
                return r.consumed;
            }
            if (r.err == EINVAL)
                break;
        }
        icv_host_reset(h.cv, nullptr, nullptr);
        return 1;
    }

    // The input ended inside a character: under -c and the replacing
    // policies it is one more illegal sequence, with the module's
    // replacement for it.
    int truncated(std::size_t have)
    {
        switch (o_.illegal) {
        case illegal_policy::stop:
            if (!o_.silent)
                std::fprintf(stderr, "%s: %s: incomplete character at end of input (byte offset %llu: %s)\n",
                             program, name_, base_, hex_bytes(in_.data(), have).c_str());
            return EXIT_CONVERSION;
        case illegal_policy::drop_and_fail:
        case illegal_policy::drop: break;
        case illegal_policy::subst: {
            char buf[MAX_UNIT * 2];
            std::size_t inlen = have, outlen = sizeof buf;
            if (icv_host_convert_string(o_.to.c_str(), o_.from, in_.data(), &inlen, buf, &outlen,
                                        CV_SUBST_INVALID) == FAILED) {
                std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
                return EXIT_USAGE;
            }
            if (!out_.append(std::string(buf, sizeof buf - outlen)))
                return EXIT_USAGE;
            break;
        }
        case illegal_policy::hex: {
            handle &plain = fresh(plain_, 0);
            if (plain.cv == nullptr)
                return EXIT_USAGE;
            for (std::size_t i = 0; i < have; ++i) {
                char text[ESCAPE_LEN + 1];
                std::snprintf(text, sizeof text, "%s%02X", ILLEGAL_ESCAPE.data(),
                              static_cast<unsigned char>(in_[i]));
                // The escape's characters as the source writes them.
                const std::string escape = in_source_form(text, form_);
                char buf[ESCAPE_LEN * MAX_UNIT];
                const call_result r = convert(plain.cv, escape.data(), escape.size(), buf, sizeof buf);
                if (r.err != 0 || !out_.append(std::string(buf, r.written))) {
                    std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
                    return EXIT_USAGE;
                }
            }
            break;
        }
        }
        if (count_illegal_ || find_first_drop_)
            note_illegal(0);
        return 0;
    }

    // Writes what a converter still holds, making room as needed.
    bool flush(handle &h)
    {
        for (;;) {
            char *op = out_.room();
            std::size_t ol = out_.room_left();
            const std::size_t r = icv_host_reset(h.cv, &op, &ol);
            out_.advance_to(op);
            if (r != FAILED)
                return true;
            if (errno != E2BIG || out_.used == 0) {
                std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
                return false;
            }
            if (!out_.drain())
                return false;
        }
    }

    const options &o_;
    sink &out_;
    counts &c_;
    progress_bar &bar_;
    bool count_illegal_ = false, count_non_identical_ = false, find_first_drop_ = false;
    handle main_, strict_, one_seq_, counter_, plain_, plain_main_;
    std::size_t subst_size_ = 0; // bytes of "?" in the target, once known
    std::string subst_unit_;     // and those bytes
    unsigned long long base_ = 0;
    const char *name_ = "";
    std::vector<char> scratch_;
    source_form form_ = source_form::bytes;
    std::array<char, IN_SIZE> in_{};
};

// ---- Options -----------------------------------------------------------------

std::optional<int> flag_of(std::string_view value, std::initializer_list<std::pair<const char *, int>> table)
{
    for (const auto &[name, flag] : table)
        if (value == name)
            return flag;
    return std::nullopt;
}

bool ends_with_nocase(std::string_view s, std::string_view suffix)
{
    if (s.size() < suffix.size())
        return false;
    const std::string_view tail = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != suffix[i])
            return false;
    }
    return true;
}

enum long_only {
    OPT_ILLEGAL = 256,
    OPT_UNMAPPABLE,
    OPT_UNHEX,
    OPT_STATS,
    OPT_PROGRESS,
    OPT_USAGE,
    OPT_VERBOSE,
    OPT_HELP,
    OPT_IN_PLACE,
    OPT_BACKUP,
    OPT_INCLUDE,
    OPT_EXCLUDE,
    OPT_SKIP_UTF8,
    OPT_REPORT,
    OPT_DETECT,
    OPT_FORMAT,
    OPT_CHECK,
    OPT_MAX_ERRORS,
};

// A count given to an option: digits only, at least `least`.
bool parse_count(const char *s, unsigned long least, unsigned long &v)
{
    if (*s < '0' || *s > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtoul(s, &end, 10);
    return errno == 0 && *end == 0 && v >= least && v <= UINT_MAX;
}

constexpr int UNMAPPABLE_STOP = -1;

// Options that do not go together, or a tree mode without what it needs.
const char *mode_conflict(const options &o)
{
    const bool tree = o.recursive || o.in_place;
    if (o.detect && o.check)
        return "--detect and --check cannot be combined";
    if ((o.detect || o.check) && (tree || o.output))
        return "--detect and --check read their inputs and write nothing (no -r, --in-place or -o)";
    if (o.in_place && o.output)
        return "--in-place writes every file where it is (no -o)";
    if (o.recursive && !o.in_place && (!o.output || o.files.size() != 1))
        return "-r needs one source directory and -o with the mirror's directory (or --in-place)";
    if (tree && o.files.empty())
        return "--in-place and -r need files or directories to convert";
    if (!tree && (o.backup || o.skip_utf8 || !o.include.empty() || !o.exclude.empty() || o.jobs || o.report))
        return "--backup, --skip-utf8, --include, --exclude, -j and --report go with -r or --in-place";
    if (o.backup && !o.in_place)
        return "--backup goes with --in-place";
    if (o.json && !o.detect)
        return "--format goes with --detect";
    return nullptr;
}

// Returns -1 to go on, or an exit status.
int parse(int argc, char **argv, options &o)
{
    static const option longs[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"list", no_argument, nullptr, 'l'},
        {"silent", no_argument, nullptr, 's'},
        {"verbose", no_argument, nullptr, OPT_VERBOSE},
        {"illegal", required_argument, nullptr, OPT_ILLEGAL},
        {"unmappable", required_argument, nullptr, OPT_UNMAPPABLE},
        {"unhex", required_argument, nullptr, OPT_UNHEX},
        {"stats", no_argument, nullptr, OPT_STATS},
        {"progress", no_argument, nullptr, OPT_PROGRESS},
        {"help", no_argument, nullptr, OPT_HELP},
        {"usage", no_argument, nullptr, OPT_USAGE},
        {"version", no_argument, nullptr, 'V'},
        {"recursive", no_argument, nullptr, 'r'},
        {"jobs", required_argument, nullptr, 'j'},
        {"in-place", no_argument, nullptr, OPT_IN_PLACE},
        {"backup", required_argument, nullptr, OPT_BACKUP},
        {"include", required_argument, nullptr, OPT_INCLUDE},
        {"exclude", required_argument, nullptr, OPT_EXCLUDE},
        {"skip-utf8", no_argument, nullptr, OPT_SKIP_UTF8},
        {"report", required_argument, nullptr, OPT_REPORT},
        {"detect", no_argument, nullptr, OPT_DETECT},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"check", no_argument, nullptr, OPT_CHECK},
        {"max-errors", required_argument, nullptr, OPT_MAX_ERRORS},
        {nullptr, 0, nullptr, 0},
    };
    std::optional<int> unmappable;
    bool saw_c = false, saw_illegal = false;
    opterr = 0;
    for (;;) {
        optopt = 0;
        const int c = getopt_long(argc, argv, ":f:t:o:clsV?rj:", longs, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'f': o.from = optarg; break;
        case 't': o.to = optarg; break;
        case 'o':
            if (*optarg == 0) {
                usage_error("the output file name is empty");
                return EXIT_USAGE;
            }
            o.output = optarg;
            break;
        case 'l': o.list = true; break;
        case 'r': o.recursive = true; break;
        case 'j': {
            unsigned long n = 0;
            if (!parse_count(optarg, 1, n)) {
                usage_error("invalid number of jobs '%s' (a whole number, 1 or more)", optarg);
                return EXIT_USAGE;
            }
            o.jobs = static_cast<unsigned>(n);
            break;
        }
        case OPT_MAX_ERRORS: {
            unsigned long n = 0;
            if (!parse_count(optarg, 0, n)) {
                usage_error("invalid --max-errors '%s' (a whole number; 0 for no limit)", optarg);
                return EXIT_USAGE;
            }
            o.max_errors = n;
            break;
        }
        case OPT_IN_PLACE: o.in_place = true; break;
        case OPT_BACKUP:
            if (*optarg == 0 || std::strchr(optarg, '/') != nullptr) {
                usage_error("invalid --backup suffix '%s' (not empty, no '/')", optarg);
                return EXIT_USAGE;
            }
            o.backup = optarg;
            break;
        case OPT_INCLUDE: o.include.emplace_back(optarg); break;
        case OPT_EXCLUDE: o.exclude.emplace_back(optarg); break;
        case OPT_SKIP_UTF8: o.skip_utf8 = true; break;
        case OPT_REPORT:
            if (*optarg == 0) {
                usage_error("the report file name is empty");
                return EXIT_USAGE;
            }
            o.report = optarg;
            break;
        case OPT_DETECT: o.detect = true; break;
        case OPT_CHECK: o.check = true; break;
        case OPT_FORMAT:
            if (std::strcmp(optarg, "json") != 0 && std::strcmp(optarg, "text") != 0) {
                usage_error("invalid --format '%s' (text or json)", optarg);
                return EXIT_USAGE;
            }
            o.json = std::strcmp(optarg, "json") == 0;
            break;
        case 'c': saw_c = true; break;
        case 's': o.silent = true; break;
        case OPT_VERBOSE: o.verbose = true; break;
        case OPT_STATS: o.stats = true; break;
        case OPT_PROGRESS: o.progress = true; break;
        case OPT_USAGE: print_usage(); return 0;
        case OPT_HELP: print_help(); return 0;
        case 'V': std::printf("%s %s\n", program, ICVCONV_VERSION); return 0;
        case OPT_ILLEGAL: {
            const auto v = flag_of(optarg, {{"stop", static_cast<int>(illegal_policy::stop)},
                                            {"drop", static_cast<int>(illegal_policy::drop)},
                                            {"subst", static_cast<int>(illegal_policy::subst)},
                                            {"hex", static_cast<int>(illegal_policy::hex)}});
            if (!v) {
                usage_error("invalid --illegal policy '%s' (stop, drop, subst or hex)", optarg);
                return EXIT_USAGE;
            }
            o.illegal = static_cast<illegal_policy>(*v);
            saw_illegal = true;
            break;
        }
        case OPT_UNMAPPABLE: {
            const auto v = flag_of(optarg, {{"stop", UNMAPPABLE_STOP},
                                            {"subst", 0},
                                            {"drop", CV_DROP_NON_IDENTICAL},
                                            {"hex", CV_HEX_NON_IDENTICAL},
                                            {"translit", CV_TRANSLIT}});
            if (!v) {
                usage_error("invalid --unmappable policy '%s' (stop, subst, drop, hex or translit)", optarg);
                return EXIT_USAGE;
            }
            unmappable = *v;
            break;
        }
        case OPT_UNHEX: {
            const auto v = flag_of(optarg, {{"illegal", CV_UNHEX_ILLEGAL},
                                            {"non-identical", CV_UNHEX_NON_IDENTICAL},
                                            {"both", CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL}});
            if (!v) {
                usage_error("invalid --unhex choice '%s' (illegal, non-identical or both)", optarg);
                return EXIT_USAGE;
            }
            o.unhex = *v;
            break;
        }
        case ':':
            usage_error("option '%s' needs an argument", argv[optind - 1]);
            return EXIT_USAGE;
        case '?':
            // "-?" itself (getopt leaves optopt alone for a known option),
            // or an unknown short or long option.
            if (optopt == 0 && std::strncmp(argv[optind - 1], "--", 2) != 0) {
                print_help();
                return 0;
            }
            [[fallthrough]];
        default:
            if (optopt != 0 && optopt != '?') {
                const char shown[2] = {static_cast<char>(optopt), 0};
                usage_error("unknown option '-%s'", shown);
            } else {
                usage_error("unknown option '%s'", argv[optind - 1]);
            }
            return EXIT_USAGE;
        }
    }
    // The suffixes of the target name, as iconv(1) takes them.
    bool translit = false, ignore = false;
    for (bool more = true; more;) {
        more = false;
        if (ends_with_nocase(o.to, TRANSLIT_SUFFIX)) {
            o.to.resize(o.to.size() - TRANSLIT_SUFFIX.size());
            translit = more = true;
        } else if (ends_with_nocase(o.to, IGNORE_SUFFIX)) {
            o.to.resize(o.to.size() - IGNORE_SUFFIX.size());
            ignore = more = true;
        }
    }
    if (saw_c && saw_illegal) {
        usage_error("-c and --illegal= cannot be combined%s");
        return EXIT_USAGE;
    }
    const bool drop_all = saw_c || (ignore && !saw_illegal);
    if (drop_all)
        o.illegal = illegal_policy::drop_and_fail;
    if (unmappable) {
        o.stop_unmappable = *unmappable == UNMAPPABLE_STOP;
        o.unmappable = o.stop_unmappable ? 0 : *unmappable;
    } else if (translit) {
        o.stop_unmappable = false;
        o.unmappable = CV_TRANSLIT;
    } else if (drop_all || ignore) {
        o.stop_unmappable = false;
        o.unmappable = CV_DROP_NON_IDENTICAL;
    }
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    if (const char *why = mode_conflict(o)) {
        usage_error("%s", why);
        return EXIT_USAGE;
    }
    if (o.files.empty())
        o.files.push_back("-");
    return -1;
}

int list_pair(const icv_pair *p, void *)
{
    std::printf("%s -> %s\t%s%s\n", p->fromcode, p->tocode, p->path, p->shadowed ? " (shadowed)" : "");
    return 0;
}

int list_conversions()
{
    bool any = false;
    const int r = icv_host_list(
        [](const icv_pair *p, void *ctx) {
            *static_cast<bool *>(ctx) = true;
            return list_pair(p, ctx);
        },
        &any);
    if (r != 0) {
        std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
        return EXIT_USAGE;
    }
    if (!any) {
        std::fprintf(stderr, "%s: no conversion modules found; searched:", program);
        for (std::size_t i = 0; const char *d = icv_host_module_dir(i); ++i)
            std::fprintf(stderr, " %s", d);
        std::fprintf(stderr, "\n");
    }
    return 0;
}

// Total size of the inputs when every one is a regular file, else 0.
unsigned long long known_size(const std::vector<const char *> &files)
{
    unsigned long long total = 0;
    for (const char *f : files) {
        struct stat st{};
        const int r = std::strcmp(f, "-") == 0 ? ::fstat(STDIN_FILENO, &st) : ::stat(f, &st);
        if (r != 0 || !S_ISREG(st.st_mode))
            return 0;
        total += static_cast<unsigned long long>(st.st_size);
    }
    return total;
}

int run(const options &o, counts *result = nullptr, unsigned long long *bytes_out = nullptr)
{
    // The buffers are large; they live outside the stack.
    static sink out;
    static counts c;
    progress_bar bar;
    icvconv::output_file file(program);
    if (o.output) {
        if (!file.open(o.output))
            return EXIT_USAGE;
        out.fd = file.fd();
        out.name = o.output;
    }
    auto print_stats = [&] {
        if (o.stats)
            std::fprintf(stderr,
                         "%s: bytes in: %llu, bytes out: %llu, illegal sequences replaced: %llu, dropped: %llu, "
                         "non-identical: %llu\n",
                         program, c.bytes_in, out.total, c.replaced, c.dropped, c.non_identical);
    };
    auto fail = [&](int status, const char *why = "the run did not succeed") {
        out.drain();
        bar.end();
        file.keep_target(why);
        print_stats();
        return status;
    };
    // What a tree's worker reports for its file, however the run ends.
    struct report_counts {
        counts *to;
        unsigned long long *out_to;
        ~report_counts()
        {
            if (to)
                *to = c;
            if (out_to)
                *out_to = out.total;
        }
    } report_at_end{result, bytes_out};
    static converter_run conv(o, out, c, bar);
    if (!conv.open())
        return fail(EXIT_USAGE);
    if (o.progress && ::isatty(STDERR_FILENO))
        bar.begin(known_size(o.files));

    bool unreadable = false; // an input that could not be opened or read
    for (const char *f : o.files) {
        const bool is_stdin = std::strcmp(f, "-") == 0;
        const char *name = is_stdin ? "(standard input)" : f;
        if (o.verbose)
            std::fprintf(stderr, "%s:\n", name);
        const bool given = !is_stdin && o.input_fd >= 0;
        const int fd = is_stdin ? STDIN_FILENO : given ? o.input_fd : ::open(f, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot open input file '%s': %s\n", program, f, std::strerror(errno));
            unreadable = true;
            continue;
        }
        const int status = conv.convert_file(fd, name);
        if (!is_stdin && !given)
            ::close(fd);
        if (status == converter_run::read_failed) {
            unreadable = true;
            continue;
        }
        if (status != 0)
            return fail(status);
    }
    if (!conv.finish() || !out.drain())
        return fail(EXIT_USAGE);
    // The output file gets all of the input or none of it.
    if (unreadable && o.output)
        return fail(EXIT_CONVERSION, "an input could not be read");
    bar.end();
    if (o.output && !file.commit())
        return EXIT_USAGE;
    print_stats();
    int status = unreadable ? EXIT_CONVERSION : 0;
    const bool dropped_unmappable = (o.unmappable & CV_DROP_NON_IDENTICAL) != 0 && c.non_identical > 0;
    if (o.illegal == illegal_policy::drop_and_fail && (c.dropped > 0 || dropped_unmappable)) {
        // Without --stats only the first dropped sequence was looked for.
        if (!o.silent && c.dropped > 0 && o.stats)
            std::fprintf(stderr, "%s: %llu illegal input sequence%s dropped (first at byte offset %llu of %s)\n",
                         program, c.dropped, c.dropped == 1 ? "" : "s", c.first_drop_offset,
                         c.first_drop_file.c_str());
        else if (!o.silent && c.dropped > 0)
            std::fprintf(stderr, "%s: illegal input sequences dropped (the first at byte offset %llu of %s)\n",
                         program, c.first_drop_offset, c.first_drop_file.c_str());
        if (!o.silent && dropped_unmappable)
            std::fprintf(stderr, "%s: characters without a form in %s dropped (%llu input byte%s)\n", program,
                         o.to.c_str(), c.non_identical, c.non_identical == 1 ? "" : "s");
        status = EXIT_CONVERSION;
    }
    return status;
}

// ---- Trees, detection, checking --------------------------------------------

// One file of a tree, in its worker: the conversion run of a single
// input with -o, counting what the summary shows.
int convert_one(const options &base, int fd, const char *name, const char *out_path, icvconv::file_counts &fc)
{
    static options o; // the conversion run keeps a reference to its options
    o = base;
    o.files = {name};
    o.output = out_path;
    o.input_fd = fd;
    o.count_illegal = o.illegal != illegal_policy::stop;
    o.stats = false;
    o.progress = false;
    o.verbose = false;
    counts c;
    unsigned long long written = 0;
    const int status = run(o, &c, &written);
    fc.bytes_in = c.bytes_in;
    fc.bytes_out = written;
    fc.illegal = c.replaced + c.dropped;
    return status;
}

int convert_tree(const options &o)
{
    char to[128];
    if (icv_host_canonical_name(o.to.c_str(), to, sizeof to) != 0) {
        std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
        return EXIT_USAGE;
    }
    {
        // Unknown encodings and unusable modules are found before the walk;
        // the module stays loaded for every worker.
        handle h;
        if (!h.open(o, o.main_flags()))
            return EXIT_USAGE;
    }
    if (o.in_place && !o.recursive)
        for (const char *f : o.files) {
            struct stat st{};
            if (::lstat(f, &st) == 0 && S_ISDIR(st.st_mode)) {
                std::fprintf(stderr, "%s: '%s' is a directory (convert a tree with -r)\n", program, f);
                return EXIT_USAGE;
            }
        }
    icvconv::tree_options t;
    t.roots.assign(o.files.begin(), o.files.end());
    if (!o.in_place)
        t.dest = o.output;
    t.in_place = o.in_place;
    t.skip_utf8 = o.skip_utf8;
    t.silent = o.silent;
    t.verbose = o.verbose;
    t.progress = true;
    t.backup = o.backup ? o.backup : "";
    t.include = o.include;
    t.exclude = o.exclude;
    t.jobs = o.jobs;
    t.report = o.report ? o.report : "";
    t.to = to;
    t.convert = [&o](int fd, const char *name, const char *out_path, icvconv::file_counts &fc) {
        return convert_one(o, fd, name, out_path, fc);
    };
    return icvconv::run_tree(program, t);
}

int detect_files(const options &o)
{
    int status = 0;
    for (const char *f : o.files) {
        const bool is_stdin = std::strcmp(f, "-") == 0;
        const char *name = is_stdin ? "(standard input)" : f;
        const int fd = is_stdin ? STDIN_FILENO : ::open(f, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot open input file '%s': %s\n", program, f, std::strerror(errno));
            status = EXIT_CONVERSION;
            continue;
        }
        const icvconv::detection d = icvconv::detect_fd(fd, true);
        if (!is_stdin)
            ::close(fd);
        if (d.read_error) {
            std::fprintf(stderr, "%s: %s: read error: %s\n", program, name, d.reason.c_str());
            status = EXIT_CONVERSION;
            continue;
        }
        const std::string line = icvconv::detection_line(name, d, o.json);
        std::fputs(line.c_str(), stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: standard output: write error\n", program);
        return EXIT_USAGE;
    }
    return status;
}

int check_files(const options &)
{
    std::fprintf(stderr, "%s: --check is not built yet\n", program);
    return EXIT_USAGE;
}

// Standard input, output and error must be open: a file opened later
// would otherwise take one of their numbers and be read or written as it.
bool standard_streams_open()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (fd != STDERR_FILENO)
                std::fprintf(stderr, "%s: file descriptor %d (standard %s) is closed\n", program, fd,
                             fd == STDIN_FILENO ? "input" : "output");
            return false;
        }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!standard_streams_open())
        return EXIT_USAGE;
    options o;
    if (const int status = parse(argc, argv, o); status >= 0)
        return status;
    if (o.list)
        return list_conversions();
    if (o.detect)
        return detect_files(o);
    if (o.check)
        return check_files(o);
    if (o.recursive || o.in_place)
        return convert_tree(o);
    return run(o);
}
