// icvconv on whole trees, run as a shell user runs it: -r SRC -o DST and
// --in-place over a generated tree of a few hundred files (Big5 with HKSCS
// characters, plain Big5, UTF-8, ASCII, damaged, empty, a link out of the
// tree, a FIFO, hard links), each output held against icvconv on that file
// alone; -j 1 against -j 8; a full disk and SIGTERM in the middle of a tree;
// --detect on a table of small fixtures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

namespace fs = std::filesystem;
using tooltest::outcome;
using tooltest::read_file;
using tooltest::run_tool;
using tooltest::write_file;

namespace {

// "prefix" followed by n in decimal, built by appends (g++ 12 at -O3 warns
// of an overlapping copy in an inlined "literal" + std::string&&).
std::string numbered(const char *prefix, std::size_t n)
{
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

// Two-byte codes of the mapping table, and which of them map beyond U+FFFF.
struct code_table {
    std::vector<unsigned> standard, hkscs, beyond;
};

const code_table &codes()
{
    static const code_table t = [] {
        code_table c;
        std::istringstream in(read_file(fs::path(ICV_SOURCE_DIR) / "data" / "BIG5-HKSCS2008.txt"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("0x", 0) != 0 || line.size() < 13)
                continue;
            const unsigned code = std::stoul(line.substr(2, 4), nullptr, 16);
            const unsigned long value = std::stoul(line.substr(9), nullptr, 16);
            const bool standard = (code >= 0xA140 && code <= 0xA3BF) || (code >= 0xA440 && code <= 0xC67E) ||
                                  (code >= 0xC940 && code <= 0xF9D5);
            (standard ? c.standard : c.hkscs).push_back(code);
            if (value > 0xFFFF)
                c.beyond.push_back(code);
        }
        return c;
    }();
    return t;
}

void put_code(std::string &s, unsigned code)
{
    s += static_cast<char>(code >> 8);
    s += static_cast<char>(code & 0xFF);
}

// Big5 text: lines of ASCII and two-byte codes; it begins with a code whose
// lead byte no UTF-8 text begins with, so that it is never valid UTF-8.
std::string big5_text(std::mt19937 &rng, std::size_t chars, bool with_hkscs)
{
    const code_table &t = codes();
    std::string s;
    put_code(s, with_hkscs ? 0x8740 : 0xA440);
    for (std::size_t i = 0; i < chars; ++i) {
        const unsigned r = rng() % 10;
        if (r < 2)
            s += static_cast<char>(r == 0 ? '\n' : 'a' + rng() % 26);
        else if (with_hkscs && r < 4)
            put_code(s, r == 2 ? t.beyond[rng() % t.beyond.size()] : t.hkscs[rng() % t.hkscs.size()]);
        else
            put_code(s, t.standard[rng() % t.standard.size()]);
    }
    return s;
}

std::string utf8_text(std::mt19937 &rng, std::size_t chars)
{
    static const char *const pieces[] = {"中", "文", "香港", "\xF0\xA7\x89\xA7", "é", "a", "\n", "字"};
    std::string s;
    for (std::size_t i = 0; i < chars; ++i)
        s += pieces[rng() % std::size(pieces)];
    return s;
}

enum class made { big5_hkscs, big5_plain, utf8, ascii, damaged, empty };
constexpr int MADE_KINDS = 6;

struct tree_file {
    std::string rel;
    made kind;
    std::string data;
};

// A tree of `n` generated files in a few levels of directories, plus a link
// out of the tree, a FIFO and a second name of one file.
std::vector<tree_file> make_tree(const fs::path &root, const fs::path &outside, std::size_t n, unsigned seed,
                                 std::size_t chars = 200)
{
    std::mt19937 rng(seed);
    std::vector<tree_file> files;
    for (std::size_t i = 0; i < n; ++i) {
        tree_file f;
        f.kind = static_cast<made>(i % MADE_KINDS);
        f.rel = numbered("d", i % 7);
        if (i % 3 != 0)
            f.rel += numbered("/sub", i % 2);
        f.rel += numbered("/f", i) + ".txt";
        switch (f.kind) {
        case made::big5_hkscs: f.data = big5_text(rng, chars, true); break;
        case made::big5_plain: f.data = big5_text(rng, chars, false); break;
        case made::utf8: f.data = utf8_text(rng, chars); break;
        case made::ascii: f.data = std::string(chars, 'x') + "\n"; break;
        case made::damaged:
            f.data = big5_text(rng, chars, true);
            f.data.insert(f.data.begin() + static_cast<std::ptrdiff_t>(f.data.size() / 2 / 2 * 2 + 1), '\xFF');
            break;
        case made::empty: break;
        }
        fs::create_directories((root / f.rel).parent_path());
        write_file(root / f.rel, f.data);
        ::chmod((root / f.rel).c_str(), i % 2 ? 0640 : 0604);
        const struct timespec times[2] = {{1000000000 + static_cast<time_t>(i), 0},
                                          {1200000000 + static_cast<time_t>(i), 500}};
        ::utimensat(AT_FDCWD, (root / f.rel).c_str(), times, 0);
        files.push_back(std::move(f));
    }
    write_file(outside, "outside the tree\n");
    fs::create_symlink(outside, root / "d0" / "link-out");
    EXPECT_EQ(::mkfifo((root / "d1" / "fifo").c_str(), 0600), 0);
    fs::create_hard_link(root / files[0].rel, root / "d2" / "second-name.txt");
    return files;
}

struct stat lstat_of(const fs::path &p)
{
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st;
}

class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/icvconv-tree-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        io = dir / "io";
        fs::create_directories(io);
    }
    void TearDown() override
    {
        mounts.unmount_all();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    outcome tool(const std::vector<std::string> &args) { return run_tool(io, args, ""); }

    // What icvconv writes for one file alone, and its exit status.
    outcome alone(const fs::path &p) { return tool({p.string()}); }

    fs::path dir, io;
    tooltest::scratch_mounts mounts;
};

// Every name under `root` with what it holds (a link: its target; a
// directory: nothing) and its mode, for comparing trees.
std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> m;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        const struct stat st = lstat_of(e.path());
        std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + ":";
        if (S_ISLNK(st.st_mode))
            v += fs::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode))
            v += read_file(e.path());
        m[rel] = v;
    }
    return m;
}

