// Whole trees: see tree.h.
//
// The walk goes through directory descriptors only (openat, fstatat with
// AT_SYMLINK_NOFOLLOW, O_NOFOLLOW at every step), so no name in the tree
// leads out of it: symbolic links are mirrored as links or left, never
// followed, and special files are never opened.  The walk comes first and
// fixes the order of the files; then workers convert them.  Every output
// (a file, a backup, a link, a directory's mode and times) is written by a
// single name in a directory descriptor: one the walk holds, or one
// reopened name by name from the mirror's root (held) or a source root
// without following links, and used only when it is the directory the walk
// saw.  A directory swapped or moved meanwhile is never written through.
//
// A worker is a process of its own for each file: the conversion run, its
// converter and the output file (whose temporary a signal handler removes,
// one per process) start fresh for every file and nothing carries over.
// Its messages go to a memory file that is printed when every file before
// it is done, so they come out in the order of the files whatever -j is.
//
// Nothing lost: a file is written as -o writes one (a temporary renamed
// over the target, or a rewrite in place with signals held), so each file
// is as it was or fully converted.  The workers do not take the
// interrupting signals: on SIGINT, SIGTERM or SIGHUP no new file is begun,
// those in progress end, and the tool says which files were done.  A
// second signal stops those in progress too (their files stay as they
// were).  An output error (a full disk) stops the run the same way.

#include "tree.h"

#include "detect.h"
#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace icvconv {

