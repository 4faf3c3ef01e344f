// The loader: encoding names to module files, module files to one shared,
// checked, loaded copy, and converters on top of it.

#include <icv/icv_host.h>

#include "elf_check.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#ifndef ICV_HOST_MODULE_DIR_REL
#define ICV_HOST_MODULE_DIR_REL "lib/iconv"
#endif
#ifndef ICV_HOST_MODULE_DIR_FROM_LIB
#define ICV_HOST_MODULE_DIR_FROM_LIB "iconv"
#endif
#ifndef ICV_HOST_MODULE_DIR_ABS
#define ICV_HOST_MODULE_DIR_ABS "/usr/local/lib/iconv"
#endif

namespace {

constexpr std::size_t MESSAGE_SIZE = 1024;
constexpr std::size_t NAME_MAX_LEN = 64;
constexpr std::string_view MODULE_SUFFIX = ".so";
constexpr char PAIR_SEPARATOR = '%';
constexpr const char *PATH_ENV = "ICV_MODULE_PATH";

thread_local char last_message[MESSAGE_SIZE];

// Records a failure for the calling thread; errno is set last so that
// nothing in between can change it.
[[gnu::format(printf, 2, 3)]] void fail(int err, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(last_message, sizeof last_message, format, args);
    va_end(args);
    errno = err;
}

// ---- Names ---------------------------------------------------------------

struct alias {
    const char *name;
    const char *canonical;
};

// Every spelling a user may type for an encoding (in upper case), and the
// spelling that module file names use: generated from the encodings of the
// pair list (icv_encoding in src/CMakeLists.txt).
constexpr alias ALIASES[] = {
#include "icv_encoding_aliases.inc"
};

bool is_name_char(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '.' || c == ':' ||
           c == '_' || c == '-';
}

// An encoding name is acceptable when it cannot walk out of a directory or
// name anything but one file: no separator, no "..", no leading dot.
bool acceptable_name(std::string_view name)
{
    if (name.empty() || name.size() > NAME_MAX_LEN || name.front() == '.')
        return false;
    if (name.find("..") != std::string_view::npos)
        return false;
    return std::all_of(name.begin(), name.end(), is_name_char);
}

std::string upper(std::string_view s)
{
    std::string r(s);
    for (char &c : r)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// The alias table's spelling, or the name in upper case when it has none.
std::string canonical(std::string_view name)
{
    const std::string u = upper(name);
    for (const alias &a : ALIASES)
        if (u == a.name)
            return a.canonical;
    return u;
}

bool check_name(const char *name, const char *role)
{
    if (name == nullptr) {
        fail(EINVAL, "no %s encoding name given", role);
        return false;
    }
    if (std::strlen(name) > NAME_MAX_LEN) {
        fail(EINVAL, "%s encoding name \"%.80s...\" is too long (at most %zu characters)", role, name,
             NAME_MAX_LEN);
        return false;
    }
    if (!acceptable_name(name)) {
        fail(EINVAL, "unacceptable %s encoding name \"%.80s\" (only letters, digits and \". : _ -\" are allowed)",
             role, name);
        return false;
    }
    return true;
}

// ---- Directories ---------------------------------------------------------

std::string dir_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string executable_dir()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return dir_of(std::string(buf, static_cast<std::size_t>(n)));
}

// The loader library's own directory; empty when it cannot be told (the
// file was removed while the process runs), and then nothing is searched
// relative to it.
std::string library_dir()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&icv_host_open), &info) == 0 || info.dli_fname == nullptr)
        return {};
    const std::string self = real_path(info.dli_fname);
    if (self.empty() || self.front() != '/')
        return {};
    return dir_of(self);
}