TEST_F(Tree, MirrorHoldsEveryFileAsIcvconvWritesItAlone)
{
    const fs::path src = dir / "src", dst = dir / "dst", outside = dir / "outside.txt";
    const std::vector<tree_file> files = make_tree(src, outside, 300, 1);
    ::chmod((src / "d3").c_str(), 0750);
    ::chmod(src.c_str(), 0755);
    const fs::path report = dir / "report.csv";
    const outcome r = tool({"-r", src.string(), "-o", dst.string(), "-j", "4", "--report=" + report.string()});
    EXPECT_EQ(r.status, 1) << r.err; // the damaged files
    // The report's count of characters beyond U+FFFF written for each file
    // is the one --detect gives for its source, and the summary adds them up.
    const std::string csv = read_file(report);
    unsigned long long beyond_total = 0;
    for (const tree_file &f : files) {
        if (f.kind != made::big5_hkscs && f.kind != made::big5_plain)
            continue;
        const std::string detect = tool({"--detect", (src / f.rel).string()}).out;
        const auto at = detect.find("beyond_bmp ");
        ASSERT_NE(at, std::string::npos) << detect;
        const unsigned long long beyond = std::stoull(detect.substr(at + 11));
        beyond_total += beyond;
        std::string row = "\n";
        row += (src / f.rel).string();
        row += ",converted,0,";
        const auto line = csv.find(row);
        ASSERT_NE(line, std::string::npos) << f.rel;
        std::istringstream fields(csv.substr(line + row.size()));
        std::string in, out, n;
        std::getline(fields, in, ',');
        std::getline(fields, out, ',');
        std::getline(fields, n, ',');
        EXPECT_EQ(std::stoull(n), beyond) << f.rel;
        EXPECT_EQ(std::stoull(in), f.data.size()) << f.rel;
    }
    EXPECT_GT(beyond_total, 0u);
    EXPECT_NE(r.err.find("characters beyond U+FFFF   " + std::to_string(beyond_total) + "\n"), std::string::npos)
        << r.err;
    for (const tree_file &f : files) {
        const outcome one = alone(src / f.rel);
        const fs::path out = dst / f.rel;
        if (one.status != 0) {
            EXPECT_EQ(f.kind == made::damaged || f.kind == made::utf8, true) << f.rel << ": " << one.err;
            EXPECT_FALSE(fs::exists(lstat_of(out).st_mode ? out : fs::path("/nonexistent"))) << f.rel;
            EXPECT_NE(r.err.find(f.rel), std::string::npos) << f.rel << " is not named in the messages";
            continue;
        }
        ASSERT_TRUE(fs::exists(out)) << f.rel;
        EXPECT_EQ(read_file(out), one.out) << f.rel;
        const struct stat s = lstat_of(src / f.rel), d = lstat_of(out);
        EXPECT_EQ(s.st_mode, d.st_mode) << f.rel;
        EXPECT_EQ(s.st_mtim.tv_sec, d.st_mtim.tv_sec) << f.rel;
        EXPECT_EQ(s.st_mtim.tv_nsec, d.st_mtim.tv_nsec) << f.rel;
    }
    // The link is mirrored as a link, never read through; the FIFO is
    // reported and left; the second name is a link to the first's copy.
    EXPECT_EQ(fs::read_symlink(dst / "d0" / "link-out"), outside);
    EXPECT_EQ(read_file(outside), "outside the tree\n");
    EXPECT_FALSE(fs::exists(lstat_of(dst / "d1" / "fifo").st_mode ? dst / "d1" / "fifo" : "/nonexistent"));
    EXPECT_NE(r.err.find("d1/fifo: FIFO, left as it is"), std::string::npos) << r.err;
    const struct stat first = lstat_of(dst / files[0].rel), second = lstat_of(dst / "d2" / "second-name.txt");
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_nlink, 2u);
    EXPECT_NE(r.err.find("files converted            "), std::string::npos) << r.err;
    // Directories, the root too, take the source's modes and times.
    for (const char *d : {"", "d3", "d3/sub1"}) {
        const struct stat s = lstat_of(src / d), m = lstat_of(dst / d);
        EXPECT_EQ(s.st_mode, m.st_mode) << d;
        EXPECT_EQ(s.st_mtim.tv_sec, m.st_mtim.tv_sec) << d;
    }
}

