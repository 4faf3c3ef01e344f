// icvconv: converts files through a conversion module, like iconv(1), in
// constant memory whatever the input size.
//
// Illegal input is handled here rather than by the module's own policy
// bits, so that each case can be located, counted and reported: the main
// converter stops at every illegal sequence, a probe finds its length, and
// the chosen policy is applied to exactly those bytes (with the module's
// own replacement, through a second converter), before the main converter
// goes on after them.

#include <icv/icv_host.h>

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

constexpr int EXIT_CONVERSION = 1; // illegal or incomplete input, or -c dropped input
constexpr int EXIT_USAGE = 2;      // bad options, unknown encodings, unusable modules, I/O errors

constexpr std::size_t IN_SIZE = 64 * 1024;
constexpr std::size_t OUT_SIZE = 64 * 1024;
// Bytes an illegal sequence may span at most, and the window the probe
// looks at; the reader keeps at least this much in hand before probing.
constexpr std::size_t PROBE_WINDOW = 16;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
constexpr int PROGRESS_WIDTH = 30;

constexpr const char *DEFAULT_FROM = "BIG5-HKSCS:2008";
constexpr const char *DEFAULT_TO = "UCS-2BE";
constexpr std::size_t FAILED = static_cast<std::size_t>(-1);

const char *program = "icvconv";

enum class illegal_policy { stop, drop_and_fail, drop, subst, hex };

struct options {
    const char *from = DEFAULT_FROM;
    const char *to = DEFAULT_TO;
    const char *output = nullptr;
    std::vector<const char *> files;
    illegal_policy illegal = illegal_policy::stop;
    int module_flags = 0; // unmappable and unhex bits, for the main converter
    bool stats = false;
    bool progress = false;
    bool list = false;
};

void usage_error(const char *fmt, const char *arg = "")
{
    std::fprintf(stderr, "%s: ", program);
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
}

void print_help()
{
    std::printf(
        "Usage: %s [-f FROM] [-t TO] [OPTION]... [FILE]...\n"
        "Convert text from one encoding to another through a conversion module.\n"
        "Reads standard input when no FILE is given or for FILE '-'.\n"
        "\n"
        "  -f, --from-code=NAME   encoding of the input (default %s)\n"
        "  -t, --to-code=NAME     encoding of the output (default %s)\n"
        "  -o, --output=FILE      write to FILE, replaced only when the run succeeds\n"
        "                         (FILE may be one of the inputs)\n"
        "  -c                     drop illegal input; the exit status is still 1\n"
        "                         when anything was dropped\n"
        "      --illegal=POLICY   illegal input: stop (default), drop, subst (\"?\"),\n"
        "                         hex (\"IL--XX\" per byte)\n"
        "      --unmappable=POLICY  characters without an exact form in the output:\n"
        "                         subst (\"?\", default), drop, hex (\"NI--XX\" per byte),\n"
        "                         translit (through the transliteration library)\n"
        "      --unhex=WHICH      turn escapes in the input back into bytes:\n"
        "                         illegal (\"IL--XX\"), non-identical (\"NI--XX\"), both\n"
        "  -l, --list             list the available conversions\n"
        "      --stats            print a summary on standard error\n"
        "      --progress         show a progress bar on standard error (when it is a\n"
        "                         terminal and the input size is known)\n"
        "      --help             show this help\n"
        "      --version          show the version\n"
        "\n"
        "Modules are looked up in the directories of ICV_MODULE_PATH (separated by\n"
        "':'), then beside the program, then in the installed module directory.\n"
        "\n"
        "Exit status:\n"
        "  0  success (including input replaced or dropped under --illegal= or\n"
        "     --unmappable=)\n"
        "  1  conversion error: illegal input sequence, incomplete character at the end\n"
        "     of the input, or input dropped under -c\n"
        "  2  usage error, unknown encoding, unusable module, or I/O error\n",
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
        cv = icv_host_open(o.to, o.from, flags);
        if (cv == nullptr)
            std::fprintf(stderr, "%s: %s\n", program, icv_host_last_error());
        return cv != nullptr;
    }
};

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

class converter_run {
public:
    converter_run(const options &o, sink &out, counts &c, progress_bar &bar) : o_(o), out_(out), c_(c), bar_(bar) {}

    bool open() { return main_.open(o_, o_.module_flags); }