// Owned by root or by the user running the process, and writable by no
// one else: the rule for places that code is loaded from when no installer
// vouches for them.
bool trusted(const struct stat &st)
{
    const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
    return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string joined(const std::string &dir, const char *rel)
{
    if (rel[0] == '/')
        return rel;
    return dir + "/" + rel;
}

// A module directory; in one beside the executable every module must pass
// the ownership rule as well.
struct module_dir {
    std::string path;
    bool checked = false;
};

// The module directories in search order, each an existing directory,
// resolved, and listed once: ICV_MODULE_PATH (ignored in set-id
// programs), the directory configured at build time, the loader's own
// module directory, and last the build-tree or relocated-prefix directories
// beside the executable, only where they pass the ownership rule.
std::vector<module_dir> module_dirs()
{
    struct wish {
        std::string path;
        bool checked;
    };
    std::vector<wish> wanted;
    if (const char *env = ::secure_getenv(PATH_ENV)) {
        std::string_view rest(env);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string_view part = rest.substr(0, colon);
            if (!part.empty())
                wanted.push_back({std::string(part), false});
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    wanted.push_back({ICV_HOST_MODULE_DIR_ABS, false});
    if (const std::string lib = library_dir(); !lib.empty())
        wanted.push_back({joined(lib, ICV_HOST_MODULE_DIR_FROM_LIB), false});
    if (const std::string exe = executable_dir(); !exe.empty() && exe.front() == '/') {
        wanted.push_back({joined(exe + "/..", ICV_HOST_MODULE_DIR_REL), true});
        wanted.push_back({exe + "/../lib/iconv", true});
        wanted.push_back({exe + "/../../lib/iconv", true});
    }

    std::vector<module_dir> dirs;
    for (const wish &w : wanted) {
        struct stat st{};
        const std::string r = real_path(w.path);
        if (r.empty() || ::stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (w.checked && !trusted(st))
            continue;
        if (std::none_of(dirs.begin(), dirs.end(), [&](const module_dir &d) { return d.path == r; }))
            dirs.push_back({r, w.checked});
    }
    return dirs;
}

// A module file name split into its two encoding names.
struct file_pair {
    std::string file, from, to;
};

// The module files of a directory; false with the failure recorded when
// the directory cannot be read.
bool module_files(const std::string &dir, std::vector<file_pair> &files)
{
    files.clear();
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        const int err = errno;
        fail(err, "cannot read the module directory %s: %s", dir.c_str(), std::strerror(err));
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                const int err = errno;
                ::closedir(d);
                fail(err, "cannot read the module directory %s: %s", dir.c_str(), std::strerror(err));
                return false;
            }
            break;
        }
        const std::string_view name(e->d_name);
        if (name.size() <= MODULE_SUFFIX.size() || !name.ends_with(MODULE_SUFFIX))
            continue;
        const std::string_view stem = name.substr(0, name.size() - MODULE_SUFFIX.size());
        const auto sep = stem.find(PAIR_SEPARATOR);
        if (sep == std::string_view::npos || stem.find(PAIR_SEPARATOR, sep + 1) != std::string_view::npos)
            continue;
        const std::string_view from = stem.substr(0, sep), to = stem.substr(sep + 1);
        if (acceptable_name(from) && acceptable_name(to))
            files.push_back({std::string(name), std::string(from), std::string(to)});
    }
    ::closedir(d);
    std::sort(files.begin(), files.end(), [](const file_pair &a, const file_pair &b) { return a.file < b.file; });
    return true;
}

// A candidate module file is a regular file (a FIFO or device named like a
// module is never opened for loading, so it cannot block), and in a
// checked directory it passes the ownership rule too.
bool usable_module(const std::string &path, bool checked)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!checked || trusted(st));
    ::close(fd);
    return ok;
}

// The file is inside the directory: it resolves to an entry of the
// directory itself, not to a file elsewhere through a link.
bool inside(const std::string &dir, const std::string &file)
{
    const std::string r = real_path(dir + "/" + file);
    return !r.empty() && dir_of(r) == dir;
}

// ---- Modules -------------------------------------------------------------

using open_fn = void *(*)();
using open_attr_fn = void *(*)(int, void *);
using iconv_fn = std::size_t (*)(void *, const char **, std::size_t *, char **, std::size_t *);
using close_fn = void (*)(void *);
using ctl_fn = int (*)(void *, int, void *);
using iconvstr_fn = std::size_t (*)(const char *, std::size_t *, char *, std::size_t *, int);

struct module {
    std::string path;
    // The file that was loaded, to tell whether the path still leads to it.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    void *handle = nullptr;
    std::size_t refs = 0;
    bool stale = false; // its file was replaced or removed: no new converters
    open_fn open = nullptr;
    open_attr_fn open_attr = nullptr;
    iconv_fn iconv = nullptr;
    close_fn close = nullptr;
    ctl_fn ctl = nullptr;
    iconvstr_fn iconvstr = nullptr;
};