namespace {

constexpr int EXIT_CONVERSION = 1;
constexpr int EXIT_USAGE = 2;
constexpr int INTERRUPTING[] = {SIGINT, SIGTERM, SIGHUP};
// What stops the workers when a second interrupting signal comes: a
// signal the output file's handler takes (removing its temporary).
constexpr int STOP_WORKER = SIGUSR1;
constexpr std::size_t COPY_SIZE = 64 * 1024;

volatile sig_atomic_t interrupted = 0, interrupt_count = 0;

// A file's identity, as the walk saw it.
struct ident {
    dev_t dev = 0;
    ino_t ino = 0;
};

ident ident_of(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

enum class kind { file, dir, symlink, special, hardlink, excluded, error };

enum class outcome : int {
    pending,
    converted,
    copied,  // --skip-utf8 in a mirror: already UTF-8, copied as it is
    skipped, // --skip-utf8 in place: already UTF-8, left
    linked,  // another name of a file converted once
    symlink,
    special,
    excluded,
    failed,
    not_started,
};

const char *outcome_name(outcome o)
{
    switch (o) {
    case outcome::pending: return "pending";
    case outcome::converted: return "converted";
    case outcome::copied: return "copied";
    case outcome::skipped: return "skipped";
    case outcome::linked: return "linked";
    case outcome::symlink: return "symlink";
    case outcome::special: return "special";
    case outcome::excluded: return "excluded";
    case outcome::failed: return "failed";
    case outcome::not_started: return "not-started";
    }
    return "?";
}

struct entry {
    kind k = kind::file;
    std::size_t root = 0;
    std::string dir_rel; // directory below the root ("" for the root itself)
    std::string name;    // name in that directory
    std::string shown;   // as messages name it
    std::string dest;    // the mirror's name for it
    struct stat st{};
    ident src_dir, dst_dir; // the directories it is in (in the source; in the mirror)
    ident self_dst;         // kind::dir: its mirror
    std::size_t first = 0; // kind::hardlink: the entry of the first name
    outcome result = outcome::pending;
    int status = 0;
    std::string messages;
    file_counts counts;
    bool done = false;
};

// What a worker reports back, in memory shared with it.
struct slot {
    pid_t pid;
    std::size_t index;
    int msg_fd;
    outcome result;
    file_counts counts;
};

// The workers' slots while they run, for the handler: a second signal
// stops them from the handler itself, wherever the main loop is (a signal
// that came between two waits would otherwise wait for the files in
// progress to end).
slot *volatile running_slots = nullptr;
volatile unsigned running_jobs = 0;

extern "C" void on_interrupt(int sig)
{
    interrupted = sig;
    interrupt_count = interrupt_count + 1;
    if (interrupt_count > 1 && running_slots != nullptr)
        for (unsigned i = 0; i < running_jobs; ++i)
            if (const pid_t pid = running_slots[i].pid; pid > 0)
                ::kill(pid, STOP_WORKER);
}

std::string join(const std::string &a, const std::string &b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return a.back() == '/' ? a + b : a + "/" + b;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

const char *special_kind(mode_t m)
{
    if (S_ISFIFO(m))
        return "FIFO";
    if (S_ISSOCK(m))
        return "socket";
    if (S_ISCHR(m))
        return "character device";
    if (S_ISBLK(m))
        return "block device";
    return "special file";
}

// A directory below the directory `base`, reached one name at a time
// without following links; -1 unless it is the directory the walk saw
// (`want`), so nothing swapped in since leads anywhere else.
int open_below(int base, const std::string &rel, ident want)
{
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    std::size_t at = 0;
    while (fd >= 0 && at < rel.size()) {
        std::size_t slash = rel.find('/', at);
        if (slash == std::string::npos)
            slash = rel.size();
        const std::string part = rel.substr(at, slash - at);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
        at = slash + 1;
    }
    if (fd >= 0) {
        const ident now = ident_of(fd);
        if (now.dev != want.dev || now.ino != want.ino) {
            ::close(fd);
            errno = ESTALE;
            return -1;
        }
    }
    return fd;
}

// The same below a path the user gave (followed as given).
int open_below(const std::string &base, const std::string &rel, ident want)
{
    const int b = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (b < 0)
        return -1;
    const int fd = open_below(b, rel, want);
    const int saved = errno;
    ::close(b);
    errno = saved;
    return fd;
}

// The last directory opened, kept for the files after it in it.
struct dir_cache {
    std::string key;
    int fd = -1;
    ~dir_cache() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        key.clear();
    }
    // `base` a path or a descriptor (when `base_fd` is not -1).
    int get(const std::string &base, int base_fd, const std::string &rel, ident want)
    {
        const std::string k = base + '\0' + std::to_string(base_fd) + '\0' + rel;
        if (fd >= 0 && k == key)
            return fd;
        close();
        fd = base_fd >= 0 ? open_below(base_fd, rel, want) : open_below(base, rel, want);
        if (fd >= 0)
            key = k;
        return fd;
    }
};

class tree_run {
public:
    tree_run(const char *program, const tree_options &o) : program_(program), o_(o) {}

    int run()
    {
        const auto start = std::chrono::steady_clock::now();
        start_ = start;
        if (!walk_all())
            return EXIT_USAGE;
        for (const entry &e : entries_)
            if (e.k == kind::file)
                total_bytes_ += static_cast<unsigned long long>(e.st.st_size);
        show_progress_ = o_.progress && !o_.silent && ::isatty(STDERR_FILENO);
        catch_signals();
        const int status = convert_all();
        finish_dirs();
        flush_messages();
        end_progress();
        summary();
        if (!o_.report.empty() && !write_report())
            return EXIT_USAGE;
        if (interrupted) {
            ::signal(interrupted, SIG_DFL);
            return 128 + interrupted;
        }
        return status;
    }

private:
    // ---- The walk ----------------------------------------------------------

    bool walk_all()
    {
        if (!o_.in_place) {
            // The mirror's root, made when missing; its identity keeps the
            // walk out of it when it lies inside the source.
            if (::mkdir(o_.dest.c_str(), 0700) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "%s: cannot make directory '%s': %s\n", program_, o_.dest.c_str(),
                             std::strerror(errno));
                return false;
            }
            const int d = ::open(o_.dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d < 0 || ::fstat(d, &dest_st_) != 0) {
                std::fprintf(stderr, "%s: '%s': %s\n", program_, o_.dest.c_str(), std::strerror(errno));
                if (d >= 0)
                    ::close(d);
                return false;
            }
            dest_fd_ = d;
        }
        for (std::size_t r = 0; r < o_.roots.size(); ++r) {
            const std::string &root = o_.roots[r];
            struct stat st{};
            if (::lstat(root.c_str(), &st) != 0) {
                std::fprintf(stderr, "%s: cannot read '%s': %s\n", program_, root.c_str(), std::strerror(errno));
                return false;
            }
            struct stat target{};
            if (S_ISLNK(st.st_mode) && ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
                // A tree given by a link to it: the user named it.
            } else if (!S_ISDIR(st.st_mode)) {
                if (!o_.in_place) {
                    std::fprintf(stderr, "%s: '%s' is no directory\n", program_, root.c_str());
                    return false;
                }
                // A single file in place: its directory is the root.
                const auto slash = root.rfind('/');
                bases_.push_back(slash == std::string::npos ? "." : root.substr(0, slash + 1));
                entry e;
                e.root = bases_.size() - 1;
                e.name = slash == std::string::npos ? root : root.substr(slash + 1);
                e.shown = root;
                const int dir = ::open(bases_.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dir >= 0) {
                    e.src_dir = ident_of(dir);
                    ::close(dir);
                }
                add(e, st, -1, -1);
                continue;
            }
            bases_.push_back(root);
            const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                std::fprintf(stderr, "%s: cannot open directory '%s': %s\n", program_, root.c_str(),
                             std::strerror(errno));
                return false;
            }
            if (!o_.in_place)
                ::fstat(fd, &src_root_st_);
            walk(fd, bases_.size() - 1, "", o_.in_place ? -1 : ::dup(dest_fd_));
            ::close(fd);
        }
        return true;
    }

