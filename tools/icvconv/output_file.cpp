// The -o target: see output_file.h.  Linux only (O_TMPFILE, linkat with
// AT_EMPTY_PATH or /proc/self/fd, fallocate, the *xattr calls).

#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace icvconv {

namespace {

constexpr std::size_t COPY_SIZE = 64 * 1024;
// Tries at an unused random temporary name before giving up.
constexpr int NAME_TRIES = 100;
constexpr std::string_view ACCESS_ACL = "system.posix_acl_access";

// A named temporary while one exists, for the signal handler: its
// directory's descriptor and its name there.  The usual temporary is
// unnamed (O_TMPFILE) and needs none of this; the named one is the
// fallback for file systems without unnamed files.
volatile sig_atomic_t pending_dir = -1;
char pending_name[NAME_MAX + 1];

// Every signal whose default action ends the process.
constexpr int FATAL_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                 SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                 SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

extern "C" void remove_temp_and_die(int sig)
{
    if (pending_dir >= 0)
        ::unlinkat(pending_dir, pending_name, 0);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void watch_temp(int dir, const std::string &name)
{
    std::snprintf(pending_name, sizeof pending_name, "%s", name.c_str());
    pending_dir = dir;
    for (int sig : FATAL_SIGNALS)
        ::signal(sig, remove_temp_and_die);
}

void unwatch_temp() { pending_dir = -1; }

// Every signal that can be held is held while this lives: the moment a
// temporary has a name, and the rewrite of a file in place, end as they
// began or complete; a signal that came meanwhile acts after.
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

// A name for a temporary that no one can guess: 96 random bits.
bool random_name(std::string &name)
{
    unsigned char bits[12];
    std::size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    name = ".icvconv-";
    for (unsigned char b : bits) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return true;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies [from, from + n) of `src` to the current offset of `dest`.
bool copy_range(int src, off_t from, off_t n, int dest)
{
    static char buf[COPY_SIZE];
    while (n > 0) {
        const std::size_t want = n < static_cast<off_t>(sizeof buf) ? static_cast<std::size_t>(n) : sizeof buf;
        const ssize_t r = ::pread(src, buf, want, from);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO; // the temporary is shorter than it was
            return false;
        }
        if (!write_all(dest, buf, static_cast<std::size_t>(r)))
            return false;
        from += r;
        n -= r;
    }
    return true;
}

// Extended attributes of a file by descriptor; one opened only as O_PATH
// is reached through its /proc/self/fd name instead.
struct attribute_source {
    int fd;
    bool readable;
    std::string proc() const { return "/proc/self/fd/" + std::to_string(fd); }
    ssize_t list(char *buf, std::size_t n) const
    {
        return readable ? ::flistxattr(fd, buf, n) : ::listxattr(proc().c_str(), buf, n);
    }
    ssize_t get(const char *name, void *buf, std::size_t n) const
    {
        return readable ? ::fgetxattr(fd, name, buf, n) : ::getxattr(proc().c_str(), name, buf, n);
    }
};

} // namespace

bool output_file::refuse(const char *why)
{
    std::fprintf(stderr, "%s: %s: %s\n", program_, shown_.c_str(), why);
    discard();
    return false;
}

bool output_file::fail(const char *what)
{
    std::fprintf(stderr, "%s: %s: %s: %s\n", program_, shown_.c_str(), what, std::strerror(errno));
    discard();
    return false;
}

// A replacement that cannot be completed: the target is untouched.
bool output_file::fail_kept(const char *what)
{
    const std::string text = std::string(how_ == kind::create ? "not created" : "left as it was") + ": " + what;
    return fail(text.c_str());
}

bool output_file::open(const char *path)
{
    shown_ = path;
    struct stat seen{};
    std::string resolved = path;
    if (::stat(path, &seen) == 0) {
        if (S_ISDIR(seen.st_mode))
            return refuse("is a directory");
        if (!S_ISREG(seen.st_mode)) {
            // Opened through the path as given: /dev/stdout and the like
            // resolve to no name.  What was opened must still be no
            // regular file, which would be written over without a copy.
            how_ = kind::direct;
            out_ = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            struct stat now{};
            if (out_ < 0 || ::fstat(out_, &now) != 0)
                return refuse(std::strerror(errno));
            if (S_ISREG(now.st_mode) || S_ISDIR(now.st_mode))
                return refuse("changed while it was being opened");
            return true;
        }
        char buf[PATH_MAX];
        if (::realpath(path, buf) == nullptr)
            return refuse(std::strerror(errno));
        resolved = buf;
    } else if (errno != ENOENT) {
        return refuse(std::strerror(errno));
    } else {
        struct stat link{};
        if (::lstat(path, &link) == 0)
            return refuse("is a symbolic link to nothing");
    }
    return check_in_directory(resolved, S_ISREG(seen.st_mode) ? &seen : nullptr) && open_temp();
}

// Opens the directory of `resolved` and, in it, the target by its last
// name without following a link; `seen` is the file the path led to
// (null when there was none), which that name must still be.
bool output_file::check_in_directory(const std::string &resolved, const struct stat *seen)
{
    const auto slash = resolved.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : resolved.substr(0, slash);
    base_ = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..")
        return refuse("is not a file name");
    dir_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0 && errno == EACCES)
        dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0)
        return fail("cannot open its directory");
    return check_name(seen);
}