// Loaded modules stay loaded while the process runs, so that opening a
// converter again costs no search and no load; a module whose file was
// replaced is unloaded when its last converter closes.
// The loaded modules and the remembered resolutions live as long as the
// process: they are never destroyed, since converters may still be closed
// by destructors that run at exit, after this file's own.
std::mutex registry_lock;
std::vector<module *> &registry()
{
    static auto *loaded = new std::vector<module *>;
    return *loaded;
}

// Where a pair of names resolved, under the ICV_MODULE_PATH in force then.
// The names are kept as the caller spelled them (each spelling that was
// accepted once has its own entry), so that a remembered open needs no
// name checks and no alias lookup.  Only successes are kept: a pair that
// was not found is searched for again on the next open, so a module
// installed meanwhile is found.
struct resolution_key {
    std::string from, to, env;
    bool env_set = false;
};
struct key_view {
    std::string_view from, to, env;
    bool env_set = false;
};
struct key_less {
    using is_transparent = void;
    static key_view view(const resolution_key &k) { return {k.from, k.to, k.env, k.env_set}; }
    static key_view view(const key_view &k) { return k; }
    template <typename A, typename B> bool operator()(const A &a, const B &b) const
    {
        const key_view x = view(a), y = view(b);
        return std::tie(x.from, x.to, x.env_set, x.env) < std::tie(y.from, y.to, y.env_set, y.env);
    }
};
struct resolution {
    module *mod = nullptr;
    int64_t confirmed_ns = 0; // when the path was last seen to lead to the loaded file
};
std::map<resolution_key, resolution, key_less> &resolved()
{
    static auto *remembered = new std::map<resolution_key, resolution, key_less>;
    return *remembered;
}

// A remembered resolution is confirmed with a stat of the module's path at
// most once a second: a system call would cost more than the whole of an
// open otherwise.  Between confirmations the copy already loaded, which
// passed the checks of its first load, is used; a file replaced meanwhile
// is loaded, with its checks, by the opens after that second.
constexpr int64_t RECONFIRM_NS = 1'000'000'000;

int64_t coarse_now_ns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

template <typename T> T symbol(void *handle, const char *name) { return reinterpret_cast<T>(::dlsym(handle, name)); }

bool known_version(int32_t v) { return v == ICV_HOST_MODULE_VERSION; }

bool same_file(const module &m, const struct stat &st)
{
    return m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
           m.mtime.tv_sec == st.st_mtim.tv_sec && m.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Closes a descriptor that this loader opened, but only while it still
// leads to the file opened: a host that closed it (closefrom) may own that
// number by now.
void close_own(int fd, const struct stat &opened)
{
    struct stat now{};
    if (::fstat(fd, &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
        ::close(fd);
}

// This process's ELF class, byte order and machine, from the loader
// library's own header.
const icv_elf::native &native_elf()
{
    static const icv_elf::native n = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void *>(&icv_host_open), &info) == 0)
            return icv_elf::native{};
        return icv_elf::native_of(info.dli_fbase);
    }();
    return n;
}

// True when an object of this name is loaded.
bool loaded_under(const std::string &name)
{
    struct probe {
        const std::string *name;
        bool found;
    } p{&name, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *ctx) {
            auto *q = static_cast<probe *>(ctx);
            if (info->dlpi_name != nullptr && *q->name == info->dlpi_name)
                q->found = true;
            return q->found ? 1 : 0;
        },
        &p);
    return p.found;
}

// A name for loading the file behind `fd` that no object loaded before has
// had.  The dynamic loader hands back an object already loaded under the
// same name, and a descriptor number is used again once it is closed (by
// this loader or by a host that closes its descriptors), so the name
// "/proc/self/fd/N" alone would reach an old module.  Each load spells the
// directory differently, a serial number written as empty ("/") and
// current-directory ("/.") components: "/proc/self/fd/./7",
// "/proc/self/fd//./7", ...; the kernel resolves them all to descriptor N.
// Called with registry_lock held.
std::string unique_load_name(int fd)
{
    static std::uint64_t serial = 0;
    for (;;) {
        std::string name = "/proc/self/fd";
        for (std::uint64_t s = ++serial; s != 0; s >>= 1)
            name += (s & 1) != 0 ? "/." : "/";
        name += '/';
        name += std::to_string(fd);
        if (!loaded_under(name))
            return name;
    }
}

module *registered_handle(void *handle)
{
    for (module *m : registry())
        if (m->handle == handle)
            return m;
    return nullptr;
}