    // Converts one input; returns 0 or an exit status.
    int convert_file(int fd, const char *name)
    {
        std::size_t have = 0;
        unsigned long long base = 0; // input offset of in_[0]
        bool eof = false;
        for (;;) {
            if (!eof) {
                const ssize_t n = ::read(fd, in_.data() + have, in_.size() - have);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    std::fprintf(stderr, "%s: %s: read error: %s\n", program, name, std::strerror(errno));
                    return EXIT_USAGE;
                }
                eof = n == 0;
                have += static_cast<std::size_t>(n);
                c_.bytes_in += static_cast<std::size_t>(n);
                bar_.advance(static_cast<std::size_t>(n));
            }
            std::size_t pos = 0;
            while (pos < have) {
                const char *ip = in_.data() + pos;
                std::size_t il = have - pos;
                char *op = out_.room();
                std::size_t ol = out_.room_left();
                const std::size_t r = icv_host_convert(main_.cv, &ip, &il, &op, &ol);
                const int err = r == FAILED ? errno : 0;
                out_.advance_to(op);
                pos = have - il;
                if (err == 0) {
                    c_.non_identical += r;
                    break;
                }
                if (err == E2BIG) {
                    if (!out_.drain())
                        return EXIT_USAGE;
                    continue;
                }
                if (err == EINVAL)
                    break; // the rest waits for more input
                if (err != EILSEQ) {
                    std::fprintf(stderr, "%s: %s: %s\n", program, name, icv_host_last_error());
                    return EXIT_USAGE;
                }
                if (!eof && have - pos < PROBE_WINDOW)
                    break; // read more before judging the sequence
                std::size_t len = 1;
                if (const int status = handle_illegal(in_.data() + pos, have - pos, name, base + pos, &len))
                    return status;
                pos += len;
            }
            // Keep the unconverted tail for the next read.
            std::memmove(in_.data(), in_.data() + pos, have - pos);
            base += pos;
            have -= pos;
            if (eof)
                break;
        }
        if (have > 0) {
            std::fprintf(stderr, "%s: %s: incomplete character at end of input (byte offset %llu: %s)\n", program,
                         name, base, hex_bytes(in_.data(), have).c_str());
            return EXIT_CONVERSION;
        }
        return flush(main_) ? 0 : EXIT_USAGE;
    }

