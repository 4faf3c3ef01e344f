// Runs icvconv as a shell user does: arguments, standard input from a file
// or from a pipe that delivers the input in random pieces, standard output
// and error captured.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;

struct outcome {
    int status = -1;
    std::string out, err;
};

inline std::string read_file(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const fs::path &p, const std::string &data)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

// ASCII text as UCS-2BE (and UTF-16BE) units.
inline std::string ucs2(const std::string &ascii)
{
    std::string s;
    for (char c : ascii) {
        s += '\0';
        s += c;
    }
    return s;
}

// In a forked child: runs the tool with `args`; never returns.
[[noreturn]] inline void exec_tool(const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>(ICVCONV_EXE)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(ICVCONV_EXE, argv.data());
    _exit(127);
}

// Mounts a tmpfs of `size` ("1m", "256k") at `at`; false where mounting is
// not permitted.  The caller unmounts it.
inline bool mount_small_tmpfs(const fs::path &at, const std::string &size)
{
    fs::create_directories(at);
    std::string options = "size=";
    options += size;
    options += ",mode=0755";
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// File systems a test mounts in its scratch tree, unmounted (latest first)
// by unmount_all before the tree is removed.
class scratch_mounts {
public:
    // A tmpfs of `size` at `at`; false when mounting is not permitted.
    bool small_tmpfs(const fs::path &at, const std::string &size)
    {
        if (!mount_small_tmpfs(at, size))
            return false;
        mounted_.push_back(at);
        return true;
    }
    // One the test mounted itself.
    void add(const fs::path &at) { mounted_.push_back(at); }
    void unmount_all()
    {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
        mounted_.clear();
    }

private:
    std::vector<fs::path> mounted_;
};

// How standard input reaches the tool.
enum class delivery { file, pieces };

// A tool that blocks ends as a failure after this long.
inline constexpr unsigned CHILD_TIME_LIMIT = 60; // seconds

// The child's surroundings: extra environment entries ("NAME=value") and,
// when not 0, the user (and group of the same number) it runs as.
struct child_setup {
    std::vector<std::string> env;
    uid_t as_user = 0;
};

// A pause after each piece cut at chosen offsets, so that the tool's reads
// end exactly there.
inline constexpr unsigned CUT_PAUSE_MS = 200;

// Runs the tool with `args` in `dir` (scratch files live there).  With
// delivery::pieces the input goes through a pipe in pieces of 1 to
// `max_piece` bytes, with pauses so that reads end inside them; with `cuts`
// too, it is first cut at those offsets, with a longer pause after each.
inline outcome run_tool(const fs::path &dir, const std::vector<std::string> &args, const std::string &input,
                        delivery how = delivery::file, unsigned seed = 1, std::size_t max_piece = 97,
                        const child_setup &setup = {}, const std::vector<std::size_t> &cuts = {})
{
    const fs::path in = dir / ".stdin", out = dir / ".stdout", err = dir / ".stderr";
    write_file(in, input);
    int feed[2] = {-1, -1};
    if (how == delivery::pieces && ::pipe(feed) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int i = how == delivery::file ? ::open(in.c_str(), O_RDONLY) : feed[0];
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(i, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (feed[1] >= 0)
            ::close(feed[1]);
        for (const std::string &kv : setup.env)
            ::putenv(const_cast<char *>(kv.c_str()));
        ::alarm(CHILD_TIME_LIMIT);
        if (setup.as_user != 0 && (::setgid(setup.as_user) != 0 || ::setuid(setup.as_user) != 0))
            _exit(126);
        exec_tool(args);
    }
    if (how == delivery::pieces) {
        // The tool may stop reading early (a conversion error).
        ::signal(SIGPIPE, SIG_IGN);
        ::close(feed[0]);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::size_t> size(1, max_piece);
        std::size_t first = 0;
        for (const std::size_t cut : cuts) {
            if (cut <= first || cut > input.size() || ::write(feed[1], input.data() + first, cut - first) <= 0)
                break;
            first = cut;
            ::usleep(CUT_PAUSE_MS * 1000);
        }
        for (std::size_t done = first; done < input.size();) {
            const std::size_t n = std::min(size(rng), input.size() - done);
            const ssize_t w = ::write(feed[1], input.data() + done, n);
            if (w <= 0)
                break;
            done += static_cast<std::size_t>(w);
            if (rng() % 4 == 0)
                ::usleep(50);
        }
        ::close(feed[1]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    fs::remove(in);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Bytes as hex pairs, for readable failures.
inline std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (const unsigned char b : s) {
        if (!h.empty())
            h += ' ';
        h += digits[b >> 4];
        h += digits[b & 0xF];
    }
    return h;
}

} // namespace tooltest