// Opens the module file itself, checks it, and loads exactly that file
// through its descriptor under a name of its own: what was checked is what
// runs.  A file already loaded (the same device, inode and contents) is
// shared instead.  The descriptor is closed once the file is mapped, so
// the loader holds none that a host could close under it.
// Called with registry_lock held.
module *load_checked(const std::string &path, bool checked)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        fail(err, "%s: cannot open the module: %s", path.c_str(), std::strerror(err));
        return nullptr;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (checked && !trusted(st))) {
        ::close(fd);
        fail(ENOEXEC, "%s: not a regular file owned by root or by this user and writable by no one else",
             path.c_str());
        return nullptr;
    }
    for (module *m : registry())
        if (same_file(*m, st)) {
            // A replaced file that the path leads to again is current again.
            m->stale = false;
            close_own(fd, st);
            return m;
        }
    // A cut or damaged file would make the dynamic loader fault (SIGBUS on
    // a segment past the end of the file): refused here, and the search
    // does not go on to another directory.
    if (const std::string why = icv_elf::check(fd, st.st_size, native_elf()); !why.empty()) {
        close_own(fd, st);
        fail(ENOEXEC, "%s: cannot load the module: %s", path.c_str(), why.c_str());
        return nullptr;
    }
    const std::string name = unique_load_name(fd);
    void *handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        close_own(fd, st);
        const char *why = ::dlerror();
        fail(ENOEXEC, "%s: cannot load the module: %s", path.c_str(), why ? why : "unknown error");
        return nullptr;
    }
    // Closes what a refused module leaves open.
    auto refuse = [&] {
        ::dlclose(handle);
        close_own(fd, st);
    };
    // The handle is an object made from this file by this call: it bears
    // the new name.  Otherwise the dynamic loader found an object it had
    // loaded before from the same device and inode: one this loader loaded
    // before the file was changed in place, which is refused, or one the
    // host loaded from that very file itself, which is shared as the
    // dynamic loader shares it.
    link_map *lm = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr || lm->l_name == nullptr) {
        refuse();
        fail(ENOEXEC, "%s: cannot tell which object the dynamic loader loaded", path.c_str());
        return nullptr;
    }
    if (name != lm->l_name) {
        struct stat there{};
        if (registered_handle(handle) != nullptr) {
            refuse();
            fail(ENOEXEC,
                 "%s: the module file was changed in place while an earlier copy of it is loaded "
                 "(replace a module by renaming a new file over it)",
                 path.c_str());
            return nullptr;
        }
        if (::stat(lm->l_name, &there) != 0 || there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
            const std::string other = lm->l_name;
            refuse();
            fail(ENOEXEC, "%s: the dynamic loader returned another object (%s)", path.c_str(), other.c_str());
            return nullptr;
        }
    }
    struct stat after{};
    if (::fstat(fd, &after) != 0 || after.st_dev != st.st_dev || after.st_ino != st.st_ino) {
        // The host closed the descriptor and opened another file under its
        // number while the module was being loaded: what was loaded is not
        // known to be what was checked.
        ::dlclose(handle);
        fail(ENOEXEC, "%s: the module's descriptor was closed while it was loaded", path.c_str());
        return nullptr;
    }
    ::close(fd);
    const auto *version = symbol<const int32_t *>(handle, "_lib_version");
    if (version == nullptr) {
        ::dlclose(handle);
        fail(ENOEXEC, "%s: not a conversion module (no _lib_version)", path.c_str());
        return nullptr;
    }
    if (!known_version(*version)) {
        const int32_t v = *version;
        ::dlclose(handle);
        fail(ENOTSUP, "%s: module interface version %d is not supported (this host knows version %d)",
             path.c_str(), static_cast<int>(v), ICV_HOST_MODULE_VERSION);
        return nullptr;
    }
    auto *m = new (std::nothrow) module;
    if (m == nullptr) {
        ::dlclose(handle);
        fail(ENOMEM, "%s: out of memory", path.c_str());
        return nullptr;
    }
    m->path = path;
    m->dev = st.st_dev;
    m->ino = st.st_ino;
    m->size = st.st_size;
    m->mtime = st.st_mtim;
    m->handle = handle;
    m->open = symbol<open_fn>(handle, "_icv_open");
    m->iconv = symbol<iconv_fn>(handle, "_icv_iconv");
    m->close = symbol<close_fn>(handle, "_icv_close");
    m->open_attr = symbol<open_attr_fn>(handle, "_icv_open_attr");
    m->ctl = symbol<ctl_fn>(handle, "_icv_iconvctl");
    m->iconvstr = symbol<iconvstr_fn>(handle, "_icv_iconvstr");
    const char *missing = !m->open ? "_icv_open" : !m->iconv ? "_icv_iconv" : !m->close ? "_icv_close" : nullptr;
    if (missing != nullptr) {
        ::dlclose(handle);
        delete m;
        fail(ENOEXEC, "%s: the module lacks the required entry %s", path.c_str(), missing);
        return nullptr;
    }
    registry().push_back(m);
    return m;
}