private:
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

    struct probe_result {
        std::size_t status, consumed;
        std::string out;
    };

    probe_result probe(handle &h, const char *p, std::size_t n)
    {
        char buf[1024];
        const char *ip = p;
        std::size_t il = n;
        char *op = buf;
        std::size_t ol = sizeof buf;
        icv_host_reset(h.cv, nullptr, nullptr);
        const std::size_t r = n ? icv_host_convert(h.cv, &ip, &il, &op, &ol) : 0;
        probe_result res{r == FAILED ? static_cast<std::size_t>(errno) : 0, n - il, std::string(buf, op)};
        icv_host_reset(h.cv, nullptr, nullptr);
        return res;
    }

    // The illegal sequence at p, as the module sees it: its length and,
    // under subst or hex, the module's replacement for it.
    //
    // The shortest prefix that already fails as illegal bounds the
    // sequence; dropping with the module's own policy then shows which of
    // those bytes belong to it and which start the next character.  The
    // replacement is cut from the module's replacement of the whole prefix
    // (a lone lead byte cannot be replaced on its own: it reads as an
    // incomplete character).
    struct illegal_seq {
        std::size_t len = 1;
        std::string replacement;
        bool replaced = false; // the replacement was found
    };

    bool open_probes()
    {
        if (!strict_.cv && !strict_.open(o_, 0))
            return false;
        if (!dropper_.cv && !dropper_.open(o_, CV_DROP_ILLEGAL))
            return false;
        const bool replaces = o_.illegal == illegal_policy::subst || o_.illegal == illegal_policy::hex;
        if (replaces && !replacer_.cv &&
            !replacer_.open(o_, o_.illegal == illegal_policy::subst ? CV_SUBST_INVALID : CV_HEX_ILLEGAL))
            return false;
        return true;
    }

    illegal_seq find_illegal(const char *p, std::size_t avail)
    {
        illegal_seq seq;
        const std::size_t window = avail < PROBE_WINDOW ? avail : PROBE_WINDOW;
        std::size_t k = 1;
        for (; k <= window; ++k) {
            const probe_result r = probe(strict_, p, k);
            if (r.status == EILSEQ && r.consumed == 0)
                break;
        }
        if (k > window)
            k = window;
        const probe_result dropped = probe(dropper_, p, k);
        for (std::size_t len = 1; len <= dropped.consumed; ++len) {
            const probe_result rest = probe(strict_, p + len, dropped.consumed - len);
            if (rest.status == 0 && rest.consumed == dropped.consumed - len && rest.out == dropped.out) {
                seq.len = len;
                break;
            }
        }
        // The replacement: the shortest stretch from p that the replacing
        // converter and the strict one (after the sequence) both convert
        // completely; their outputs differ by exactly the replacement.
        for (std::size_t w = seq.len; replacer_.cv && w <= window; ++w) {
            const probe_result whole = probe(replacer_, p, w);
            const probe_result rest = probe(strict_, p + seq.len, w - seq.len);
            if (whole.status != 0 || whole.consumed != w || rest.status != 0 || rest.consumed != w - seq.len)
                continue;
            if (whole.out.size() >= rest.out.size() && whole.out.ends_with(rest.out)) {
                seq.replacement = whole.out.substr(0, whole.out.size() - rest.out.size());
                seq.replaced = true;
            }
            break;
        }
        return seq;
    }

    // Returns 0 or an exit status; *len is the length of the sequence.
    int handle_illegal(const char *p, std::size_t avail, const char *name, unsigned long long offset,
                       std::size_t *len)
    {
        if (!open_probes())
            return EXIT_USAGE;
        const illegal_seq seq = find_illegal(p, avail);
        *len = seq.len;
        switch (o_.illegal) {
        case illegal_policy::stop:
            std::fprintf(stderr, "%s: %s: illegal input sequence at byte offset %llu (bytes: %s)\n", program, name,
                         offset, hex_bytes(p, seq.len).c_str());
            return EXIT_CONVERSION;
        case illegal_policy::drop_and_fail:
        case illegal_policy::drop:
            break;
        case illegal_policy::subst:
        case illegal_policy::hex:
            if (seq.replaced)
                return replace(seq);
            break; // no replacement to be had: dropped, and counted so
        }
        if (c_.dropped++ == 0) {
            c_.first_drop_offset = offset;
            c_.first_drop_file = name;
        }
        return 0;
    }

    int replace(const illegal_seq &seq)
    {
        // What the main converter holds goes out first, to keep the order.
        if (!flush(main_))
            return EXIT_USAGE;
        if (out_.room_left() < seq.replacement.size() && !out_.drain())
            return EXIT_USAGE;
        std::memcpy(out_.room(), seq.replacement.data(), seq.replacement.size());
        out_.used += seq.replacement.size();
        ++c_.replaced;
        return 0;
    }

    const options &o_;
    sink &out_;
    counts &c_;
    progress_bar &bar_;
    handle main_, strict_, dropper_, replacer_;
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

enum long_only { OPT_ILLEGAL = 256, OPT_UNMAPPABLE, OPT_UNHEX, OPT_STATS, OPT_PROGRESS, OPT_HELP, OPT_VERSION };

// Returns -1 to go on, or an exit status.
int parse(int argc, char **argv, options &o)
{
    static const option longs[] = {
        {"from-code", required_argument, nullptr, 'f'},   {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},      {"list", no_argument, nullptr, 'l'},
        {"illegal", required_argument, nullptr, OPT_ILLEGAL}, {"unmappable", required_argument, nullptr, OPT_UNMAPPABLE},
        {"unhex", required_argument, nullptr, OPT_UNHEX}, {"stats", no_argument, nullptr, OPT_STATS},
        {"progress", no_argument, nullptr, OPT_PROGRESS}, {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},   {nullptr, 0, nullptr, 0},
    };
    int unmappable = 0, unhex = 0;
    bool saw_c = false, saw_illegal = false;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":f:t:o:cl", longs, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'f': o.from = optarg; break;
        case 't': o.to = optarg; break;
        case 'o': o.output = optarg; break;
        case 'l': o.list = true; break;
        case 'c': saw_c = true; break;
        case OPT_STATS: o.stats = true; break;
        case OPT_PROGRESS: o.progress = true; break;
        case OPT_HELP: print_help(); return 0;
        case OPT_VERSION: std::printf("%s %s\n", program, ICVCONV_VERSION); return 0;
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
            const auto v = flag_of(optarg, {{"subst", 0},
                                            {"drop", CV_DROP_NON_IDENTICAL},
                                            {"hex", CV_HEX_NON_IDENTICAL},
                                            {"translit", CV_TRANSLIT}});
            if (!v) {
                usage_error("invalid --unmappable policy '%s' (subst, drop, hex or translit)", optarg);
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
            unhex = *v;
            break;
        }
        case ':':
            usage_error("option '%s' needs an argument", argv[optind - 1]);
            return EXIT_USAGE;
        default:
            usage_error("unknown option '%s'", argv[optind - 1]);
            return EXIT_USAGE;
        }
    }
    if (saw_c && saw_illegal) {
        usage_error("-c and --illegal= cannot be combined%s");
        return EXIT_USAGE;
    }
    if (saw_c)
        o.illegal = illegal_policy::drop_and_fail;
    o.module_flags = unmappable | unhex;
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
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
    icv_host_list([](const icv_pair *p, void *ctx) { *static_cast<bool *>(ctx) = true; return list_pair(p, ctx); },
                  &any);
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