    // With --backup, the backups of an earlier run are no files to convert.
    bool is_backup(const std::string &name, const struct stat &st) const
    {
        return o_.in_place && !o_.backup.empty() && !S_ISDIR(st.st_mode) && name.size() > o_.backup.size() &&
               name.ends_with(o_.backup);
    }

    bool matches_any(const std::vector<std::string> &patterns, const std::string &rel) const
    {
        for (const std::string &p : patterns)
            if (::fnmatch(p.c_str(), rel.c_str(), 0) == 0)
                return true;
        return false;
    }

    // Walks the directory `fd` (taken over, closed here) at `rel` below a
    // root, with `dfd` its mirror (taken over too; -1 in place).
    void walk(int fd, std::size_t root, const std::string &rel, int dfd)
    {
        std::vector<std::string> names;
        const int copy = ::dup(fd);
        DIR *d = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (d == nullptr) {
            walk_error(root, rel, "cannot read directory");
            if (copy >= 0)
                ::close(copy);
        } else {
            while (const dirent *de = ::readdir(d))
                if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
                    names.emplace_back(de->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        const ident here = ident_of(fd), there = dfd >= 0 ? ident_of(dfd) : ident{};
        for (const std::string &name : names) {
            entry e;
            e.src_dir = here;
            e.dst_dir = there;
            e.root = root;
            e.dir_rel = rel;
            e.name = name;
            const std::string path = join(rel, name);
            e.shown = join(bases_[root], path);
            e.dest = join(o_.dest, path);
            struct stat st{};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                e.k = kind::error;
                e.messages = message(e.shown, std::string("cannot read: ") + std::strerror(errno));
                e.result = outcome::failed;
                e.status = EXIT_CONVERSION;
                e.done = true;
                entries_.push_back(std::move(e));
                continue;
            }
            if (matches_any(o_.exclude, path) || is_backup(name, st) ||
                (!S_ISDIR(st.st_mode) && !o_.include.empty() && !matches_any(o_.include, path))) {
                e.k = kind::excluded;
                e.st = st;
                e.result = outcome::excluded;
                e.done = true;
                entries_.push_back(std::move(e));
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (!o_.in_place && same_file(st, dest_st_))
                    continue; // the mirror itself, inside the source
                const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                struct stat now{};
                if (sub < 0 || ::fstat(sub, &now) != 0 || !same_file(now, st)) {
                    if (sub >= 0)
                        ::close(sub);
                    walk_error(root, path, "cannot open directory");
                    continue;
                }
                int dsub = -1;
                if (dfd >= 0) {
                    dsub = mirror_dir(dfd, name, e.dest);
                    if (dsub < 0) {
                        ::close(sub);
                        continue;
                    }
                    e.self_dst = ident_of(dsub);
                }
                e.k = kind::dir;
                e.st = st;
                e.done = true;
                entries_.push_back(std::move(e));
                dirs_.push_back(entries_.size() - 1);
                walk(sub, root, path, dsub);
                continue;
            }
            add(e, st, fd, dfd);
        }
        ::close(fd);
        if (dfd >= 0)
            ::close(dfd);
    }

    void walk_error(std::size_t root, const std::string &rel, const char *what)
    {
        entry e;
        e.k = kind::error;
        e.root = root;
        e.shown = join(bases_[root], rel);
        e.messages = message(e.shown, std::string(what) + ": " + std::strerror(errno));
        e.result = outcome::failed;
        e.status = EXIT_CONVERSION;
        e.done = true;
        entries_.push_back(std::move(e));
    }

    // The mirror of a directory: made when missing (writable by its owner
    // while it fills; its own mode comes at the end), never through a link.
    int mirror_dir(int dfd, const std::string &name, const std::string &shown)
    {
        if (::mkdirat(dfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
            mirror_error(shown, "cannot make directory");
            return -1;
        }
        const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            mirror_error(shown, "cannot open directory");
        return fd;
    }

    void mirror_error(const std::string &shown, const char *what)
    {
        entry e;
        e.k = kind::error;
        e.shown = shown;
        e.messages = message(shown, std::string(what) + ": " + std::strerror(errno));
        e.result = outcome::failed;
        e.status = EXIT_USAGE;
        e.done = true;
        entries_.push_back(std::move(e));
    }

    // A name that is no directory: a file to convert, another name of one,
    // a link or a special file.
    void add(entry &e, const struct stat &st, int sfd, int dfd)
    {
        e.st = st;
        if (S_ISREG(st.st_mode)) {
            e.k = kind::file;
            if (st.st_nlink > 1) {
                const auto key = std::make_pair(st.st_dev, st.st_ino);
                if (const auto it = links_.find(key); it != links_.end()) {
                    e.k = kind::hardlink;
                    e.first = it->second;
                } else {
                    links_.emplace(key, entries_.size());
                }
            }
        } else if (S_ISLNK(st.st_mode)) {
            e.k = kind::symlink;
            e.result = outcome::symlink;
            e.done = true;
            if (dfd >= 0)
                mirror_link(e, sfd, dfd);
            else if (!o_.silent)
                e.messages = message(e.shown, "symbolic link, not followed, left as it is");
        } else {
            e.k = kind::special;
            e.result = outcome::special;
            e.done = true;
            if (!o_.silent)
                e.messages = message(e.shown, std::string(special_kind(st.st_mode)) + ", left as it is");
        }
        entries_.push_back(std::move(e));
    }

    // A symbolic link in the mirror, pointing where the source's points
    // (never read through), with the source's times.
    void mirror_link(entry &e, int sfd, int dfd)
    {
        std::vector<char> target(static_cast<std::size_t>(e.st.st_size > 0 ? e.st.st_size : 255) + 2);
        const ssize_t n = ::readlinkat(sfd, e.name.c_str(), target.data(), target.size() - 1);
        if (n < 0) {
            fail_entry(e, std::string("cannot read the link: ") + std::strerror(errno));
            return;
        }
        target[static_cast<std::size_t>(n)] = 0;
        struct stat old{};
        if (::fstatat(dfd, e.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(old.st_mode))
            ::unlinkat(dfd, e.name.c_str(), 0);
        if (::symlinkat(target.data(), dfd, e.name.c_str()) != 0) {
            fail_entry(e, std::string("cannot make the link in the mirror: ") + std::strerror(errno));
            return;
        }
        const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
        ::utimensat(dfd, e.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        if (o_.verbose)
            e.messages = message(e.shown, "symbolic link, mirrored");
    }

    void fail_entry(entry &e, const std::string &why, int status = EXIT_USAGE)
    {
        e.result = outcome::failed;
        e.status = status;
        e.messages += message(e.shown, why);
        e.done = true;
    }

    std::string message(const std::string &shown, const std::string &what) const
    {
        return std::string(program_) + ": " + shown + ": " + what + "\n";
    }

    // ---- The workers -------------------------------------------------------

    void catch_signals()
    {
        struct sigaction sa{};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no restart: the wait for a worker ends at once
        for (int sig : INTERRUPTING)
            ::sigaction(sig, &sa, nullptr);
    }

    int convert_all()
    {
        // Each worker holds a process and a descriptor or two: a bound far
        // below the usual limits.
        constexpr unsigned MAX_JOBS = 256;
        const unsigned jobs =
            std::min(MAX_JOBS, o_.jobs ? o_.jobs : std::max(1u, std::thread::hardware_concurrency()));
        const std::size_t bytes = sizeof(slot) * jobs;
        void *mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) {
            std::fprintf(stderr, "%s: %s\n", program_, std::strerror(errno));
            return EXIT_USAGE;
        }
        slots_ = static_cast<slot *>(mem);
        for (unsigned i = 0; i < jobs; ++i)
            slots_[i].pid = 0;
        running_jobs = jobs;
        running_slots = slots_;
        std::size_t running = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            entry &e = entries_[i];
            if (e.k != kind::file)
                continue;
            while (running == jobs)
                running -= reap(jobs);
            if (interrupted || stopped_) {
                e.result = outcome::not_started;
                e.done = true;
                continue;
            }
            unsigned free_slot = 0;
            while (slots_[free_slot].pid != 0)
                ++free_slot;
            if (start(i, slots_[free_slot]))
                ++running;
            flush_messages();
        }
        while (running > 0)
            running -= reap(jobs);
        running_slots = nullptr;
        ::munmap(mem, bytes);
        slots_ = nullptr;
        int status = 0;
        for (const entry &e : entries_)
            status = std::max(status, e.status);
        return status;
    }

    bool start(std::size_t index, slot &s)
    {
        entry &e = entries_[index];
        const int src = src_dirs_.get(bases_[e.root], -1, e.dir_rel, e.src_dir);
        const int dst = o_.in_place || src < 0 ? -1 : dst_dirs_.get(o_.dest, dest_fd_, e.dir_rel, e.dst_dir);
        if (src < 0 || (!o_.in_place && dst < 0)) {
            if (errno == ESTALE || errno == ELOOP || errno == ENOTDIR)
                fail_entry(e, "its directory changed while the tree was read; left as it is", EXIT_CONVERSION);
            else
                fail_entry(e, std::string("cannot open its directory: ") + std::strerror(errno));
            return false;
        }
        if (dst >= 0 && !clear_mirror_name(e, dst))
            return false;
        const int msg = ::memfd_create("icvconv-messages", MFD_CLOEXEC);
        if (msg < 0) {
            fail_entry(e, std::string("cannot start a worker: ") + std::strerror(errno));
            return false;
        }
        s.index = index;
        s.msg_fd = msg;
        s.result = outcome::failed;
        s.counts = {};
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(msg);
            fail_entry(e, std::string("cannot start a worker: ") + std::strerror(errno));
            return false;
        }
        if (pid == 0)
            ::_exit(work(e, src, dst, s));
        s.pid = pid;
        return true;
    }

    // In the mirror, what stands where the converted file goes must be a
    // regular file (replaced) or nothing; a link left from an older mirror
    // is removed rather than written through.
    bool clear_mirror_name(entry &e, int dst)
    {
        struct stat old{};
        if (::fstatat(dst, e.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(old.st_mode))
            return true;
        if (!S_ISDIR(old.st_mode) && ::unlinkat(dst, e.name.c_str(), 0) == 0)
            return true;
        fail_entry(e, "the mirror holds something else of that name (" + e.dest + ")");
        return false;
    }

    // The worker: converts one file and ends.
    int work(const entry &e, int src, int dst, slot &s)
    {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : INTERRUPTING) {
            ::signal(sig, SIG_DFL);
            sigaddset(&held, sig);
        }
        sigaddset(&held, SIGQUIT);
        ::sigprocmask(SIG_BLOCK, &held, nullptr);
        ::dup2(s.msg_fd, STDERR_FILENO);
        // Never blocks on what is no longer a regular file.
        const int in = ::openat(src, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct stat now{};
        if (in < 0 || ::fstat(in, &now) != 0) {
            std::fprintf(stderr, "%s: cannot open input file '%s': %s\n", program_, e.shown.c_str(),
                         std::strerror(errno));
            return EXIT_CONVERSION;
        }
        if (!S_ISREG(now.st_mode) || !same_file(now, e.st)) {
            std::fprintf(stderr, "%s: %s: changed while the tree was read; left as it is\n", program_,
                         e.shown.c_str());
            return EXIT_CONVERSION;
        }
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
        // The output is written as -o writes a file, but by its name in the
        // directory opened from the walk's (never by a path): in place the
        // name must still be the file opened, and the file keeps its times;
        // a mirror's file takes the source's mode and times.
        const std::string out = o_.in_place ? e.shown : e.dest;
        output_place place;
        place.dir = o_.in_place ? src : dst;
        place.name = e.name.c_str();
        place.expect = o_.in_place ? &now : nullptr;
        place.set_mode = !o_.in_place;
        place.mode = e.st.st_mode;
        place.set_times = true;
        place.times[0] = e.st.st_atim;
        place.times[1] = e.st.st_mtim;
        if (o_.skip_utf8) {
            const detection d = detect_fd(in, false);
            if (d.read_error) {
                std::fprintf(stderr, "%s: %s: read error: %s\n", program_, e.shown.c_str(), d.reason.c_str());
                return EXIT_CONVERSION;
            }
            if (d.kind == file_kind::ascii || d.kind == file_kind::utf8) {
                if (::lseek(in, 0, SEEK_SET) != 0)
                    return EXIT_CONVERSION;
                if (o_.in_place) {
                    s.result = outcome::skipped;
                    return 0;
                }
                const int status = copy_as_is(in, e, place, out, s.counts);
                if (status == 0)
                    s.result = outcome::copied;
                return status;
            }
            if (::lseek(in, 0, SEEK_SET) != 0)
                return EXIT_CONVERSION;
        }
        bool backup_made = false;
        if (o_.in_place && !o_.backup.empty() && !make_backup(e, in, src, backup_made))
            return EXIT_USAGE;
        const int status = o_.convert(in, e.shown.c_str(), place, out.c_str(), s.counts);
        if (status != 0 && backup_made)
            ::unlinkat(src, (e.name + o_.backup).c_str(), 0);
        if (status == 0) {
            s.result = outcome::converted;
            if (counts_beyond_bmp(o_.to.c_str()))
                s.counts.beyond_bmp = count_beyond(o_.in_place ? src : dst, e.name);
        }
        return status;
    }

    unsigned long long count_beyond(int dir, const std::string &name)
    {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 0;
        std::vector<char> buf(COPY_SIZE);
        unsigned long long k = 0;
        std::size_t keep = 0; // a UTF-16 unit cut by the read
        for (;;) {
            const ssize_t n = ::read(fd, buf.data() + keep, buf.size() - keep);
            if (n <= 0)
                break;
            const std::size_t have = keep + static_cast<std::size_t>(n);
            const std::size_t whole = std::strcmp(o_.to.c_str(), "UTF-8") == 0 ? have : have / 2 * 2;
            k += beyond_bmp_in(buf.data(), whole, o_.to.c_str());
            keep = have - whole;
            std::memmove(buf.data(), buf.data() + whole, keep);
        }
        ::close(fd);
        return k;
    }

    int copy_as_is(int in, const entry &e, const output_place &place, const std::string &out, file_counts &c)
    {
        output_file file(program_);
        if (!file.open_at(place, out.c_str()))
            return EXIT_USAGE;
        std::vector<char> buf(COPY_SIZE);
        for (;;) {
            const ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                std::fprintf(stderr, "%s: %s: read error: %s\n", program_, e.shown.c_str(), std::strerror(errno));
                file.keep_target("the input could not be read");
                return EXIT_CONVERSION;
            }
            if (n == 0)
                break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(file.fd(), buf.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    std::fprintf(stderr, "%s: %s: write error: %s\n", program_, out.c_str(), std::strerror(errno));
                    file.keep_target("the copy did not succeed");
                    return EXIT_USAGE;
                }
                done += w;
            }
            c.bytes_in += static_cast<unsigned long long>(n);
            c.bytes_out += static_cast<unsigned long long>(n);
        }
        if (!file.commit())
            return EXIT_USAGE;
        return 0;
    }