// Unloads a module that no converter uses and no new one may use.  Called
// with registry_lock held.
void unload_if_unused(module *m)
{
    if (!m->stale || m->refs != 0)
        return;
    registry().erase(std::find(registry().begin(), registry().end(), m));
    ::dlclose(m->handle);
    delete m;
}

// Forgets a module whose file the path no longer leads to.  Called with
// registry_lock held.
void retire(module *m)
{
    for (auto it = resolved().begin(); it != resolved().end();)
        it = it->second.mod == m ? resolved().erase(it) : std::next(it);
    m->stale = true;
    unload_if_unused(m);
}

// Finds the module file for a pair; empty with the failure recorded.
std::string find_module(const std::string &want_from, const std::string &want_to, const char *fromcode,
                        const char *tocode, bool &checked)
{
    const std::vector<module_dir> dirs = module_dirs();
    std::vector<file_pair> files;
    for (const module_dir &dir : dirs) {
        if (!module_files(dir.path, files))
            return {};
        for (const file_pair &f : files) {
            if (canonical(f.from) != want_from || canonical(f.to) != want_to)
                continue;
            if (!inside(dir.path, f.file))
                continue;
            const std::string path = dir.path + "/" + f.file;
            if (!usable_module(path, dir.checked))
                continue;
            checked = dir.checked;
            return path;
        }
    }
    std::string searched;
    for (const module_dir &dir : dirs)
        searched += (searched.empty() ? "" : ", ") + dir.path;
    fail(ENOENT, "no conversion from %.80s to %.80s (no module %s%c%s%s in: %s)", fromcode, tocode,
         want_from.c_str(), PAIR_SEPARATOR, want_to.c_str(), MODULE_SUFFIX.data(),
         searched.empty() ? "no module directory exists" : searched.c_str());
    return {};
}

// The module a pair resolved to before, with a reference taken, when the
// path still leads to the file that was loaded (confirmed by a stat at
// most once a second); null otherwise.
module *remembered(const key_view &key)
{
    module *m = nullptr;
    const int64_t now = coarse_now_ns();
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        const auto it = resolved().find(key);
        if (it == resolved().end())
            return nullptr;
        m = it->second.mod;
        ++m->refs;
        if (now - it->second.confirmed_ns < RECONFIRM_NS)
            return m;
    }
    struct stat st{};
    const bool same = ::stat(m->path.c_str(), &st) == 0 && same_file(*m, st);
    std::lock_guard<std::mutex> guard(registry_lock);
    if (same) {
        if (const auto it = resolved().find(key); it != resolved().end() && it->second.mod == m)
            it->second.confirmed_ns = now;
        return m;
    }
    --m->refs;
    if (!m->stale)
        retire(m);
    else
        unload_if_unused(m);
    return nullptr;
}

// Records where a pair resolved: one module per key.  Two first opens of
// a pair that race with a module update each load a copy; the later one is
// kept, and the copy it displaces is unloaded with its last converter
// unless another spelling still resolves to it.  Called with registry_lock
// held.
void remember(resolution_key key, module *m)
{
    const auto [it, added] = resolved().try_emplace(std::move(key), resolution{m, coarse_now_ns()});
    if (added)
        return;
    module *old = it->second.mod;
    it->second = {m, coarse_now_ns()};
    if (old == m)
        return;
    const bool wanted = std::any_of(resolved().begin(), resolved().end(),
                                    [&](const auto &entry) { return entry.second.mod == old; });
    if (!wanted) {
        old->stale = true;
        unload_if_unused(old);
    }
}