// Name of the temporary output file while one exists, for the signal
// handler: an interrupted run leaves nothing behind either.
char pending_temp[4096];

extern "C" void remove_temp_and_die(int sig)
{
    if (pending_temp[0] != 0)
        ::unlink(pending_temp);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void watch_temp(const std::string &path)
{
    std::snprintf(pending_temp, sizeof pending_temp, "%s", path.c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::signal(sig, remove_temp_and_die);
}

void unwatch_temp() { pending_temp[0] = 0; }

// The output file: a temporary file in the target's directory, renamed
// into place only when the whole run succeeded.
struct output_file {
    std::string target, temp;
    int fd = -1;

    bool open(const char *path)
    {
        target = path;
        const auto slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
        temp = (slash == std::string::npos ? std::string() : dir) + ".icvconv-XXXXXX";
        fd = ::mkstemp(temp.data());
        if (fd >= 0)
            watch_temp(temp);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s: cannot create a temporary file beside it: %s\n", program, path,
                         std::strerror(errno));
            return false;
        }
        // Keep the permissions of a file being replaced; a new one gets the
        // usual ones, as the umask allows.
        struct stat st{};
        mode_t mode;
        if (::stat(path, &st) == 0) {
            mode = st.st_mode & 07777;
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        ::fchmod(fd, mode);
        return true;
    }
    bool commit()
    {
        if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
            std::fprintf(stderr, "%s: %s: %s\n", program, target.c_str(), std::strerror(errno));
            ::unlink(temp.c_str());
            unwatch_temp();
            fd = -1;
            return false;
        }
        unwatch_temp();
        fd = -1;
        return true;
    }
    void discard()
    {
        unwatch_temp();
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            fd = -1;
        }
    }
};

int run(const options &o)
{
    // The buffers are large; they live outside the stack.
    static sink out;
    static counts c;
    progress_bar bar;
    output_file file;
    if (o.output) {
        if (!file.open(o.output))
            return EXIT_USAGE;
        out.fd = file.fd;
        out.name = o.output;
    }
    auto print_stats = [&] {
        if (o.stats)
            std::fprintf(stderr,
                         "%s: bytes in: %llu, bytes out: %llu, illegal sequences replaced: %llu, dropped: %llu, "
                         "non-identical: %llu\n",
                         program, c.bytes_in, out.total, c.replaced, c.dropped, c.non_identical);
    };
    auto fail = [&](int status) {
        out.drain();
        bar.end();
        file.discard();
        print_stats();
        return status;
    };
    static converter_run conv(o, out, c, bar);
    if (!conv.open())
        return fail(EXIT_USAGE);
    if (o.progress && ::isatty(STDERR_FILENO))
        bar.begin(known_size(o.files));

    for (const char *f : o.files) {
        const bool is_stdin = std::strcmp(f, "-") == 0;
        const char *name = is_stdin ? "(standard input)" : f;
        const int fd = is_stdin ? STDIN_FILENO : ::open(f, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", program, f, std::strerror(errno));
            return fail(EXIT_USAGE);
        }
        const int status = conv.convert_file(fd, name);
        if (!is_stdin)
            ::close(fd);
        if (status != 0)
            return fail(status);
    }
    if (!out.drain())
        return fail(EXIT_USAGE);
    bar.end();
    if (o.output && !file.commit())
        return EXIT_USAGE;
    print_stats();
    if (o.illegal == illegal_policy::drop_and_fail && c.dropped > 0) {
        std::fprintf(stderr, "%s: %llu illegal input sequence%s dropped (first at byte offset %llu of %s)\n",
                     program, c.dropped, c.dropped == 1 ? "" : "s", c.first_drop_offset, c.first_drop_file.c_str());
        return EXIT_CONVERSION;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (const int status = parse(argc, argv, o); status >= 0)
        return status;
    if (o.list)
        return list_conversions();
    return run(o);
}