    // The old file under its name + SUFFIX: a copy with its mode and
    // times, made as -o makes a file, before the conversion (another name
    // of the same file would give it several names, and the conversion
    // would then rewrite it in place, backup and all).  A backup this run
    // made is removed again when the conversion fails.
    bool make_backup(const entry &e, int in, int dir, bool &made)
    {
        const std::string name = e.name + o_.backup;
        const std::string shown = e.shown + o_.backup;
        struct stat old{};
        made = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0;
        if (!made && !S_ISREG(old.st_mode)) {
            std::fprintf(stderr, "%s: cannot make the backup '%s': something else has that name\n", program_,
                         shown.c_str());
            return false;
        }
        output_place place;
        place.dir = dir;
        place.name = name.c_str();
        place.set_mode = true;
        place.mode = e.st.st_mode;
        place.set_times = true;
        place.times[0] = e.st.st_atim;
        place.times[1] = e.st.st_mtim;
        file_counts ignored;
        const int status = copy_as_is(in, e, place, shown, ignored);
        if (::lseek(in, 0, SEEK_SET) != 0 || status != 0) {
            std::fprintf(stderr, "%s: cannot make the backup '%s'\n", program_, shown.c_str());
            return false;
        }
        return true;
    }

    // After a signal: says once what the run does now, and after a second
    // one stops the workers (also one started as it came).
    void say_interrupt(unsigned jobs)
    {
        if (!interrupted)
            return;
        if (!said_interrupt_) {
            said_interrupt_ = true;
            end_progress();
            std::fprintf(stderr, "%s: interrupted by signal %d: no new file is begun; the files in "
                                 "progress are finished (a second signal stops them, leaving them as "
                                 "they were)\n",
                         program_, static_cast<int>(interrupted));
        }
        if (interrupt_count > 1 && !stopped_workers_)
            stop_workers(jobs);
    }