// Takes a reference to the shared module of a pair.
module *acquire(const char *tocode, const char *fromcode)
{
    try {
        const char *env = ::secure_getenv(PATH_ENV);
        if (tocode != nullptr && fromcode != nullptr) {
            const key_view key{fromcode, tocode, env ? env : "", env != nullptr};
            if (module *m = remembered(key))
                return m;
        }
        if (!check_name(tocode, "target") || !check_name(fromcode, "source"))
            return nullptr;
        bool checked = false;
        std::string path = find_module(canonical(fromcode), canonical(tocode), fromcode, tocode, checked);
        if (path.empty())
            return nullptr;
        path = real_path(path);
        std::lock_guard<std::mutex> guard(registry_lock);
        module *m = load_checked(path, checked);
        if (m == nullptr)
            return nullptr;
        ++m->refs;
        remember(resolution_key{fromcode, tocode, env ? env : "", env != nullptr}, m);
        return m;
    } catch (const std::bad_alloc &) {
        fail(ENOMEM, "out of memory while looking for a module");
        return nullptr;
    }
}

void release(module *m)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    --m->refs;
    unload_if_unused(m);
}

const char *module_failure(int err)
{
    switch (err) {
    case E2BIG: return "output buffer full";
    case EILSEQ: return "illegal input sequence";
    case EINVAL: return "incomplete character at end of input";
    case EBADF: return "bad conversion descriptor";
    default: return std::strerror(err);
    }
}

} // namespace

struct icv_converter {
    module *mod;
    void *cd;
};