TEST_F(Tree, InPlaceSkipUtf8TwiceConvertsNothingTheSecondTime)
{
    const fs::path src = dir / "src", copy = dir / "copy", outside = dir / "outside.txt";
    const std::vector<tree_file> files = make_tree(src, outside, 240, 2);
    make_tree(copy, dir / "outside-of-copy.txt", 240, 2);
    // Expected: each original file converted alone (from the untouched copy).
    std::map<std::string, outcome> expected;
    for (const tree_file &f : files)
        expected[f.rel] = alone(copy / f.rel);
    const fs::path report = dir / "report.csv";
    const outcome first = tool({"-r", "--in-place", "--skip-utf8", "--report=" + report.string(), src.string()});
    EXPECT_EQ(first.status, 1) << first.err;
    std::size_t converted = 0;
    for (const tree_file &f : files) {
        const std::string now = read_file(src / f.rel);
        const bool text = f.kind == made::utf8 || f.kind == made::ascii || f.kind == made::empty;
        if (text || f.kind == made::damaged) {
            EXPECT_EQ(now, f.data) << f.rel << " was changed";
        } else {
            EXPECT_EQ(now, expected[f.rel].out) << f.rel;
            ++converted;
        }
    }
    EXPECT_EQ(read_file(outside), "outside the tree\n");
    EXPECT_TRUE(fs::is_symlink(src / "d0" / "link-out"));
    // The report names every file once, with its outcome.
    const std::string csv = read_file(report);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n') > static_cast<long>(files.size()), true);
    EXPECT_NE(csv.find(src.string() + "/d1/fifo,special,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(src.string() + "/d2/second-name.txt,linked,"), std::string::npos) << csv;
    EXPECT_NE(first.err.find("files converted            " + std::to_string(converted) + "\n"), std::string::npos)
        << first.err;

    const auto before = snapshot(src);
    const outcome second = tool({"-r", "--in-place", "--skip-utf8", src.string()});
    EXPECT_EQ(second.status, 1) << second.err; // the damaged files, again
    EXPECT_NE(second.err.find("files converted            0\n"), std::string::npos) << second.err;
    EXPECT_EQ(snapshot(src), before);
}

TEST_F(Tree, OneJobAndEightJobsGiveTheSameTreeAndMessages)
{
    const fs::path src = dir / "src", dst = dir / "dst", outside = dir / "outside.txt";
    make_tree(src, outside, 200, 3);
    const outcome one = tool({"-r", src.string(), "-o", dst.string(), "-j", "1"});
    const auto tree_one = snapshot(dst);
    fs::remove_all(dst);
    const outcome eight = tool({"-r", src.string(), "-o", dst.string(), "-j", "8"});
    EXPECT_EQ(one.status, eight.status);
    EXPECT_EQ(one.err, eight.err);
    EXPECT_EQ(tree_one, snapshot(dst));
    EXPECT_FALSE(one.err.empty());
}

// Whether `now` is exactly `before` or exactly `converted`.
bool whole(const std::string &now, const std::string &before, const std::string &converted)
{
    return now == before || now == converted;
}

// The names the stopped run lists as converted.
std::vector<std::string> listed_done(const std::string &err)
{
    std::vector<std::string> names;
    const auto at = err.find("files converted before it stopped:\n");
    if (at == std::string::npos)
        return names;
    std::istringstream in(err.substr(at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind("  ", 0) == 0)
        names.push_back(line.substr(2));
    return names;
}

TEST_F(Tree, FullDiskInTheMiddleLeavesEveryFileWholeAndSaysWhichWereDone)
{
    const fs::path fs_dir = dir / "small";
    if (!mounts.small_tmpfs(fs_dir, "480k"))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
    const fs::path src = fs_dir / "tree";
    std::mt19937 rng(4);
    std::vector<std::string> names, data, converted;
    for (int i = 0; i < 30; ++i) {
        names.push_back(numbered("f", 100 + i));
        data.push_back(big5_text(rng, 6000, true));
        fs::create_directories(src);
        write_file(src / names.back(), data.back());
        write_file(io / "one", data.back());
        converted.push_back(alone(io / "one").out);
    }
    const outcome r = tool({"-r", "--in-place", "-j", "1", src.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    const std::vector<std::string> listed = listed_done(r.err);
    std::size_t done = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string now = read_file(src / names[i]);
        EXPECT_TRUE(whole(now, data[i], converted[i])) << names[i] << " is partial";
        const bool is_done = now == converted[i];
        done += is_done;
        const bool is_listed = std::find(listed.begin(), listed.end(), (src / names[i]).string()) != listed.end();
        EXPECT_EQ(is_done, is_listed) << names[i];
    }
    EXPECT_GT(done, 0u) << "the disk was full from the start";
    EXPECT_LT(done, names.size()) << "the disk never got full";
    // No temporary is left behind.
    for (const auto &e : fs::directory_iterator(src))
        EXPECT_EQ(e.path().filename().string().rfind(".icvconv", 0), std::string::npos) << e.path();
}

TEST_F(Tree, FullDiskUnderAMirrorLeavesNoPartialCopy)
{
    const fs::path fs_dir = dir / "small";
    if (!mounts.small_tmpfs(fs_dir, "256k"))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
    const fs::path src = dir / "src", dst = fs_dir / "mirror";
    std::mt19937 rng(9);
    std::vector<std::string> names, converted;
    for (int i = 0; i < 40; ++i) {
        names.push_back(numbered("f", 100 + i));
        const std::string data = big5_text(rng, 3000, true);
        fs::create_directories(src);
        write_file(src / names.back(), data);
        converted.push_back(alone(src / names.back()).out);
    }
    const outcome r = tool({"-r", src.string(), "-o", dst.string(), "-j", "3"});
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> listed = listed_done(r.err);
    std::size_t present = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path out = dst / names[i];
        const bool there = fs::exists(out);
        present += there;
        if (there) {
            EXPECT_EQ(read_file(out), converted[i]) << names[i] << " is partial";
        }
        EXPECT_EQ(there, std::find(listed.begin(), listed.end(), (src / names[i]).string()) != listed.end())
            << names[i];
    }
    EXPECT_GT(present, 0u);
    EXPECT_LT(present, names.size());
    for (const auto &e : fs::directory_iterator(dst))
        EXPECT_EQ(e.path().filename().string().rfind(".icvconv", 0), std::string::npos) << e.path();
}

TEST_F(Tree, SigtermMidTreeFinishesTheFilesInProgressAndLeavesTheRest)
{
    const fs::path src = dir / "src";
    std::mt19937 rng(5);
    std::vector<std::string> names, data;
    const std::string sample = big5_text(rng, 60000, true);
    write_file(io / "one", sample);
    const std::string converted = alone(io / "one").out;
    for (int i = 0; i < 300; ++i) {
        names.push_back(numbered("f", 1000 + i));
        fs::create_directories(src);
        write_file(src / names.back(), sample);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::alarm(tooltest::CHILD_TIME_LIMIT);
        ::execl(ICVCONV_EXE, ICVCONV_EXE, "-r", "--in-place", "-j", "2", src.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The signal comes once the first file is converted.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(src / names[0]) != converted && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string err = read_file(io / "err");
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << err;
    EXPECT_NE(err.find("interrupted by signal"), std::string::npos) << err;
    const std::vector<std::string> listed = listed_done(err);
    std::size_t done = 0;
    for (const std::string &n : names) {
        const std::string now = read_file(src / n);
        EXPECT_TRUE(whole(now, sample, converted)) << n << " is partial";
        const bool is_done = now == converted;
        done += is_done;
        EXPECT_EQ(is_done, std::find(listed.begin(), listed.end(), (src / n).string()) != listed.end()) << n;
    }
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, names.size()) << "the run ended before the signal came";
    for (const auto &e : fs::directory_iterator(src))
        EXPECT_EQ(e.path().filename().string().rfind(".icvconv", 0), std::string::npos) << e.path();
}

// The tool started on `args` with standard error into a pipe of one page;
// it stops at its next message once the pipe is full, and goes on when
// `drain` reads it.
struct paused_tool {
    pid_t pid = -1;
    int err = -1;

    bool start(const std::vector<std::string> &args, const fs::path &out)
    {
        int p[2];
        if (::pipe(p) != 0)
            return false;
        ::fcntl(p[1], F_SETPIPE_SZ, 4096);
        pid = fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(p[1], 2);
            ::close(p[0]);
            ::alarm(tooltest::CHILD_TIME_LIMIT);
            tooltest::exec_tool(args);
        }
        ::close(p[1]);
        err = p[0];
        return pid > 0;
    }
    // Waits until the pipe holds more than `bytes`.
    bool wait_full(int bytes)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            int n = 0;
            if (::ioctl(err, FIONREAD, &n) == 0 && n > bytes)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Reads standard error to its end; returns it and the exit status.
    outcome drain()
    {
        outcome r;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(err, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            r.err.append(buf, static_cast<std::size_t>(n));
        }
        ::close(err);
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }
};

// The mode and modification time of a name itself, for telling that a
// directory was not touched.
std::string mode_and_time(const fs::path &p)
{
    const struct stat st = lstat_of(p);
    return std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

TEST_F(Tree, ADirectorySwappedForALinkOutOfTheTreeWhileTheRunIsPausedIsNeverWrittenThrough)
{
    // The run is paused once a page of messages has not been read, in the
    // middle of the many files of a/; then a directory whose files come
    // after is swapped for a link to a directory outside with the same
    // names in it.  The walk has already read (and mirrored) every
    // directory, so only descriptors from the walk keep the rest of the
    // run inside the tree.
    struct row {
        const char *why;
        bool in_place;
        bool swap_root; // the tree's root (as named on the command line), not b/
    };
    const row rows[] = {
        {"mirror: b/ of the mirror swapped (its file, a hard link to a/, its mode and times)", false, false},
        {"mirror: the mirror's root swapped (what follows goes where the walk began)", false, true},
        {"in place: b/ swapped", true, false},
        {"in place: the root swapped", true, true},
    };
    std::mt19937 rng(7);
    const std::string big5 = big5_text(rng, 40, true);
    write_file(io / "one", big5);
    const std::string converted = alone(io / "one").out;
    const std::string long_name(200, 'n');
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const fs::path base = dir / ("case" + std::to_string(n++));
        const fs::path src = base / "src", dst = base / "dst", out = base / "outside";
        fs::create_directories(src / "a");
        fs::create_directories(src / "b");
        for (int i = 0; i < 60; ++i)
            write_file(src / "a" / (long_name + std::to_string(100 + i)), big5);
        write_file(src / "a" / "h1", big5);
        ASSERT_EQ(::link((src / "a" / "h1").c_str(), (src / "b" / "h2").c_str()), 0);
        write_file(src / "b" / "x", big5);
        const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::chmod((src / "b").c_str(), 0750), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / "b").c_str(), old_times, 0), 0);
        // Outside: the names a run that followed the link would write.
        fs::create_directories(out / "b");
        for (const fs::path &d : {out, out / "b"}) {
            write_file(d / "x", big5);
            write_file(d / "h2", "not the tree's\n");
        }
        const auto outside_before = snapshot(out);
        const std::string outside_root = mode_and_time(out);

        std::vector<std::string> args{"-j", "1", "--verbose"};
        if (r.in_place)
            args.insert(args.end(), {"-r", "--in-place", "--backup=.orig", src.string()});
        else
            args.insert(args.end(), {"-r", src.string(), "-o", dst.string()});
        paused_tool t;
        ASSERT_TRUE(t.start(args, io / "out"));
        // Every message is longer than 200 bytes and shorter than 400: the
        // tool is now at most two files further on in a/.
        ASSERT_TRUE(t.wait_full(4096 - 400));
        const fs::path tree = r.in_place ? src : dst;
        const fs::path victim = r.swap_root ? tree : tree / "b";
        const fs::path target = r.swap_root ? out : out / "b";
        ASSERT_EQ(::rename(victim.c_str(), (victim.string() + ".moved").c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), victim.c_str()), 0);
        const outcome res = t.drain();

        EXPECT_EQ(snapshot(out), outside_before) << res.err;
        EXPECT_EQ(mode_and_time(out), outside_root);
        const fs::path moved = victim.string() + ".moved";
        if (r.swap_root && !r.in_place) {
            // The mirror the walk made gets every file.
            EXPECT_EQ(res.status, 0) << res.err;
            EXPECT_EQ(read_file(moved / "b" / "x"), converted) << res.err;
            EXPECT_EQ(lstat_of(moved / "b" / "h2").st_ino, lstat_of(moved / "a" / "h1").st_ino);
            EXPECT_EQ(mode_and_time(moved / "b"), mode_and_time(src / "b"));
        } else if (!r.swap_root) {
            // b/ is no longer where the walk found it: its files are left.
            EXPECT_NE(res.status, 0) << res.err;
            EXPECT_NE(res.err.find("changed while the tree was"), std::string::npos) << res.err;
            if (r.in_place) {
                EXPECT_EQ(read_file(moved / "x"), big5);
                EXPECT_FALSE(fs::exists(moved / "x.orig"));
            } else {
                EXPECT_FALSE(fs::exists(moved / "x"));
                EXPECT_FALSE(fs::exists(moved / "h2"));
            }
        }
        // Whatever was converted before the pause was converted whole.
        const fs::path a = (r.swap_root ? moved : tree) / "a";
        EXPECT_EQ(read_file(a / (long_name + "100")), converted) << res.err;
    }
}