    // Waits for a worker (or a signal) and takes what it did; returns the
    // number of workers that ended (0 or 1).
    std::size_t reap(unsigned jobs)
    {
        int wstatus = 0;
        // A signal that came before the wait (while a worker was being
        // started) is said now: the wait would not end for it.
        say_interrupt(jobs);
        const pid_t pid = ::waitpid(-1, &wstatus, 0);
        if (pid < 0) {
            if (errno == EINTR && interrupted)
                say_interrupt(jobs);
            return 0;
        }
        for (unsigned i = 0; i < jobs; ++i) {
            slot &s = slots_[i];
            if (s.pid != pid)
                continue;
            entry &e = entries_[s.index];
            e.counts = s.counts;
            if (WIFEXITED(wstatus)) {
                e.status = WEXITSTATUS(wstatus);
                e.result = e.status == 0 ? s.result : outcome::failed;
            } else {
                e.status = EXIT_USAGE;
                e.result = outcome::failed;
            }
            e.messages = read_messages(s.msg_fd);
            if (!WIFEXITED(wstatus))
                e.messages += message(e.shown, WTERMSIG(wstatus) == STOP_WORKER
                                                   ? "stopped; left as it was"
                                                   : "the worker ended by a signal; left as it was");
            ::close(s.msg_fd);
            if (e.status == EXIT_USAGE && !stopped_) {
                stopped_ = true;
                e.messages += std::string(program_) + ": an output error: no new file is begun\n";
            }
            if (e.result == outcome::failed && e.status == 0)
                e.status = EXIT_CONVERSION;
            e.done = true;
            done_files_ += 1;
            done_bytes_ += static_cast<unsigned long long>(e.st.st_size);
            s.pid = 0;
            flush_messages();
            return 1;
        }
        return 0;
    }