extern "C" {

ICV_HOST_API icv_converter *icv_host_open(const char *tocode, const char *fromcode, int flags)
{
    module *m = acquire(tocode, fromcode);
    if (m == nullptr)
        return nullptr;
    void *cd = ICV_FAILED;
    if (flags == 0 || m->open_attr != nullptr) {
        cd = m->open_attr ? m->open_attr(flags, nullptr) : m->open();
    } else if (m->ctl != nullptr) {
        // No open with flags: open plain, then set the flag word.
        cd = m->open();
        if (cd != ICV_FAILED && m->ctl(cd, CTL_SET_FLAGS, &flags) != 0) {
            const int err = errno;
            const std::string path = m->path;
            m->close(cd);
            release(m);
            fail(err, "%s: cannot set the flags 0x%x", path.c_str(), static_cast<unsigned>(flags));
            return nullptr;
        }
    } else {
        const std::string path = m->path;
        release(m);
        fail(ENOTSUP, "%s: the module takes no flags (no _icv_open_attr or _icv_iconvctl)", path.c_str());
        return nullptr;
    }
    if (cd == ICV_FAILED || cd == nullptr) {
        const int err = cd == nullptr ? ENOMEM : errno;
        const std::string path = m->path;
        release(m);
        fail(err, "%s: the module's open failed: %s", path.c_str(), std::strerror(err));
        return nullptr;
    }
    auto *cv = new (std::nothrow) icv_converter{m, cd};
    if (cv == nullptr) {
        m->close(cd);
        release(m);
        fail(ENOMEM, "out of memory");
        return nullptr;
    }
    return cv;
}

ICV_HOST_API int icv_host_close(icv_converter *cv)
{
    if (cv == nullptr)
        return 0;
    cv->mod->close(cv->cd);
    release(cv->mod);
    delete cv;
    return 0;
}

ICV_HOST_API std::size_t icv_host_convert(icv_converter *cv, const char **in, std::size_t *inleft, char **out,
                                          std::size_t *outleft)
{
    if (cv == nullptr || in == nullptr || *in == nullptr || inleft == nullptr || out == nullptr ||
        *out == nullptr || outleft == nullptr) {
        fail(EINVAL, "convert: null argument (use icv_host_reset to reset or flush)");
        return static_cast<std::size_t>(-1);
    }
    const std::size_t r = cv->mod->iconv(cv->cd, in, inleft, out, outleft);
    if (r == static_cast<std::size_t>(-1)) {
        const int err = errno;
        fail(err, "%s: %s", cv->mod->path.c_str(), module_failure(err));
    }
    return r;
}

ICV_HOST_API std::size_t icv_host_reset(icv_converter *cv, char **out, std::size_t *outleft)
{
    if (cv == nullptr || (out != nullptr && *out != nullptr && outleft == nullptr)) {
        fail(EINVAL, "reset: null argument");
        return static_cast<std::size_t>(-1);
    }
    std::size_t zero = 0;
    const std::size_t r = cv->mod->iconv(cv->cd, nullptr, &zero, out, outleft ? outleft : &zero);
    if (r == static_cast<std::size_t>(-1)) {
        const int err = errno;
        fail(err, "%s: flush: %s", cv->mod->path.c_str(), module_failure(err));
    }
    return r;
}

ICV_HOST_API int icv_host_ctl(icv_converter *cv, int request, int *arg)
{
    if (cv == nullptr || arg == nullptr) {
        fail(EINVAL, "control request: null argument");
        return -1;
    }
    if (cv->mod->ctl == nullptr) {
        fail(ENOTSUP, "%s: the module has no control requests", cv->mod->path.c_str());
        return -1;
    }
    if (cv->mod->ctl(cv->cd, request, arg) != 0) {
        const int err = errno;
        fail(err, "%s: control request %d refused: %s", cv->mod->path.c_str(), request, std::strerror(err));
        return -1;
    }
    return 0;
}

ICV_HOST_API std::size_t icv_host_convert_string(const char *tocode, const char *fromcode, const char *in,
                                                 std::size_t *inlen, char *out, std::size_t *outlen, int flags)
{
    if (inlen == nullptr || outlen == nullptr || out == nullptr || (in == nullptr && *inlen != 0)) {
        fail(EINVAL, "convert string: null argument");
        return static_cast<std::size_t>(-1);
    }
    module *m = acquire(tocode, fromcode);
    if (m == nullptr)
        return static_cast<std::size_t>(-1);
    std::size_t r = static_cast<std::size_t>(-1);
    int err = 0;
    if (m->iconvstr == nullptr) {
        err = ENOTSUP;
        fail(err, "%s: the module has no whole-string conversion", m->path.c_str());
    } else {
        r = m->iconvstr(in, inlen, out, outlen, flags);
        if (r == static_cast<std::size_t>(-1)) {
            err = errno;
            fail(err, "%s: %s", m->path.c_str(), module_failure(err));
        }
    }
    release(m);
    if (err != 0)
        errno = err;
    return r;
}

ICV_HOST_API const char *icv_host_module_path(const icv_converter *cv)
{
    return cv ? cv->mod->path.c_str() : nullptr;
}

ICV_HOST_API const char *icv_host_last_error(void) { return last_message; }

ICV_HOST_API int icv_host_list(int (*fn)(const icv_pair *pair, void *ctx), void *ctx)
{
    if (fn == nullptr) {
        fail(EINVAL, "list: no callback");
        return -1;
    }
    try {
        std::set<std::pair<std::string, std::string>> seen;
        std::vector<file_pair> files;
        for (const module_dir &dir : module_dirs()) {
            if (!module_files(dir.path, files))
                return -1;
            for (const file_pair &f : files) {
                if (!inside(dir.path, f.file))
                    continue;
                const std::string path = dir.path + "/" + f.file;
                if (!usable_module(path, dir.checked))
                    continue;
                const bool shadowed = !seen.emplace(canonical(f.from), canonical(f.to)).second;
                const icv_pair p{f.from.c_str(), f.to.c_str(), path.c_str(), shadowed ? 1 : 0};
                if (const int r = fn(&p, ctx))
                    return r;
            }
        }
    } catch (const std::bad_alloc &) {
        fail(ENOMEM, "out of memory while listing modules");
        return -1;
    }
    return 0;
}

ICV_HOST_API const char *icv_host_module_dir(std::size_t index)
{
    thread_local std::string answer;
    try {
        const std::vector<module_dir> dirs = module_dirs();
        if (index >= dirs.size())
            return nullptr;
        answer = dirs[index].path;
        return answer.c_str();
    } catch (const std::bad_alloc &) {
        fail(ENOMEM, "out of memory");
        return nullptr;
    }
}

ICV_HOST_API int icv_host_canonical_name(const char *name, char *buf, std::size_t size)
{
    if (buf == nullptr || !check_name(name, "encoding"))
        return -1;
    const std::string c = canonical(name);
    if (c.size() + 1 > size) {
        fail(ERANGE, "canonical name buffer too small");
        return -1;
    }
    std::memcpy(buf, c.c_str(), c.size() + 1);
    return 0;
}

ICV_HOST_API std::size_t icv_host_loaded_modules(void)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    return registry().size();
}

} // extern "C"
