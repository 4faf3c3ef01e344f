// icvconv: converts files through a conversion module, like iconv(1), in
// constant memory whatever the input size.
//
// The output is what the module writes under the flags of the chosen
// policy, byte for byte, however the input arrives.  The parts: the command
// line (options.h), the conversion run and its counts (run.h), the progress
// bar (progress.h), the output file behind -o (output_file.h), whole trees
// (tree.h), what a file is (detect.h), --check (check.h); here the list of
// conversions and the run as a whole.

#include "check.h"
#include "detect.h"
#include "inputs.h"
#include "options.h"
#include "output_file.h"
#include "progress.h"
#include "run.h"
#include "tree.h"

#include <icv/icv_host.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace icvconv;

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
        if (!(o.output_at != nullptr ? file.open_at(*o.output_at, o.output) : file.open(o.output)))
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
int convert_one(const options &base, int fd, const char *name, const icvconv::output_place &place,
                const char *out_shown, icvconv::file_counts &fc)
{
    static options o; // the conversion run keeps a reference to its options
    o = base;
    o.files = {name};
    o.output = out_shown;
    o.output_at = &place;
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
    t.convert = [&o](int fd, const char *name, const icvconv::output_place &place, const char *out_shown,
                     icvconv::file_counts &fc) { return convert_one(o, fd, name, place, out_shown, fc); };
    return icvconv::run_tree(program, t);
}

int detect_files(const options &o)
{
    return icvconv::for_each_input(program, o.files, [&o](int fd, const char *name) {
        const icvconv::detection d = icvconv::detect_fd(fd, true);
        if (d.read_error) {
            std::fprintf(stderr, "%s: %s: read error: %s\n", program, name, d.reason.c_str());
            return EXIT_CONVERSION;
        }
        const std::string line = icvconv::detection_line(name, d, o.json);
        std::fputs(line.c_str(), stdout);
        return 0;
    });
}

int check_files(const options &o)
{
    icvconv::check_options c;
    c.from = o.from;
    c.to = o.to;
    c.files = o.files;
    c.max_errors = o.max_errors;
    // The exit status a conversion with the same policies would have.
    c.illegal_fails = o.illegal == illegal_policy::stop || o.illegal == illegal_policy::drop_and_fail;
    c.unmappable_fails = o.stop_unmappable || o.illegal == illegal_policy::drop_and_fail;
    return icvconv::check_files(program, c);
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
