// icvconv: converts files through a conversion module, like iconv(1), in
// constant memory whatever the input size.
//
// The output is what the module writes under the flags of the chosen
// policy, byte for byte, however the input arrives.  The parts: the command
// line (options.h), the conversion run and its counts (run.h), the progress
// bar (progress.h); here the list of conversions, the output file behind
// -o, and the run as a whole.

#include "options.h"
#include "progress.h"
#include "run.h"

#include <icv/icv_host.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// ---- The output file -------------------------------------------------------

// Name of a named temporary file while one exists, for the signal handler.
// The usual temporary is unnamed (O_TMPFILE) and needs none of this; the
// named one is the fallback for file systems without unnamed files.
char pending_temp[4096];

// Every signal whose default action ends the process.
constexpr int FATAL_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                 SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                 SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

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
    for (int sig : FATAL_SIGNALS)
        ::signal(sig, remove_temp_and_die);
}

void unwatch_temp() { pending_temp[0] = 0; }

// All signals held while a temporary name exists between linking and
// renaming.
struct signals_held {
    sigset_t old{};
    signals_held()
    {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &old);
    }
    ~signals_held() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;
};

std::string dir_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where -o writes.  A regular file with one link is replaced on success
// through a temporary in its directory; one with several links gets the
// converted text copied into it at the end, so its other names see it; any
// other kind of file (device, FIFO, socket) is written directly.
struct output_file {
    enum class kind { replace, copy_in, direct };
    kind how = kind::replace;
    std::string shown;  // the name the user gave
    std::string target; // the file it leads to
    std::string temp;   // a named temporary, when unnamed ones are not to be had
    int fd = -1;
    bool exists = false;
    struct stat st{};

    bool refuse(const char *why)
    {
        std::fprintf(stderr, "%s: %s: %s\n", program, shown.c_str(), why);
        return false;
    }

    bool open(const char *path)
    {
        shown = path;
        target = path;
        if (::stat(path, &st) == 0) {
            exists = true;
            if (S_ISDIR(st.st_mode))
                return refuse("is a directory");
            if (!S_ISREG(st.st_mode)) {
                // Opened through the path as given: /dev/stdout and the
                // like resolve to no name.
                how = kind::direct;
                fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
                if (fd < 0)
                    return refuse(std::strerror(errno));
                return true;
            }
            char buf[PATH_MAX];
            if (::realpath(path, buf) == nullptr)
                return refuse(std::strerror(errno));
            target = buf;
            if (::access(target.c_str(), W_OK) != 0)
                return refuse(errno == EACCES ? "not writable (permission denied)" : std::strerror(errno));
            how = st.st_nlink > 1 ? kind::copy_in : kind::replace;
        } else if (errno != ENOENT) {
            return refuse(std::strerror(errno));
        } else {
            struct stat link{};
            if (::lstat(path, &link) == 0)
                return refuse("is a symbolic link to nothing");
        }
        return open_temp();
    }

    bool open_temp()
    {
        const std::string dir = dir_of(target);
        fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            temp = (dir == "/" ? std::string() : dir) + "/.icvconv-XXXXXX";
            fd = ::mkostemp(temp.data(), O_CLOEXEC);
            if (fd >= 0)
                watch_temp(temp);
        }
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s: cannot create a temporary file beside it: %s\n", program, shown.c_str(),
                         std::strerror(errno));
            temp.clear();
            return false;
        }
        if (how == kind::replace)
            keep_attributes();
        else if (how == kind::copy_in)
            ::fchmod(fd, 0600);
        return true;
    }

    // The replaced file's mode, owner and group where the process may set
    // them; a set-id bit only where its owner or group was kept.  A new
    // file gets the usual mode, as the umask allows.
    void keep_attributes()
    {
        if (!exists) {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ::fchmod(fd, 0666 & ~mask);
            return;
        }
        mode_t mode = st.st_mode & 07777;
        struct stat now{};
        if (::fchown(fd, st.st_uid, st.st_gid) != 0)
            ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        if (::fstat(fd, &now) == 0) {
            if (now.st_uid != st.st_uid)
                mode &= ~static_cast<mode_t>(S_ISUID);
            if (now.st_gid != st.st_gid)
                mode &= ~static_cast<mode_t>(S_ISGID);
        } else {
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
        ::fchmod(fd, mode);
    }

    bool fail_commit(const char *what)
    {
        std::fprintf(stderr, "%s: %s: %s: %s\n", program, shown.c_str(), what, std::strerror(errno));
        discard();
        return false;
    }

    bool commit()
    {
        switch (how) {
        case kind::direct: {
            const int r = ::close(fd);
            fd = -1;
            if (r != 0) {
                std::fprintf(stderr, "%s: %s: %s\n", program, shown.c_str(), std::strerror(errno));
                return false;
            }
            return true;
        }
        case kind::copy_in: return copy_in();
        case kind::replace: break;
        }
        if (::fsync(fd) != 0 && errno != EINVAL)
            return fail_commit("cannot write");
        if (temp.empty()) {
            // Give the unnamed file a name beside the target, then move it
            // over; no signal may end the run in between.
            signals_held hold;
            const std::string proc = "/proc/self/fd/" + std::to_string(fd);
            std::string name;
            for (int attempt = 0; attempt < 100; ++attempt) {
                name = dir_of(target) + "/.icvconv-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
                if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    break;
                if (errno != EEXIST)
                    return fail_commit("cannot put the new contents in place");
                name.clear();
            }
            if (name.empty() || ::rename(name.c_str(), target.c_str()) != 0) {
                const int err = errno;
                if (!name.empty())
                    ::unlink(name.c_str());
                errno = err;
                return fail_commit("cannot put the new contents in place");
            }
            ::close(fd);
            fd = -1;
            return true;
        }
        if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
            fd = -1;
            return fail_commit("cannot put the new contents in place");
        }
        fd = -1;
        unwatch_temp();
        temp.clear();
        return true;
    }

    // Copies the converted text into the file itself (it has other links).
    bool copy_in()
    {
        const int dest = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        if (dest < 0)
            return fail_commit("cannot open for writing");
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            ::close(dest);
            return fail_commit("cannot read the converted text back");
        }
        static std::array<char, IN_SIZE> buf;
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ::close(dest);
                return fail_commit("cannot read the converted text back");
            }
            if (n == 0)
                break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(dest, buf.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    ::close(dest);
                    return fail_commit("write error (the file is now incomplete)");
                }
                done += w;
            }
        }
        if (::close(dest) != 0)
            return fail_commit("write error (the file may be incomplete)");
        discard();
        return true;
    }

    void discard()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (!temp.empty()) {
            ::unlink(temp.c_str());
            unwatch_temp();
            temp.clear();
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

    bool unreadable = false; // an input that could not be opened or read
    for (const char *f : o.files) {
        const bool is_stdin = std::strcmp(f, "-") == 0;
        const char *name = is_stdin ? "(standard input)" : f;
        if (o.verbose)
            std::fprintf(stderr, "%s:\n", name);
        const int fd = is_stdin ? STDIN_FILENO : ::open(f, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot open input file '%s': %s\n", program, f, std::strerror(errno));
            unreadable = true;
            continue;
        }
        const int status = conv.convert_file(fd, name);
        if (!is_stdin)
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
    return run(o);
}