// A file of /proc, or "" when its process is gone (read as it goes).
std::string read_proc(const fs::path &p)
{
    std::string text;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The process ids of the children of `parent`.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> kids;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_proc(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            kids.push_back(static_cast<pid_t>(std::stol(n)));
    }
    return kids;
}

// A field of /proc/PID/status ("State", "ShdPnd"), or "" once it is gone.
std::string status_field(pid_t pid, const std::string &field)
{
    std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "";
}

// A mask of signals pending on `pid` ("SigPnd" or "ShdPnd").
unsigned long pending(pid_t pid, const std::string &which)
{
    const std::string v = status_field(pid, which);
    return v.empty() ? 0 : std::stoul(v, nullptr, 16);
}

template <class F> bool wait_for(F done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

TEST_F(Tree, ASecondSignalStopsTheFileInProgressAndLeavesItAsItWas)
{
    // The worker of the first (large) file is held with SIGSTOP, so that
    // both signals come while it is in progress; once the tool has told it
    // to stop, it goes on and must end without touching its file.
    std::mt19937 rng(8);
    const std::string piece = big5_text(rng, 500000, true);
    std::string large;
    while (large.size() < 48u << 20)
        large += piece;
    const std::string small = big5_text(rng, 100, false);
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "in place" : "mirror");
        const fs::path base = dir / (in_place ? "in-place" : "mirror");
        const fs::path src = base / "src", dst = base / "dst";
        fs::create_directories(src);
        write_file(src / "a-large", large);
        write_file(src / "b-small", small);
        const auto before = snapshot(src);
        const fs::path err = io / "err";
        const pid_t pid = fork();
        if (pid == 0) {
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(e, 2);
            ::alarm(tooltest::CHILD_TIME_LIMIT);
            if (in_place)
                ::execl(ICVCONV_EXE, ICVCONV_EXE, "-j", "1", "-r", "--in-place", src.c_str(),
                        static_cast<char *>(nullptr));
            else
                ::execl(ICVCONV_EXE, ICVCONV_EXE, "-j", "1", "-r", src.c_str(), "-o", dst.c_str(),
                        static_cast<char *>(nullptr));
            _exit(127);
        }
        pid_t worker = -1;
        // Whatever fails below, nothing is left behind stopped.
        struct reaper {
            pid_t &tool, &worker;
            ~reaper()
            {
                if (worker > 0)
                    ::kill(worker, SIGKILL);
                if (tool > 0) {
                    ::kill(tool, SIGKILL);
                    ::waitpid(tool, nullptr, 0);
                }
            }
        };
        pid_t tool_pid = pid;
        const reaper cleanup{tool_pid, worker};
        ASSERT_TRUE(wait_for([&] {
            const auto kids = children_of(pid);
            if (kids.empty())
                return false;
            worker = kids.front();
            return ::kill(worker, SIGSTOP) == 0;
        }));
        ASSERT_TRUE(wait_for([&] { return status_field(worker, "State").find('T') != std::string::npos; }));
        ::kill(pid, SIGINT);
        ASSERT_TRUE(wait_for([&] { return read_file(err).find("interrupted by signal") != std::string::npos; }));
        ::kill(pid, SIGINT);
        // The tool's stop (SIGUSR1) ends the stopped worker at once, or
        // waits on it when it takes the signal (to remove a temporary).
        const unsigned long usr1 = 1ul << (SIGUSR1 - 1);
        ASSERT_TRUE(wait_for([&] {
            const std::string state = status_field(worker, "State");
            return state.empty() || state.find('Z') != std::string::npos ||
                   (pending(worker, "ShdPnd") & usr1) != 0 ||
                   (pending(worker, "SigPnd") & usr1) != 0;
        }));
        if (!status_field(worker, "State").empty())
            ::kill(worker, SIGCONT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        tool_pid = worker = -1;
        const std::string text = read_file(err);
        ASSERT_TRUE(WIFEXITED(status)) << text;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << text;
        EXPECT_NE(text.find((src / "a-large").string() + ": stopped; left as it was"), std::string::npos) << text;
        EXPECT_NE(text.find("files not begun            1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("files converted            0\n"), std::string::npos) << text;
        // Every file as it was, and no temporary left anywhere.
        EXPECT_TRUE(snapshot(src) == before);
        if (!in_place) {
            EXPECT_TRUE(fs::is_directory(dst));
            EXPECT_TRUE(fs::is_empty(dst)) << text;
        }
    }
}

TEST_F(Tree, PatternsBackupsAndTheReportSayWhatWasDone)
{
    const fs::path src = dir / "src";
    std::mt19937 rng(6);
    const std::string big5 = big5_text(rng, 50, true), damaged = "\xA4\xA4\xFF\xA4\xA4";
    fs::create_directories(src / "keep");
    fs::create_directories(src / "skip");
    write_file(src / "keep" / "a.txt", big5);
    write_file(src / "keep" / "b.log", big5);
    write_file(src / "skip" / "c.txt", big5);
    write_file(src / "keep" / "odd, \"name\".txt", big5);
    write_file(src / "keep" / "damaged.txt", damaged);
    write_file(io / "one", big5);
    const std::string converted = alone(io / "one").out;
    write_file(io / "one", damaged);
    const std::string hexed = tool({"--illegal=hex", (io / "one").string()}).out;
    const fs::path report = dir / "report.csv";
    const outcome r = tool({"-r", "--in-place", "--include=*.txt", "--exclude=skip", "--backup=.orig",
                            "--illegal=hex", "--report=" + report.string(), src.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(src / "keep" / "a.txt"), converted);
    EXPECT_EQ(read_file(src / "keep" / "a.txt.orig"), big5);
    EXPECT_EQ(read_file(src / "keep" / "odd, \"name\".txt"), converted);
    EXPECT_EQ(read_file(src / "keep" / "damaged.txt"), hexed);
    EXPECT_EQ(read_file(src / "keep" / "b.log"), big5) << "not included";
    EXPECT_EQ(read_file(src / "skip" / "c.txt"), big5) << "excluded";
    EXPECT_FALSE(fs::exists(src / "keep" / "b.log.orig"));
    const std::string csv = read_file(report);
    const std::string k = src.string() + "/keep/";
    EXPECT_NE(csv.find("\n" + k + "a.txt,converted,0,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n" + k + "b.log,excluded,0,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(std::string("\n").append(src.string()) + "/skip,excluded,0,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n\"" + k + "odd, \"\"name\"\".txt\",converted,0,"), std::string::npos) << csv;
    // One illegal sequence replaced, in the report and in the summary.
    EXPECT_NE(csv.find("\n" + k + "damaged.txt,converted,0,5,"), std::string::npos) << csv;
    EXPECT_NE(r.err.find("illegal sequences          1\n"), std::string::npos) << r.err;

    // A second run takes the backups for what they are, and with
    // --skip-utf8 converts nothing: every name stays as it is.
    const auto before = snapshot(src);
    const outcome again = tool({"-r", "--in-place", "--skip-utf8", "--include=*.txt", "--exclude=skip",
                                "--backup=.orig", src.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("files converted            0\n"), std::string::npos) << again.err;
    EXPECT_EQ(snapshot(src), before);
}

TEST_F(Tree, AMirrorInsideItsSourceIsNotWalkedIntoAndAFailedFileGetsNoCopy)
{
    const fs::path src = dir / "src";
    fs::create_directories(src / "sub");
    write_file(src / "a.txt", "\xA4\xA4\n");
    write_file(src / "sub" / "bad.txt", "\xFF");
    const outcome r = tool({"-r", src.string(), "-o", (src / "out").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(src / "out" / "a.txt"), "\xE4\xB8\xAD\n");
    EXPECT_FALSE(fs::exists(src / "out" / "out"));
    EXPECT_FALSE(fs::exists(src / "out" / "sub" / "bad.txt"));
    EXPECT_NE(r.err.find(src.string() + "/sub/bad.txt: illegal input sequence at byte offset 0"), std::string::npos)
        << r.err;
}

// On a terminal: one progress line, rewritten in place, then the summary.
TEST_F(Tree, ProgressLineOnATerminal)
{
    const fs::path src = dir / "src";
    for (int i = 0; i < 5; ++i) {
        fs::create_directories(src);
        write_file(src / (numbered("f", i)), "\xA4\xA4\n");
    }
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(tooltest::CHILD_TIME_LIMIT);
        ::execl(ICVCONV_EXE, ICVCONV_EXE, "-r", "--in-place", "-j", "1", src.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string seen;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break; // EIO once the tool has ended
        seen.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_NE(seen.find("\r\033[Kfiles 5/5, "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" MiB/s, "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" left"), std::string::npos) << seen;
    EXPECT_NE(seen.find("files converted            5"), std::string::npos) << seen;
    // One line, rewritten: no line ends before the summary's first (the
    // terminal writes a line feed as CR LF).
    EXPECT_EQ(seen.find("\r\n"), seen.find("icvconv: summary") + std::string("icvconv: summary").size()) << seen;
}

TEST_F(Tree, OptionsThatDoNotGoTogetherAreUsageErrors)
{
    const fs::path src = dir / "src";
    fs::create_directories(src);
    struct row {
        std::vector<std::string> args;
        const char *why;
    };
    const row rows[] = {
        {{"-r", src.string()}, "-r without -o or --in-place"},
        {{"--in-place", "-o", "x", src.string()}, "--in-place with -o"},
        {{"--in-place", src.string()}, "a directory in place without -r"},
        {{"-j", "0", "-r", "--in-place", src.string()}, "no workers"},
        {{"-j", "2", src.string()}, "-j without a tree"},
        {{"--backup=.b", "-r", src.string(), "-o", "x"}, "--backup without --in-place"},
        {{"--detect", "--check", "x"}, "--detect with --check"},
        {{"--format=xml", "--detect", "x"}, "an unknown format"},
    };
    for (const row &r : rows) {
        const outcome o = tool(r.args);
        EXPECT_EQ(o.status, 2) << r.why << ": " << o.err;
    }
}

// ---- --detect ----------------------------------------------------------------

TEST_F(Tree, DetectSaysWhatEachFixtureIs)
{
    // Each row: a file name, its bytes, the line after "NAME: ", and the
    // JSON object after its "file" member.
    struct row {
        const char *name;
        std::string data;
        const char *text, *json;
    };
    const row rows[] = {
        {"empty", "", "ascii", R"("kind":"ascii","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":true})"},
        {"ascii", "plain text\n", "ascii",
         R"("kind":"ascii","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":true})"},
        {"utf8", "\xE4\xB8\xAD\xF0\xA7\x89\xA7\n", "utf-8: beyond_bmp 1",
         R"("kind":"utf-8","hkscs":0,"added_2008":0,"beyond_bmp":1,"plain_big5":false})"},
        {"latin", "caf\xC3\xA9", "utf-8: beyond_bmp 0",
         R"("kind":"utf-8","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":false})"},
        // 0xA4A4 0xA4E5: standard Big5 only.
        {"plain", "\xA4\xA4\xA4\xE5\n", "big5-hkscs-2008 (plain big5): hkscs 0, added_2008 0, beyond_bmp 0",
         R"("kind":"big5-hkscs-2008","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":true})"},
        // 0x877A (added in 2008), 0x8862 (a composed pair), 0x8745 (beyond U+FFFF).
        {"hk", "\x87\x7A\x88\x62\x87\x45x", "big5-hkscs-2008: hkscs 3, added_2008 1, beyond_bmp 1",
         R"("kind":"big5-hkscs-2008","hkscs":3,"added_2008":1,"beyond_bmp":1,"plain_big5":false})"},
        // The edges of the standard ranges: 0xA140 and 0xF9D5 standard,
        // 0xC6A1 and 0xF9D6 not.
        {"edges", "\xA1\x40\xF9\xD5\xC6\xA1\xF9\xD6", "big5-hkscs-2008: hkscs 2, added_2008 0, beyond_bmp 0",
         R"("kind":"big5-hkscs-2008","hkscs":2,"added_2008":0,"beyond_bmp":0,"plain_big5":false})"},
        // Big5 reads further (to 4) than UTF-8 (stops at 0).
        {"bad", "\xA4\xA4\xA4\xE5\xFF\xFF", "invalid: byte offset 4: illegal BIG5-HKSCS:2008 sequence",
         R"("kind":"invalid","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":false,"first_bad_offset":4,"reason":"illegal BIG5-HKSCS:2008 sequence"})"},
        // Both stop at once: the Big5 reading is named.
        {"cut", "\x80", "invalid: byte offset 0: illegal BIG5-HKSCS:2008 sequence",
         R"("kind":"invalid","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":false,"first_bad_offset":0,"reason":"illegal BIG5-HKSCS:2008 sequence"})"},
        // UTF-8 reads further (U+0080, then a cut character at 2) than Big5
        // (0xC2 0x80 is no character).
        {"cututf8", "\xC2\x80\xE4\xB8", "invalid: byte offset 2: incomplete UTF-8 character at the end",
         R"("kind":"invalid","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":false,"first_bad_offset":2,"reason":"incomplete UTF-8 character at the end"})"},
        {"cutbig5", "ab\xA4", "invalid: byte offset 2: incomplete BIG5-HKSCS:2008 character at the end",
         R"("kind":"invalid","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":false,"first_bad_offset":2,"reason":"incomplete BIG5-HKSCS:2008 character at the end"})"},
    };
    std::vector<std::string> all{"--detect"};
    std::string want;
    for (const row &r : rows) {
        const std::string path = (io / r.name).string();
        write_file(path, r.data);
        const outcome text = tool({"--detect", path});
        EXPECT_EQ(text.status, 0) << r.name << ": " << text.err;
        EXPECT_EQ(text.out, path + ": " + r.text + "\n") << r.name;
        const outcome json = tool({"--detect", "--format=json", path});
        EXPECT_EQ(json.out, "{\"file\":\"" + path + "\"," + r.json + "\n") << r.name;
        all.push_back(path);
        want += path + ": " + r.text + "\n";
    }
    // All of them in one run: one line each, in order.
    EXPECT_EQ(tool(all).out, want);
}

// The counts of random Big5 text against the mapping table: every code
// outside the standard ranges is an HKSCS character, the 68 codes of 2008
// are counted apart, and those whose value lies beyond U+FFFF too.
TEST_F(Tree, DetectCountsRandomBig5AsTheTableSays)
{
    const code_table &t = codes();
    std::vector<unsigned> all = t.standard;
    all.insert(all.end(), t.hkscs.begin(), t.hkscs.end());
    const std::set<unsigned> beyond(t.beyond.begin(), t.beyond.end());
    std::mt19937 rng(8);
    for (int round = 0; round < 5; ++round) {
        std::string data;
        unsigned long long hkscs = 0, added = 0, over = 0;
        for (int i = 0; i < 20000; ++i) {
            if (rng() % 8 == 0) {
                data += static_cast<char>(rng() % 2 ? '\n' : 'a' + rng() % 26);
                continue;
            }
            const unsigned c = all[rng() % all.size()];
            put_code(data, c);
            hkscs += !((c >= 0xA140 && c <= 0xA3BF) || (c >= 0xA440 && c <= 0xC67E) || (c >= 0xC940 && c <= 0xF9D5));
            added += (c >= 0x877A && c <= 0x877E) || (c >= 0x87A1 && c <= 0x87DF);
            over += beyond.count(c);
        }
        const fs::path f = io / "random.big5";
        write_file(f, data);
        const outcome r = tool({"--detect", f.string()});
        EXPECT_EQ(r.out, f.string() + ": big5-hkscs-2008: hkscs " + std::to_string(hkscs) + ", added_2008 " +
                             std::to_string(added) + ", beyond_bmp " + std::to_string(over) + "\n");
    }
}

TEST_F(Tree, DetectWritesFileNamesAsJsonStrings)
{
    // Each row: a file name and how JSON spells it.
    struct row {
        std::string name;
        const char *json;
    };
    const row rows[] = {
        {"q\"uo\\te", R"(q\"uo\\te)"},
        {"tab\there", R"(tab\there)"},
        {"ctl\x01", R"(ctl\u0001)"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},   // UTF-8 stays as it is
        {"n\xA4\xA4", R"(n\uDCA4\uDCA4)"}, // no UTF-8: each high byte as a lone low surrogate
    };
    for (const row &r : rows) {
        write_file(io / r.name, "x");
        const outcome o = tool({"--detect", "--format=json", (io / r.name).string()});
        EXPECT_EQ(o.out, "{\"file\":\"" + io.string() + "/" + r.json +
                             R"(","kind":"ascii","hkscs":0,"added_2008":0,"beyond_bmp":0,"plain_big5":true})" "\n")
            << r.json;
    }
}

// ---- --check -----------------------------------------------------------------

TEST_F(Tree, CheckReportsEveryErrorWithLineColumnAndOffset)
{
    // Each row: why, the options, the input, the lines after "NAME:", and
    // the exit status.
    struct row {
        const char *why;
        std::vector<std::string> args;
        std::string data;
        std::vector<std::string> lines;
        int status;
    };
    const row rows[] = {
        {"clean Big5", {}, "ab\n\xA4\xA4\xA4\xE5\n", {}, 0},
        {"illegal bytes on two lines, columns in characters",
         {},
         "ab\n\xA4\xA4\xFF\xA4\xE5\n\x87\x45x\x80\n",
         {"2:2: byte offset 5: bytes FF (illegal input sequence)",
          "3:3: byte offset 12: bytes 80 (illegal input sequence)"},
         1},
        {"a cut character at the end", {}, "\xA4\xA4\n\xA4", {"2:1: byte offset 3: bytes A4 (incomplete character at the end of the input)"}, 1},
        {"a lead byte before an ASCII byte: one bad byte, then the ASCII", {}, "x\xA4\x0A" "y\xFF", {"1:2: byte offset 1: bytes A4 (illegal input sequence)", "2:2: byte offset 4: bytes FF (illegal input sequence)"}, 1},
        {"beyond U+FFFF has no form in UCS-2BE; the illegal byte after it too",
         {"-t", "UCS-2BE"},
         "a\x87\x45\x80",
         {"1:2: byte offset 1: bytes 87 45 (no form in UCS-2BE)", "1:3: byte offset 3: bytes 80 (illegal input sequence)"},
         1},
        {"from UTF-8: columns of the input's characters; an emoji has no Big5 form",
         {"-f", "UTF-8", "-t", "BIG5-HKSCS:2008"},
         "a\xE4\xB8\xAD\n\xF0\xA7\x89\xA7 \xFF b\xF0\x9F\x98\x80",
         {"2:3: byte offset 10: bytes FF (illegal input sequence)",
          "2:6: byte offset 13: bytes F0 9F 98 80 (no form in BIG5-HKSCS:2008)"},
         1},
        {"policies that let a conversion succeed: reported, exit 0",
         {"-f", "UTF-8", "-t", "BIG5-HKSCS:2008", "--illegal=subst", "--unmappable=subst"},
         "\xFF\xF0\x9F\x98\x80",
         {"1:1: byte offset 0: bytes FF (illegal input sequence)",
          "1:2: byte offset 1: bytes F0 9F 98 80 (no form in BIG5-HKSCS:2008)"},
         0},
        {"the limit per file",
         {"--max-errors=2"},
         "\xFF\xFF\xFF\xFF",
         {"1:1: byte offset 0: bytes FF (illegal input sequence)", "1:2: byte offset 1: bytes FF (illegal input sequence)"},
         1},
    };
    for (const row &r : rows) {
        const fs::path f = io / "in";
        write_file(f, r.data);
        std::vector<std::string> args{"--check"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back(f.string());
        const outcome o = tool(args);
        std::string want;
        for (const std::string &l : r.lines)
            want += f.string() + ":" + l + "\n";
        if (std::string(r.why) == "the limit per file")
            want += f.string() + ": more errors after 2; the rest of the file is not checked (--max-errors)\n";
        EXPECT_EQ(o.out, want) << r.why << "\n" << o.err;
        EXPECT_EQ(o.status, r.status) << r.why << ": " << o.err;
        EXPECT_EQ(read_file(f), r.data) << r.why;
    }
}

// Every illegal sequence --check names is one a conversion meets: with
// the stop policy, converting from each reported offset on stops at once
// at that offset; and on random damaged input the offsets --check gives
// are exactly where a conversion under --illegal=hex writes its escapes.
TEST_F(Tree, CheckFindsWhatTheConversionFindsOnRandomDamagedInput)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::string data = big5_text(rng, 400, true);
        for (int k = 0; k < 5; ++k)
            data[rng() % data.size()] = static_cast<char>(0x80 + rng() % 2 * 0x7F); // 0x80 or 0xFF
        const fs::path f = io / "damaged";
        write_file(f, data);
        const outcome check = tool({"--check", "--max-errors=0", f.string()});
        // Offsets of the escapes the module writes under CV_HEX_ILLEGAL:
        // the same bytes, as "IL--XX" in the output, one per byte.
        const outcome hex = tool({"--illegal=hex", f.string()});
        std::size_t escapes = 0;
        for (std::size_t at = hex.out.find("IL--"); at != std::string::npos; at = hex.out.find("IL--", at + 1))
            ++escapes;
        std::size_t bytes_named = 0;
        std::istringstream lines(check.out);
        std::string line;
        while (std::getline(lines, line)) {
            const auto b = line.find("bytes ");
            const auto e = line.find(" (", b);
            ASSERT_NE(b, std::string::npos) << line;
            bytes_named += (e - b - 6 + 1) / 3;
        }
        EXPECT_EQ(bytes_named, escapes) << check.out << "\n" << hex.out;
        EXPECT_EQ(check.status, escapes ? 1 : 0);
    }
}

} // namespace
