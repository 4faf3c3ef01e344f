// icvconv -o on a hostile or unlucky file system, run as a shell user runs
// it: a run that does not succeed leaves the target as it was; names and
// directories swapped while the tool runs do not redirect the write; a
// full file system or a signal in the middle of an in-place rewrite leave
// either the old or the new contents; a replaced file keeps its ACL and
// extended attributes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tool_run.h"

namespace fs = std::filesystem;
using tooltest::outcome;
using tooltest::read_file;
using tooltest::write_file;

namespace {

using tooltest::ucs2;

// Text of `n` bytes, lines of printable ASCII.
std::string ascii_text(std::size_t n)
{
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        s += (i % 61 == 60) ? '\n' : static_cast<char>('a' + i % 26);
    return s;
}

const std::string PRECIOUS = "precious\n" + ascii_text(100'000);

// Compares long contents without printing them.
::testing::AssertionResult holds(const fs::path &p, const std::string &want)
{
    const std::string got = read_file(p);
    if (got == want)
        return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return ::testing::AssertionFailure() << p << " holds " << got.size() << " bytes, not the " << want.size()
                                         << " expected; they differ from byte " << (diff.first - got.begin());
}

struct stat stat_of(const fs::path &p)
{
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// The tool as a process of its own: standard input from a descriptor the
// test chose or from a pipe the test writes, output and messages into
// files outside the scratch directory.  It starts only when released, so
// the test knows its process id first.
class tool_process {
public:
    tool_process(const fs::path &io, const std::vector<std::string> &args, int input = -1) : io_(io)
    {
        int in_pipe[2] = {-1, -1}, go[2] = {-1, -1};
        if (input < 0 && ::pipe(in_pipe) != 0)
            return;
        if (::pipe(go) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int out = ::open((io / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((io / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(input < 0 ? in_pipe[0] : input, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::close(go[1]);
            if (in_pipe[1] >= 0)
                ::close(in_pipe[1]);
            char c;
            if (::read(go[0], &c, 1) != 1)
                _exit(126);
            ::alarm(tooltest::CHILD_TIME_LIMIT);
            tooltest::exec_tool(args);
        }
        ::close(go[0]);
        go_ = go[1];
        if (in_pipe[0] >= 0) {
            ::close(in_pipe[0]);
            feed_ = in_pipe[1];
        }
    }
    ~tool_process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }
    tool_process(const tool_process &) = delete;
    tool_process &operator=(const tool_process &) = delete;

    pid_t pid() const { return pid_; }
    void release()
    {
        if (go_ >= 0 && ::write(go_, "g", 1) == 1)
            ::close(go_);
        go_ = -1;
    }
    bool feed(const std::string &s)
    {
        for (std::size_t done = 0; done < s.size();) {
            const ssize_t w = ::write(feed_, s.data() + done, s.size() - done);
            if (w <= 0)
                return false;
            done += static_cast<std::size_t>(w);
        }
        return true;
    }
    void end_input()
    {
        if (feed_ >= 0)
            ::close(feed_);
        feed_ = -1;
    }
    // Targets of the tool's open descriptors, and their file offsets.
    std::vector<std::pair<std::string, long long>> open_files() const
    {
        std::vector<std::pair<std::string, long long>> files;
        std::error_code ec;
        const std::string proc = "/proc/" + std::to_string(pid_);
        for (const auto &e : fs::directory_iterator(proc + "/fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
            std::string key;
            long long pos = -1;
            info >> key >> pos;
            files.emplace_back(target, key == "pos:" ? pos : -1);
        }
        return files;
    }
    // Waits until the tool holds its temporary file in `dir`, the sign
    // that it has checked its output.
    bool holds_temp_in(const fs::path &dir) const
    {
        for (int i = 0; i < 1000; ++i) {
            for (const auto &[f, pos] : open_files())
                if (f.rfind(dir.string() + "/", 0) == 0 &&
                    (f.find(" (deleted)") != std::string::npos || f.find("/.icvconv-") != std::string::npos))
                    return true;
            ::usleep(5'000);
        }
        return false;
    }
    outcome finish()
    {
        release();
        end_input();
        outcome r;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_)
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        r.out = read_file(io_ / "stdout");
        r.err = read_file(io_ / "stderr");
        return r;
    }

private:
    fs::path io_;
    pid_t pid_ = -1;
    int feed_ = -1, go_ = -1;
};

// A scratch directory per test, and one beside it for the tool's
// standard output and error.
class IcvconvOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / ("icvconv_out_" + std::to_string(getpid()) + "_" + info->name());
        io = dir.string() + ".io";
        for (const fs::path &d : {dir, io}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        unsetenv("ICV_MODULE_PATH");
        // The tool may stop reading early.
        ::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        mounts.unmount_all();
        fs::remove_all(dir);
        fs::remove_all(io);
    }

    outcome run(const std::vector<std::string> &args, const std::string &input = "", int stdin_fd = -1)
    {
        tool_process t(io, args, stdin_fd);
        t.release();
        if (stdin_fd < 0)
            t.feed(input);
        return t.finish();
    }

    // Entries of `d` other than the given ones (leftover temporaries).
    static std::vector<std::string> others(const fs::path &d, const std::vector<std::string> &known)
    {
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(d)) {
            const std::string n = e.path().filename().string();
            if (std::find(known.begin(), known.end(), n) == known.end())
                left.push_back(n);
        }
        return left;
    }

    fs::path dir, io;
    tooltest::scratch_mounts mounts;
};

// How the target is reached: replaced through a temporary (one link) or
// rewritten in place (a second link elsewhere keeps the inode in use).
enum class mode { replace, in_place };
const char *name_of(mode m) { return m == mode::replace ? "replace" : "in place"; }

// Makes `target` with `data`; in place, `target`.link is a second name.
void make_target(const fs::path &target, const std::string &data, mode m)
{
    write_file(target, data);
    if (m == mode::in_place)
        fs::create_hard_link(target, target.string() + ".link");
}

// ---- A run that does not succeed leaves the target as it was ----------------

TEST_F(IcvconvOutput, FailedInputLeavesTheTargetAsItWas)
{
    const fs::path ok = dir / "ok.txt", sub = dir / "sub";
    write_file(ok, "fine");
    fs::create_directory(sub);
    // Standard input that cannot be read: opened for writing only.
    const fs::path wo = io / "write-only";
    write_file(wo, "");
    struct row {
        const char *why;
        std::vector<std::string> inputs;
        int stdin_fd; // -1: a pipe with "abc"
    };
    for (const mode m : {mode::replace, mode::in_place}) {
        // A pipe that gives 60000 bytes and then fails (EAGAIN): a read
        // error in the middle of the input.
        int stall[2];
        ASSERT_EQ(::pipe(stall), 0);
        ASSERT_EQ(::fcntl(stall[0], F_SETFL, O_NONBLOCK), 0);
        const int write_only = ::open(wo.c_str(), O_WRONLY);
        ASSERT_GE(write_only, 0);
        const fs::path target = dir / "keep.txt";
        const std::vector<row> rows = {
            {"a missing input", {"missing.big5"}, -1},
            {"a missing input after a good one", {ok.string(), "missing.big5", ok.string()}, -1},
            {"a directory as input", {sub.string()}, -1},
            {"standard input opened for writing only", {"-"}, write_only},
            {"a read error in the middle of the input", {"-"}, stall[0]},
            {"a read error while converting the target into itself", {target.string(), "-"}, stall[0]},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(name_of(m)) + ", " + r.why);
            int waiting = 0;
            if (r.stdin_fd == stall[0] && ::ioctl(stall[0], FIONREAD, &waiting) == 0 && waiting == 0) {
                ASSERT_EQ(::write(stall[1], PRECIOUS.data(), 60000), 60000);
            }
            fs::remove(target);
            fs::remove(target.string() + ".link");
            make_target(target, PRECIOUS, m);
            const ino_t ino = stat_of(target).st_ino;
            std::vector<std::string> args = {"-t", "UCS-2BE", "-o", target.string()};
            args.insert(args.end(), r.inputs.begin(), r.inputs.end());
            const outcome got = run(args, "abc", r.stdin_fd);
            EXPECT_EQ(got.status, 1) << got.err;
            EXPECT_TRUE(holds(target, PRECIOUS));
            EXPECT_EQ(stat_of(target).st_ino, ino);
            EXPECT_NE(got.err.find("keep.txt: left as it was"), std::string::npos) << got.err;
            std::vector<std::string> known = {"ok.txt", "sub", "keep.txt"};
            if (m == mode::in_place)
                known.push_back("keep.txt.link");
            EXPECT_EQ(others(dir, known), std::vector<std::string>{});
        }
        ::close(stall[0]);
        ::close(stall[1]);
        ::close(write_only);
    }

    // No file is made when there was none.
    const fs::path fresh = dir / "fresh.txt";
    const outcome none = run({"-o", fresh.string(), "missing.big5"});
    EXPECT_EQ(none.status, 1);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_NE(none.err.find("fresh.txt: not created"), std::string::npos) << none.err;

    // Input dropped under -c is what was asked: the target is replaced,
    // and the exit status still says something was dropped.
    const fs::path dropped = dir / "dropped.txt";
    write_file(dropped, PRECIOUS);
    const outcome c = run({"-c", "-t", "UCS-2BE", "-o", dropped.string()}, "a\x80z");
    EXPECT_EQ(c.status, 1) << c.err;
    EXPECT_TRUE(holds(dropped, ucs2("az")));
}

// An empty -o is a usage error found before any input is read.
TEST_F(IcvconvOutput, EmptyOutputNameIsAUsageErrorBeforeReading)
{
    int feed[2];
    ASSERT_EQ(::pipe(feed), 0);
    ASSERT_EQ(::write(feed[1], "abc", 3), 3);
    ::close(feed[1]);
    const outcome r = run({"-o", "", "-"}, "", feed[0]);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("empty"), std::string::npos) << r.err;
    int left = 0;
    ASSERT_EQ(::ioctl(feed[0], FIONREAD, &left), 0);
    EXPECT_EQ(left, 3) << "the input was read";
    ::close(feed[0]);
    EXPECT_EQ(others(dir, {}), std::vector<std::string>{});
}

// ---- The file checked is the file written -------------------------------------

// The directory's owner changes names while the tool runs (paused on its
// input): the output still goes to the file and directory that were
// checked, never through the swapped name.
TEST_F(IcvconvOutput, SwappedNamesWhileRunningDoNotRedirectTheOutput)
{
    const std::string input = ascii_text(5000), expected = ucs2(input);
    struct row {
        const char *why;
        mode m;
        const char *target;                     // relative to the scratch directory
        std::function<void(const fs::path &)> swap;
        const char *checked;                    // where the checked file is afterwards
    };
    const std::vector<row> rows = {
        {"the name swapped for a symlink to another file", mode::in_place, "t",
         [](const fs::path &d) {
             fs::remove(d / "t");
             fs::create_symlink(d / "victim/file", d / "t");
         },
         "t.link"},
        {"the name swapped for a symlink to another file", mode::replace, "t",
         [](const fs::path &d) {
             fs::rename(d / "t", d / "t.moved");
             fs::create_symlink(d / "victim/file", d / "t");
         },
         "t"},
        {"the parent directory swapped for a symlink", mode::replace, "sub/file",
         [](const fs::path &d) {
             fs::rename(d / "sub", d / "sub.moved");
             fs::create_directory_symlink(d / "victim", d / "sub");
         },
         "sub.moved/file"},
        {"the parent directory swapped for a symlink", mode::in_place, "sub/file",
         [](const fs::path &d) {
             fs::rename(d / "sub", d / "sub.moved");
             fs::create_directory_symlink(d / "victim", d / "sub");
         },
         "sub.moved/file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(name_of(r.m)) + ", " + r.why);
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        fs::create_directories(dir / "victim");
        // A file only its owner may read, as root's would be.
        write_file(dir / "victim/file", "secret");
        ::chmod((dir / "victim/file").c_str(), 0600);
        const fs::path target = dir / r.target;
        make_target(target, "old", r.m);
        const ino_t ino = stat_of(target).st_ino;

        tool_process t(io, {"-t", "UCS-2BE", "-o", target.string()});
        t.release();
        ASSERT_TRUE(t.feed(input.substr(0, 2000)));
        ASSERT_TRUE(t.holds_temp_in(target.parent_path()));
        r.swap(dir);
        ASSERT_TRUE(t.feed(input.substr(2000)));
        const outcome got = t.finish();

        EXPECT_TRUE(holds(dir / "victim/file", "secret"));
        EXPECT_EQ(others(dir / "victim", {"file"}), std::vector<std::string>{});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(holds(dir / r.checked, expected)) << got.err;
        if (r.m == mode::in_place) {
            EXPECT_EQ(stat_of(dir / r.checked).st_ino, ino);
        }
    }
}

// Names a temporary might take, planted before the tool starts (its
// process id known): the tool still puts its output in place.
TEST_F(IcvconvOutput, PlantedTemporaryNamesDoNotStopTheRun)
{
    const fs::path target = dir / "t";
    write_file(target, "old");
    tool_process t(io, {"-t", "UCS-2BE", "-o", target.string()});
    for (int i = 0; i < 100; ++i)
        write_file(dir / (".icvconv-" + std::to_string(t.pid()) + "-" + std::to_string(i)), "planted");
    t.release();
    ASSERT_TRUE(t.feed("new"));
    const outcome got = t.finish();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(holds(target, ucs2("new")));
    EXPECT_EQ(others(dir, {"t"}).size(), 100u);
}

// ---- A full file system and a signal ---------------------------------------------

TEST_F(IcvconvOutput, FullFileSystemLeavesTheTargetAsItWas)
{
    const fs::path fs_dir = dir / "small";
    if (!mounts.small_tmpfs(fs_dir, "1m"))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
    struct row {
        mode m;
        std::size_t input; // ASCII bytes: twice as many in UCS-2BE
        bool fits;
        const char *why;
    };
    const std::vector<row> rows = {
        {mode::replace, 700'000, false, "the temporary does not fit"},
        {mode::in_place, 300'000, false, "the temporary fits, the rewrite beside it does not"},
        {mode::in_place, 200'000, true, "both fit"},
        {mode::replace, 400'000, true, "the temporary fits"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(name_of(r.m)) + ", " + r.why);
        for (const auto &e : fs::directory_iterator(fs_dir))
            fs::remove_all(e.path());
        const fs::path target = fs_dir / "t";
        make_target(target, "precious", r.m);
        const std::string input = ascii_text(r.input);
        const outcome got = run({"-t", "UCS-2BE", "-o", target.string()}, input);
        std::vector<std::string> known = {"t"};
        if (r.m == mode::in_place)
            known.push_back("t.link");
        EXPECT_EQ(others(fs_dir, known), std::vector<std::string>{});
        if (r.fits) {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_TRUE(holds(target, ucs2(input)));
            continue;
        }
        EXPECT_EQ(got.status, 2) << got.err;
        EXPECT_TRUE(holds(target, "precious"));
        EXPECT_NE(got.err.find("left as it was"), std::string::npos) << got.err;
        if (r.m == mode::in_place) {
            EXPECT_TRUE(holds(target.string() + ".link", "precious"));
        }
    }
}

// A file system without fallocate (ramfs): the in-place rewrite writes the
// part beyond the old end first, then the rest, whether the file grows or
// shrinks.
TEST_F(IcvconvOutput, InPlaceRewriteWithoutFallocate)
{
    const fs::path ram = dir / "ram";
    fs::create_directories(ram);
    if (::mount("ramfs", ram.c_str(), "ramfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "mounting a ramfs is not permitted here: " << std::strerror(errno);
    mounts.add(ram);
    struct row {
        std::size_t old_size, input;
        const char *why;
    };
    for (const row &r : std::vector<row>{{10, 70'000, "grows past several copy buffers"},
                                         {300'000, 1000, "shrinks"},
                                         {5000, 0, "becomes empty"},
                                         {0, 2500, "was empty"}}) {
        SCOPED_TRACE(r.why);
        const fs::path target = ram / "t";
        fs::remove(target);
        fs::remove(target.string() + ".link");
        make_target(target, ascii_text(r.old_size), mode::in_place);
        const ino_t ino = stat_of(target).st_ino;
        const std::string input = ascii_text(r.input);
        const outcome got = run({"-t", "UCS-2BE", "-o", target.string()}, input);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(holds(target.string() + ".link", ucs2(input)));
        EXPECT_EQ(stat_of(target).st_ino, ino);
        EXPECT_EQ(others(ram, {"t", "t.link"}), std::vector<std::string>{});
    }
}

// SIGTERM while a file with two links is being rewritten: the rewrite
// completes, then the signal ends the tool.  The file is never part old,
// part new.
TEST_F(IcvconvOutput, SignalDuringAnInPlaceRewriteWaitsForItsEnd)
{
    const fs::path target = dir / "t";
    const std::string input = ascii_text(12 << 20), expected = ucs2(input);
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove(target);
        fs::remove(target.string() + ".link");
        make_target(target, "old", mode::in_place);
        tool_process t(io, {"-t", "UCS-2BE", "-o", target.string()});
        t.release();
        ASSERT_TRUE(t.feed(input));
        t.end_input();
        // The rewrite has begun when the tool's descriptor for the target
        // has moved from its start.
        bool caught = false;
        for (int spin = 0; spin < 2'000'000 && !caught; ++spin) {
            for (const auto &[f, pos] : t.open_files())
                if (f == target.string() && pos > 0) {
                    ::kill(t.pid(), SIGTERM);
                    caught = true;
                }
            siginfo_t done{};
            if (!caught && ::waitid(P_PID, static_cast<id_t>(t.pid()), &done, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                done.si_pid != 0)
                break; // ended before it was caught
        }
        const outcome got = t.finish();
        if (!caught)
            continue;
        // Ended by the signal, or done just before it came (a slow test
        // may send it late).
        EXPECT_TRUE(got.status == 128 + SIGTERM || got.status == 0) << got.status << got.err;
        EXPECT_TRUE(holds(target.string() + ".link", expected));
        EXPECT_EQ(others(dir, {"t", "t.link"}), std::vector<std::string>{});
        return;
    }
    GTEST_SKIP() << "the rewrite was never caught in progress";
}

// ---- Metadata ----------------------------------------------------------------------

// Output of a shell command, and whether it succeeded.
bool shell(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return false;
    std::string text;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        text.append(buf.data(), n);
    const int status = ::pclose(p);
    if (out != nullptr)
        *out = text;
    return status == 0;
}

std::string acl_of(const fs::path &p)
{
    std::string text;
    EXPECT_TRUE(shell("getfacl -c -n '" + p.string() + "'", &text)) << p;
    return text;
}

// A replaced file keeps its ACL and user. attributes, and gains no ACL
// from its directory's default; a new file gets what any new file there
// gets.  Read back with getfacl and getfattr.
TEST_F(IcvconvOutput, ReplacedFileKeepsItsAclAndExtendedAttributes)
{
    if (!shell("command -v setfacl && command -v getfacl && command -v setfattr && command -v getfattr"))
        GTEST_SKIP() << "needs setfacl/getfacl (Debian package acl) and setfattr/getfattr (attr)";
    const fs::path f = dir / "f";
    write_file(f, "old");
    ::chmod(f.c_str(), 0640);
    if (!shell("setfacl -m u:65534:rw-,g::---,m::rw- '" + f.string() + "'") ||
        !shell("setfattr -n user.note -v kept '" + f.string() + "'"))
        GTEST_SKIP() << "the scratch file system takes no ACLs or user. attributes";
    const std::string acl = acl_of(f);
    ASSERT_NE(acl.find("user:65534:rw-"), std::string::npos) << acl;
    const outcome r = run({"-t", "UCS-2BE", "-o", f.string()}, "new");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(f, ucs2("new")));
    EXPECT_EQ(acl_of(f), acl);
    std::string note;
    EXPECT_TRUE(shell("getfattr --only-values -n user.note '" + f.string() + "'", &note));
    EXPECT_EQ(note, "kept");
    EXPECT_EQ(stat_of(f).st_mode & 07777, 0660u) << "the group bits show the ACL's mask";

    // A directory with a default ACL: a plain file replaced there stays
    // plain; a new one gets the ACL a file made there by open(2) gets.
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_TRUE(shell("setfacl -d -m u:65534:rw- '" + shared.string() + "'"));
    const fs::path plain = shared / "plain";
    write_file(plain, "old");
    ASSERT_TRUE(shell("setfacl -b '" + plain.string() + "'"));
    ::chmod(plain.c_str(), 0600);
    const std::string plain_acl = acl_of(plain);
    const outcome p = run({"-t", "UCS-2BE", "-o", plain.string()}, "new");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(acl_of(plain), plain_acl);
    EXPECT_EQ(stat_of(plain).st_mode & 07777, 0600u);

    const fs::path made = shared / "made", fresh = shared / "fresh";
    ::close(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    const outcome n = run({"-t", "UCS-2BE", "-o", fresh.string()}, "new");
    EXPECT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(acl_of(fresh), acl_of(made));
    EXPECT_EQ(stat_of(fresh).st_mode & 07777, stat_of(made).st_mode & 07777);
}

} // namespace