    void stop_workers(unsigned jobs)
    {
        stopped_workers_ = true;
        for (unsigned i = 0; i < jobs; ++i)
            if (slots_[i].pid > 0)
                ::kill(slots_[i].pid, STOP_WORKER);
    }

    static std::string read_messages(int fd)
    {
        std::string text;
        char buf[4096];
        ::lseek(fd, 0, SEEK_SET);
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

    // ---- What people look at -------------------------------------------------

    // Prints the messages of every file whose turn has come; another name
    // of a converted file is linked to it in the mirror when its turn comes
    // (the first name's file is done by then).
    void flush_messages()
    {
        bool any = false;
        while (next_ < entries_.size()) {
            entry &e = entries_[next_];
            if (e.k == kind::hardlink && !e.done)
                link_again(e);
            if (!e.done)
                break;
            if (!e.messages.empty()) {
                if (!any)
                    end_progress();
                any = true;
                std::fputs(e.messages.c_str(), stderr);
            }
            if (o_.verbose && (e.result == outcome::converted || e.result == outcome::copied ||
                               e.result == outcome::skipped)) {
                if (!any)
                    end_progress();
                any = true;
                std::fprintf(stderr, "%s: %s: %s\n", program_, e.shown.c_str(), outcome_name(e.result));
            }
            ++next_;
        }
        std::fflush(stderr);
        draw_progress();
    }

    void link_again(entry &e)
    {
        const entry &first = entries_[e.first];
        if (!first.done)
            return;
        e.done = true;
        if (first.result != outcome::converted && first.result != outcome::copied && first.result != outcome::skipped) {
            e.result = first.result == outcome::not_started ? outcome::not_started : outcome::failed;
            if (e.result == outcome::failed) {
                e.status = EXIT_CONVERSION;
                e.messages = message(e.shown, "another name of " + first.shown + ", which was not converted");
            }
            return;
        }
        e.result = outcome::linked;
        if (o_.in_place)
            return; // the rewrite in place changed every name's contents
        // Both names by the mirror's directories as the walk saw them.
        const int from = open_below(dest_fd_, first.dir_rel, first.dst_dir);
        const int to = from >= 0 ? open_below(dest_fd_, e.dir_rel, e.dst_dir) : -1;
        if (to < 0) {
            const bool changed = errno == ESTALE || errno == ELOOP || errno == ENOTDIR;
            fail_entry(e, "cannot link it to " + first.dest + " in the mirror: " +
                              (changed ? "a directory changed while the tree was read" : std::strerror(errno)));
        } else {
            struct stat old{};
            if (::fstatat(to, e.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(old.st_mode))
                ::unlinkat(to, e.name.c_str(), 0);
            if (::linkat(from, first.name.c_str(), to, e.name.c_str(), 0) != 0)
                fail_entry(e, "cannot link it to " + first.dest + " in the mirror: " + std::strerror(errno));
        }
        if (from >= 0)
            ::close(from);
        if (to >= 0)
            ::close(to);
    }

    // The mirror's directories take the source's modes and times last,
    // deepest first, after everything in them was written.
    void finish_dirs()
    {
        if (o_.in_place)
            return;
        end_progress();
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
            entry &e = entries_[*it];
            // The directory itself, as the walk made or found it.
            const int fd = dest_fd_ >= 0 ? open_below(dest_fd_, join(e.dir_rel, e.name), e.self_dst) : -1;
            if (fd < 0) {
                if (dest_fd_ >= 0)
                    std::fprintf(stderr, "%s: %s: changed while the tree was written; its mode and times are not "
                                         "set\n",
                                 program_, e.dest.c_str());
                continue;
            }
            const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
            ::fchmod(fd, e.st.st_mode & 07777);
            ::futimens(fd, times);
            ::close(fd);
        }
        if (dest_fd_ >= 0) {
            // The mirror's root is the source's root.
            const struct timespec times[2] = {src_root_st_.st_atim, src_root_st_.st_mtim};
            ::fchmod(dest_fd_, src_root_st_.st_mode & 07777);
            ::futimens(dest_fd_, times);
            ::close(dest_fd_);
        }
        dest_fd_ = -1;
    }

    void draw_progress()
    {
        if (!show_progress_)
            return;
        const auto now = std::chrono::steady_clock::now();
        const double secs = std::chrono::duration<double>(now - start_).count();
        const double rate = secs > 0 ? static_cast<double>(done_bytes_) / secs : 0.0;
        std::size_t files = 0;
        for (const entry &e : entries_)
            files += e.k == kind::file;
        char left[32] = "--:--";
        if (rate > 0) {
            const auto s = static_cast<unsigned long long>(static_cast<double>(total_bytes_ - done_bytes_) / rate);
            std::snprintf(left, sizeof left, "%llu:%02llu", s / 60, s % 60);
        }
        std::fprintf(stderr, "\r\033[Kfiles %zu/%zu, %.1f/%.1f MiB, %.1f MiB/s, %s left", done_files_, files,
                     static_cast<double>(done_bytes_) / 1048576.0, static_cast<double>(total_bytes_) / 1048576.0,
                     rate / 1048576.0, left);
        std::fflush(stderr);
        progress_drawn_ = true;
    }

    void end_progress()
    {
        if (progress_drawn_)
            std::fprintf(stderr, "\r\033[K");
        progress_drawn_ = false;
    }

    void summary()
    {
        if (o_.silent)
            return;
        unsigned long long converted = 0, skipped = 0, failed = 0, not_started = 0, in = 0, out = 0, beyond = 0,
                           illegal = 0;
        for (const entry &e : entries_) {
            switch (e.result) {
            case outcome::converted: ++converted; break;
            case outcome::copied:
            case outcome::skipped:
            case outcome::linked:
            case outcome::symlink:
            case outcome::special:
            case outcome::excluded: ++skipped; break;
            case outcome::failed: ++failed; break;
            case outcome::not_started: ++not_started; break;
            case outcome::pending: break;
            }
            in += e.counts.bytes_in;
            out += e.counts.bytes_out;
            beyond += e.counts.beyond_bmp;
            illegal += e.counts.illegal;
        }
        if (interrupted && !said_interrupt_)
            std::fprintf(stderr, "%s: interrupted by signal %d: no new file was begun\n", program_,
                         static_cast<int>(interrupted));
        if (interrupted || stopped_) {
            std::fprintf(stderr, "%s: the run was stopped; files converted before it stopped:\n", program_);
            for (const entry &e : entries_)
                if (e.result == outcome::converted || e.result == outcome::copied)
                    std::fprintf(stderr, "  %s\n", e.shown.c_str());
            std::fprintf(stderr, "%s: every other file is as it was\n", program_);
        }
        std::fprintf(stderr,
                     "%s: summary\n"
                     "  files converted            %llu\n"
                     "  files skipped              %llu\n"
                     "  files failed               %llu\n",
                     program_, converted, skipped, failed);
        if (not_started)
            std::fprintf(stderr, "  files not begun            %llu\n", not_started);
        std::fprintf(stderr,
                     "  bytes read                 %llu\n"
                     "  bytes written              %llu\n"
                     "  characters beyond U+FFFF   %llu\n"
                     "  illegal sequences          %llu\n",
                     in, out, beyond, illegal);
    }

    static std::string csv(const std::string &s)
    {
        if (s.find_first_of(",\"\r\n") == std::string::npos)
            return s;
        std::string q = "\"";
        for (const char c : s) {
            if (c == '"')
                q += '"';
            q += c;
        }
        return q + "\"";
    }

    bool write_report()
    {
        output_file file(program_);
        if (!file.open(o_.report.c_str()))
            return false;
        std::string text = "file,outcome,status,bytes_in,bytes_out,beyond_bmp,illegal,message\n";
        for (const entry &e : entries_) {
            if (e.k == kind::dir)
                continue;
            std::string msg = e.messages;
            while (!msg.empty() && msg.back() == '\n')
                msg.pop_back();
            char nums[128];
            std::snprintf(nums, sizeof nums, ",%d,%llu,%llu,%llu,%llu,", e.status, e.counts.bytes_in,
                          e.counts.bytes_out, e.counts.beyond_bmp, e.counts.illegal);
            text += csv(e.shown) + "," + outcome_name(e.result) + nums + csv(msg) + "\n";
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t w = ::write(file.fd(), text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                std::fprintf(stderr, "%s: %s: write error: %s\n", program_, o_.report.c_str(), std::strerror(errno));
                file.keep_target("the report was not written");
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        return file.commit();
    }

    const char *program_;
    const tree_options &o_;
    std::vector<std::string> bases_;
    std::vector<entry> entries_;
    std::vector<std::size_t> dirs_;
    std::map<std::pair<dev_t, ino_t>, std::size_t> links_;
    int dest_fd_ = -1;
    struct stat dest_st_{}, src_root_st_{};
    dir_cache src_dirs_, dst_dirs_;
    slot *slots_ = nullptr;
    std::size_t next_ = 0;
    bool stopped_ = false, stopped_workers_ = false, said_interrupt_ = false;
    bool show_progress_ = false, progress_drawn_ = false;
    std::size_t done_files_ = 0;
    unsigned long long done_bytes_ = 0, total_bytes_ = 0;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

int run_tree(const char *program, const tree_options &o)
{
    tree_run t(program, o);
    return t.run();
}

} // namespace icvconv