bool output_file::open_at(const output_place &place, const char *shown)
{
    shown_ = shown;
    place_ = place;
    base_ = place.name != nullptr ? place.name : "";
    if (base_.empty() || base_ == "." || base_ == ".." || base_.find('/') != std::string::npos)
        return refuse("is not a file name");
    dir_ = ::fcntl(place.dir, F_DUPFD_CLOEXEC, 0);
    if (dir_ < 0)
        return fail("cannot open its directory");
    struct stat seen{};
    if (::fstatat(dir_, base_.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return fail("cannot read");
        if (place.expect != nullptr)
            return refuse("changed while it was being checked");
        return check_name(nullptr) && open_temp();
    }
    if (S_ISDIR(seen.st_mode))
        return refuse("is a directory");
    if (!S_ISREG(seen.st_mode))
        return refuse("is no regular file");
    if (place.expect != nullptr && !same_file(seen, *place.expect))
        return refuse("changed while it was being checked");
    return check_name(&seen) && open_temp();
}

// In the directory opened, the target by its name without following a
// link: `seen` is the file found there at the check (null for none).
bool output_file::check_name(const struct stat *seen)
{
    if (::fstatat(dir_, base_.c_str(), &st_, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || seen != nullptr)
            return fail("changed while it was being checked");
        how_ = kind::create;
        return true;
    }
    if (seen == nullptr || !S_ISREG(st_.st_mode) || !same_file(st_, *seen))
        return refuse("changed while it was being checked");
    if (::faccessat(dir_, base_.c_str(), W_OK, 0) != 0)
        return refuse(errno == EACCES ? "not writable (permission denied)" : std::strerror(errno));

    // The file itself, opened now and by this name only: written in place
    // when it has other links, read for its attributes when replaced.
    how_ = st_.st_nlink > 1 ? kind::in_place : kind::replace;
    const int flags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (how_ == kind::in_place) {
        target_ = ::openat(dir_, base_.c_str(), O_WRONLY | flags);
        target_readable_ = false;
    } else {
        target_ = ::openat(dir_, base_.c_str(), O_RDONLY | flags);
        target_readable_ = target_ >= 0;
        if (target_ < 0 && errno == EACCES)
            target_ = ::openat(dir_, base_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat now{};
    if (target_ < 0 || ::fstat(target_, &now) != 0)
        return fail("cannot open");
    if (!same_file(now, st_))
        return refuse("changed while it was being checked");
    if (how_ == kind::in_place)
        ::fcntl(target_, F_SETFL, ::fcntl(target_, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// The temporary, in the target's directory: unnamed where the file system
// allows, else under a random name.  A new file is made with the usual
// mode (the umask or the directory's default ACL decide); a replacement
// gets the target's attributes at the end; the copy for an in-place
// rewrite stays private.
bool output_file::open_temp()
{
    const mode_t mode = how_ == kind::create ? 0666 : 0600;
    out_ = ::openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    for (int attempt = 0; out_ < 0 && attempt < NAME_TRIES; ++attempt) {
        std::string name;
        if (!random_name(name))
            break;
        out_ = ::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out_ >= 0) {
            temp_ = name;
            watch_temp(dir_, temp_);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (out_ < 0)
        return fail("cannot create a temporary file beside it");
    return true;
}

// The replaced file's owner and group where the process may set them, its
// extended attributes (its ACL among them), and its mode, a set-id bit
// only where its owner or group was kept.  False when the ACL cannot be
// kept, which would widen or change who may use the file.
bool output_file::keep_attributes()
{
    if (::fchown(out_, st_.st_uid, st_.st_gid) != 0)
        ::fchown(out_, static_cast<uid_t>(-1), st_.st_gid);
    if (!copy_extended_attributes())
        return false;
    mode_t mode = st_.st_mode & 07777;
    struct stat now{};
    if (::fstat(out_, &now) == 0) {
        if (now.st_uid != st_.st_uid)
            mode &= ~static_cast<mode_t>(S_ISUID);
        if (now.st_gid != st_.st_gid)
            mode &= ~static_cast<mode_t>(S_ISGID);
    } else {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    return ::fchmod(out_, mode) == 0 || fail_kept("cannot keep its mode");
}

// Every extended attribute the process may read and set.  One it may not
// set (trusted.*, security.* without the privilege) is left out, except the
// ACL.  An ACL the temporary inherited from the directory's default, where
// the target has none, is removed.
bool output_file::copy_extended_attributes()
{
    const attribute_source src{target_, target_readable_};
    std::vector<char> names;
    for (;;) {
        const ssize_t n = src.list(nullptr, 0);
        if (n < 0)
            return true; // none to be read: nothing to keep
        names.resize(static_cast<std::size_t>(n));
        const ssize_t got = src.list(names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return true;
    }
    bool has_acl = false;
    std::vector<char> value;
    for (std::size_t i = 0; i < names.size(); i += std::strlen(names.data() + i) + 1) {
        const char *name = names.data() + i;
        const bool acl = name == ACCESS_ACL;
        has_acl = has_acl || acl;
        ssize_t n;
        for (;;) {
            n = src.get(name, nullptr, 0);
            if (n < 0)
                break;
            value.resize(static_cast<std::size_t>(n));
            n = src.get(name, value.data(), value.size());
            if (n >= 0 || errno != ERANGE)
                break;
        }
        if (n < 0 && errno == ENODATA)
            continue; // removed meanwhile
        if (n < 0 || ::fsetxattr(out_, name, value.data(), static_cast<std::size_t>(n), 0) != 0) {
            if (acl)
                return fail_kept("cannot keep its access control list");
        }
    }
    if (!has_acl && ::fremovexattr(out_, ACCESS_ACL.data()) != 0 && errno != ENODATA && errno != ENOTSUP)
        return fail_kept("cannot keep its access control list");
    return true;
}

bool output_file::commit()
{
    switch (how_) {
    case kind::direct: {
        const int r = ::close(out_);
        out_ = -1;
        if (r != 0) {
            std::fprintf(stderr, "%s: %s: %s\n", program_, shown_.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }
    case kind::in_place: return rewrite_in_place();
    case kind::replace:
        if (!keep_attributes())
            return false;
        break;
    case kind::create:
        if (!temp_.empty()) {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ::fchmod(out_, 0666 & ~mask);
        }
        break;
    }
    apply_place_attributes(out_);
    if (::fsync(out_) != 0 && errno != EINVAL)
        return fail_kept("cannot write");
    return put_in_place();
}

// Names the temporary (unnamed ones get a random name first) and renames
// it over the target, both relative to the directory opened at the check,
// with signals held from naming to renaming.
bool output_file::put_in_place()
{
    signals_held hold;
    if (temp_.empty()) {
        const std::string proc = "/proc/self/fd/" + std::to_string(out_);
        bool empty_path = true; // needs a privilege; /proc/self/fd does not
        for (int attempt = 0; temp_.empty() && attempt < NAME_TRIES; ++attempt) {
            std::string name;
            if (!random_name(name))
                return fail_kept("cannot put the new contents in place");
            int r = empty_path ? ::linkat(out_, "", dir_, name.c_str(), AT_EMPTY_PATH) : -1;
            if (r != 0 && errno != EEXIST) {
                empty_path = false;
                r = ::linkat(AT_FDCWD, proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
            }
            if (r == 0)
                temp_ = name;
            else if (errno != EEXIST)
                return fail_kept("cannot put the new contents in place");
        }
        if (temp_.empty())
            return fail_kept("cannot put the new contents in place");
    }
    if (::renameat(dir_, temp_.c_str(), dir_, base_.c_str()) != 0)
        return fail_kept("cannot put the new contents in place");
    unwatch_temp();
    temp_.clear();
    ::fsync(dir_); // the new name durable, where the descriptor allows
    discard();
    return true;
}

// Rewrites a file that has other links with the temporary's contents.
// Before the file is touched, the space for the new contents is reserved
// (fallocate) and the size checked against the process's file size limit:
// a full disk, a quota or the limit leave it as it was.  The copy and the
// final truncation run with every signal held.  Only a device error in
// the middle of the copy, SIGKILL or a crash of the system can leave the
// file part new, part old.
bool output_file::rewrite_in_place()
{
    struct stat tmp{};
    if (::fsync(out_) != 0 && errno != EINVAL)
        return fail("left as it was: cannot write");
    if (::fstat(out_, &tmp) != 0)
        return fail("left as it was: cannot read the converted text back");
    struct stat now{};
    if (::fstat(target_, &now) != 0)
        return fail("left as it was: cannot write");
    const off_t size = tmp.st_size, old_size = now.st_size;
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) > limit.rlim_cur) {
        errno = EFBIG;
        return fail("left as it was: the new contents exceed the file size limit");
    }
    signals_held hold;
    off_t head = size; // what is left to copy from the start
    if (size > 0 && ::fallocate(target_, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS)
            return fail("left as it was: cannot reserve room for the new contents");
        // No reservation on this file system: the part beyond the old end
        // is written first, and cut off again when it does not fit.
        if (size > old_size &&
            (::lseek(target_, old_size, SEEK_SET) != old_size || !copy_range(out_, old_size, size - old_size, target_))) {
            const int err = errno;
            if (::ftruncate(target_, old_size) == 0) {
                errno = err;
                return fail("left as it was: cannot reserve room for the new contents");
            }
            errno = err;
            return fail("write error (the file now has extra bytes at its end)");
        }
        head = size > old_size ? old_size : size;
    }
    if (::lseek(target_, 0, SEEK_SET) != 0 || !copy_range(out_, 0, head, target_) || ::ftruncate(target_, size) != 0)
        return fail("write error (the file is now incomplete)");
    apply_place_attributes(target_);
    if (::fsync(target_) != 0 && errno != EINVAL)
        return fail("write error (the file may be incomplete)");
    discard();
    return true;
}

// What open_at's caller asked the new contents to have, set through the
// descriptor after the last write (a rename keeps them).
void output_file::apply_place_attributes(int fd)
{
    if (place_.set_mode)
        ::fchmod(fd, place_.mode & 07777);
    if (place_.set_times)
        ::futimens(fd, place_.times);
}

void output_file::keep_target(const char *why)
{
    const bool kept = out_ >= 0 && how_ != kind::direct;
    if (kept && why != nullptr)
        std::fprintf(stderr, "%s: %s: %s: %s\n", program_, shown_.c_str(),
                     how_ == kind::create ? "not created" : "left as it was", why);
    discard();
}

void output_file::discard()
{
    if (!temp_.empty()) {
        ::unlinkat(dir_, temp_.c_str(), 0);
        unwatch_temp();
        temp_.clear();
    }
    for (int *fd : {&out_, &target_, &dir_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

} // namespace icvconv
