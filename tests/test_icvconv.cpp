// icvconv run as a user runs it: files and standard streams, every policy
// option, the error messages and exit statuses, -o with its temporary file,
// and inputs larger than the tool's buffers.

#include <icv/icv_host.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kit/icv_pairs.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t OTHER_USER = 65534;       // "nobody", for the cases that need a second user

// Why the second user cannot run the tool here ("" when it can): every
// directory above the tool, the test's scratch directory and the build's
// module directory must let others pass (a clone under a private home or
// a mode-0700 temporary directory does not).
std::string other_user_blocked(const fs::path &scratch)
{
    for (const fs::path &p : {fs::path(ICVCONV_EXE).parent_path(), scratch, fs::path(ICV_BUILD_MODULE_DIR),
                              fs::path(HOST_TEST_MODULE_DIR)}) {
        for (fs::path d = p; !d.empty(); d = d.parent_path()) {
            struct stat st;
            if (::stat(d.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
                return d.string() + " is closed to other users";
            if (d == d.root_path())
                break;
        }
    }
    return "";
}

using tooltest::outcome;
using tooltest::read_file;
using tooltest::write_file;

// A scratch directory per test.
class Icvconv : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / ("icvconv_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        unsetenv("ICV_MODULE_PATH");
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string &name, const std::string &data)
    {
        write_file(dir / name, data);
        return dir / name;
    }

    // Runs icvconv with `-t UCS-2BE` (the target most cases here check;
    // a later -t overrides it) and the arguments.
    outcome run(const std::vector<std::string> &args, const std::string &input = "",
                const std::vector<std::string> &env = {}, uid_t as_user = 0)
    {
        std::vector<std::string> with_target = {"-t", "UCS-2BE"};
        with_target.insert(with_target.end(), args.begin(), args.end());
        return run_as_given(with_target, input, env, as_user);
    }

    // Runs icvconv with the arguments, standard input from `input`, and
    // standard output and error into files.
    outcome run_as_given(const std::vector<std::string> &args, const std::string &input = "",
                         const std::vector<std::string> &env = {}, uid_t as_user = 0)
    {
        return tooltest::run_tool(dir, args, input, tooltest::delivery::file, 1, 97, {env, as_user});
    }

    // Files in the scratch directory other than the given ones (leftover
    // temporary files).
    std::vector<std::string> others(const std::vector<std::string> &known)
    {
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (std::find(known.begin(), known.end(), n) == known.end())
                left.push_back(n);
        }
        return left;
    }

    fs::path dir;
};

using tooltest::ucs2;

// Every spelling of every target of a pair that reads Big5 (the build's
// pair list and the encodings' spellings), and its name in lower case (a
// name is matched whatever its case), with the encoding each names.
std::vector<std::pair<std::string, std::string>> target_spellings()
{
    static const std::pair<const char *, const char *> spellings[] = {
#include "icv_encoding_aliases.inc"
    };
    std::vector<std::pair<std::string, std::string>> v;
    for (const icvkit::pair_desc &p : icvkit::PAIRS) {
        if (!icvkit::reads_big5(p))
            continue;
        std::string lower = p.to;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        v.emplace_back(lower, p.to);
        for (const auto &[spelling, name] : spellings)
            if (std::string(name) == p.to)
                v.emplace_back(spelling, p.to);
    }
    return v;
}

// What the module itself makes of the whole input with the flag word, in
// one call and a flush: the reference for the tool's policies.
std::string module_output(const std::string &in, int flags, const char *to = "UCS-2BE")
{
    icv_converter *cv = icv_host_open(to, "BIG5-HKSCS:2008", flags);
    EXPECT_NE(cv, nullptr) << icv_host_last_error();
    std::string out(in.size() * 32 + 16, '\0');
    const char *ip = in.data();
    std::size_t il = in.size();
    char *op = out.data();
    std::size_t ol = out.size();
    EXPECT_NE(icv_host_convert(cv, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << icv_host_last_error();
    EXPECT_NE(icv_host_reset(cv, &op, &ol), static_cast<std::size_t>(-1));
    icv_host_close(cv);
    out.resize(out.size() - ol);
    return out;
}

// Text with every kind of character: ASCII, Big5, HKSCS, composed, beyond
// U+FFFF.
const std::string SAMPLE = "Hi \xA4\xA4\xA4\xE5 \x88\x62\x88\xA5 \x87\x45 \xA1\x40!\n";
const std::string SAMPLE_UCS2 = std::string("\0H\0i\0 \x4E\x2D\x65\x87\0 \0\xCA\x03\x04\0\xEA\x03\x0C\0 \0?\0 \x30\0\0!\0\n", 32);

TEST_F(Icvconv, FileToStandardOutput)
{
    ASSERT_EQ(module_output(SAMPLE, 0), SAMPLE_UCS2);
    const outcome r = run({"--unmappable=subst", file("in.txt", SAMPLE).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, SAMPLE_UCS2);
    EXPECT_EQ(r.err, "");
}

// Without -t the output is UTF-8, which holds every character (nothing to
// stop at); each target is reached by name, and -l lists every installed
// pair.
TEST_F(Icvconv, DefaultTargetIsUtf8AndEveryTargetByName)
{
    const outcome plain = run_as_given({}, SAMPLE);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "Hi 中文 Ê̄ê̌ 𧉧 　!\n");
    EXPECT_TRUE(plain.out == module_output(SAMPLE, 0, "UTF-8"));
    for (const auto &[to, name] : target_spellings()) {
        const outcome r = run_as_given({"-t", to, "--unmappable=subst"}, SAMPLE);
        EXPECT_EQ(r.status, 0) << to << ": " << r.err;
        EXPECT_TRUE(r.out == module_output(SAMPLE, 0, name.c_str())) << to;
    }
    const outcome list = run_as_given({"-l"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::size_t modules = 0;
    for (const auto &e : fs::directory_iterator(ICV_BUILD_MODULE_DIR)) {
        const std::string name = e.path().filename().string();
        const auto sep = name.find('%');
        if (sep == std::string::npos || !name.ends_with(".so"))
            continue;
        ++modules;
        const std::string pair = name.substr(0, sep) + " -> " + name.substr(sep + 1, name.size() - sep - 4);
        EXPECT_NE(list.out.find(pair + "\t"), std::string::npos) << pair << " not in:\n" << list.out;
    }
    EXPECT_GE(modules, 4u);
    const outcome help = run_as_given({"--help"});
    EXPECT_NE(help.out.find("(default UTF-8)"), std::string::npos) << help.out;
}

TEST_F(Icvconv, StandardInputDashAndSeveralFilesInOrder)
{
    const outcome piped = run({"--unmappable=subst"}, SAMPLE);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, SAMPLE_UCS2);
    const fs::path a = file("a", "one\n"), b = file("b", "\xA4\x40");
    const outcome many = run({"-f", "big5hkscs2008", "-t", "ucs2be", a.string(), "-", b.string()}, "two\n");
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.out, ucs2("one\ntwo\n") + std::string("\x4E\x00", 2));
}

TEST_F(Icvconv, OutputFileIsWrittenAndPermissionsOfAReplacedFileKept)
{
    const fs::path out = dir / "out.ucs2";
    write_file(out, "old");
    ::chmod(out.c_str(), 0640);
    const outcome r = run({"--unmappable=subst", "-o", out.string(), file("in", SAMPLE).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(out), SAMPLE_UCS2);
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(others({"out.ucs2", "in"}), std::vector<std::string>{});
}

TEST_F(Icvconv, SameFileInAndOut)
{
    const fs::path f = file("text", SAMPLE);
    const outcome ok = run({"--unmappable=subst", "-o", f.string(), f.string()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(read_file(f), SAMPLE_UCS2);
    // A failed run leaves the file as it was and no temporary file behind.
    const std::string bad = "good\x80" + std::string(100000, 'x');
    write_file(f, bad);
    const outcome failed = run({"-o", f.string(), f.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(read_file(f), bad);
    EXPECT_EQ(others({"text"}), std::vector<std::string>{});
}

// An illegal byte far into a file larger than the tool's buffers, and a
// two-byte unmapped code split across the first read boundary.
TEST_F(Icvconv, IllegalSequenceInALargeFileAtAKnownOffset)
{
    struct row {
        std::size_t offset;
        std::string bad, shown;
    };
    for (const row &c : {row{3'000'001, "\x80", "80"}, row{65'535, "\x81\x40", "81 40"}, row{65'536, "\xFF", "FF"}}) {
        std::string in;
        while (in.size() < c.offset)
            in += in.size() % 3 == 0 && c.offset - in.size() >= 2 ? "\xA4\x40" : "a";
        const std::string head = in;
        in += c.bad + std::string(1'000'000, 'z');
        const fs::path f = file("big.txt", in);
        const outcome r = run({f.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "icvconv: " + f.string() + ": illegal input sequence at byte offset " +
                             std::to_string(c.offset) + " (bytes: " + c.shown + ")\n");
        // Everything before it was converted and written.
        EXPECT_TRUE(r.out == module_output(head, 0)) << c.offset;
    }
}

TEST_F(Icvconv, TruncatedLastCharacter)
{
    const fs::path f = file("cut", "ab\xA4\x40\xA4");
    const outcome r = run({f.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "icvconv: " + f.string() + ": incomplete character at end of input (byte offset 4: A4)\n");
    EXPECT_EQ(r.out, ucs2("ab") + std::string("\x4E\x00", 2));
    // Under -c and the replacing policies it is one more illegal
    // sequence, and the rest is kept (also with -o).
    struct row {
        std::vector<std::string> args;
        int status;
        std::string tail;
    };
    const std::string head = ucs2("ab") + std::string("\x4E\x00", 2);
    for (const row &c : {row{{"-c"}, 1, ""}, row{{"--illegal=drop"}, 0, ""}, row{{"--illegal=subst"}, 0, ucs2("?")},
                         row{{"--illegal=hex"}, 0, ucs2("IL--A4")}}) {
        std::vector<std::string> args = c.args;
        args.push_back(f.string());
        const outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(r.out == head + c.tail) << c.args[0];
        const fs::path out = dir / "out";
        args.insert(args.begin(), {"-o", out.string()});
        EXPECT_EQ(run(args).status, c.status) << c.args[0];
        EXPECT_TRUE(read_file(out) == head + c.tail) << c.args[0];
        fs::remove(out);
    }
    // Over standard input, which arrives in pieces, the same.
    const outcome piped = run({}, "\xA4\x40\x88");
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("(standard input): incomplete character at end of input (byte offset 2: 88)"),
              std::string::npos)
        << piped.err;
}

// Each policy option against the module's own policy for the same input,
// with the exit status and the counts it must report.
TEST_F(Icvconv, EveryPolicyOption)
{
    // Illegal: 0x80, a stray lead before a line feed, a lead before 0xFF,
    // an unmapped code, a lead before a lead byte of a character beyond
    // U+FFFF.  Non-identical: that character and one more.
    const std::string in = "a\x80" "b\x88\nc\xA1\xFF" "d\x81\x40" "e\xA1\x87\x45" "f\x8B\xC3" "g";
    struct row {
        std::vector<std::string> args;
        int flags;     // the module's flags for the same result
        int status;
        std::string stats; // expected counts in the --stats line
    };
    const row rows[] = {
        {{"-c"}, CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL, 1, "replaced: 0, dropped: 5, non-identical: 4"},
        {{"--illegal=drop", "--unmappable=subst"}, CV_DROP_ILLEGAL, 0, "replaced: 0, dropped: 5, non-identical: 4"},
        {{"--illegal=subst", "--unmappable=subst"}, CV_SUBST_INVALID, 0, "replaced: 5, dropped: 0, non-identical: 4"},
        {{"--illegal=hex", "--unmappable=subst"}, CV_HEX_ILLEGAL, 0, "replaced: 5, dropped: 0, non-identical: 4"},
        {{"--illegal=hex", "--unmappable=drop"}, CV_HEX_ILLEGAL | CV_DROP_NON_IDENTICAL, 0,
         "replaced: 5, dropped: 0, non-identical: 4"},
        {{"--illegal=drop", "--unmappable=hex"}, CV_DROP_ILLEGAL | CV_HEX_NON_IDENTICAL, 0,
         "replaced: 0, dropped: 5, non-identical: 4"},
        {{"--illegal=subst", "--unmappable=translit"}, CV_SUBST_INVALID | CV_TRANSLIT, 0, "replaced: 5"},
    };
    const fs::path f = file("mixed", in);
    for (const row &c : rows) {
        std::vector<std::string> args = c.args;
        args.push_back("--stats");
        args.push_back(f.string());
        const outcome r = run(args);
        const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_TRUE(r.out == module_output(in, c.flags)) << what;
        EXPECT_NE(r.err.find("bytes in: " + std::to_string(in.size()) + ", bytes out: " + std::to_string(r.out.size())),
                  std::string::npos)
            << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.stats), std::string::npos) << what << ": " << r.err;
    }
    // Anchors that do not lean on the module: the escapes as written.
    EXPECT_EQ(run({"--illegal=hex"}, "x\x80").out, ucs2("xIL--80"));
    EXPECT_EQ(run({"--unmappable=hex"}, "\x87\x45").out, ucs2("NI--87NI--45"));
    EXPECT_EQ(run({"--illegal=subst"}, "\x88\n").out, ucs2("?\n"));
    EXPECT_EQ(run({"--unmappable=subst"}, "\x87\x45").out, ucs2("?"));
}

// Long runs of damaged input, with "?" of their own between them, and a
// run cut by the tool's read buffer: --stats counts each illegal sequence
// once, as many as the "?" the module writes for them.
TEST_F(Icvconv, StatsCountEveryIllegalSequenceOfLongRuns)
{
    std::string in;
    for (int i = 0; i < 3000; ++i)
        in += i % 500 == 0 ? "ok?\x81\x82\x80" : "\x81\x82";
    in += std::string(70'000 - in.size() % 70'000, '\x81') + "x";
    const std::string subst = module_output(in, CV_SUBST_INVALID);
    std::size_t marks = 0;
    for (std::size_t i = 0; i + 1 < subst.size(); i += 2)
        marks += subst[i] == 0 && subst[i + 1] == '?';
    const std::size_t literal = static_cast<std::size_t>(std::count(in.begin(), in.end(), '?'));
    const std::size_t expected = marks - literal;
    const fs::path f = file("runs", in);
    for (const char *policy : {"--illegal=subst", "--illegal=hex", "--illegal=drop"}) {
        const outcome r = run({policy, "--stats", f.string()});
        const std::string n = std::to_string(expected);
        const std::string counts = std::string(policy) == "--illegal=drop" ? "replaced: 0, dropped: " + n
                                                                            : "replaced: " + n + ", dropped: 0";
        EXPECT_NE(r.err.find(counts), std::string::npos) << policy << ": " << r.err;
    }
    const outcome c = run({"-c", "--stats", f.string()}, "");
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find(std::to_string(expected) + " illegal input sequences dropped (first at byte offset 3"),
              std::string::npos)
        << c.err;
    // Without --stats, -c looks only for the first.
    const outcome first = run({"-c", f.string()}, "");
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.err.find("illegal input sequences dropped (the first at byte offset 3"), std::string::npos)
        << first.err;
    EXPECT_TRUE(first.out == c.out);
}

// The first character without a form in the target stops the run wherever
// it sits: after clean text or after damage made only of lead bytes, at or
// across the tool's read boundary, and -c reports a drop that comes only
// after such damage.
TEST_F(Icvconv, UnmappableCharacterIsFoundWhereverReadsEnd)
{
    for (const std::size_t offset : {std::size_t{65'534}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{70'001}}) {
        for (const std::string filler : {"a", "\x81\x82"}) {
            std::string in;
            while (in.size() + filler.size() <= offset)
                in += filler;
            in.resize(offset, 'b');
            const std::string head = in;
            in += "\x87\x45" + std::string(100'000, '\x81') + "z";
            const fs::path f = file("in", in);
            const outcome r = run({"--illegal=hex", f.string()});
            EXPECT_EQ(r.status, 1) << offset;
            EXPECT_NE(r.err.find("cannot convert character at byte offset " + std::to_string(offset) + " (bytes: 87 45"),
                      std::string::npos)
                << offset << ": " << r.err;
            // What the module makes of the bytes before it (a lead byte
            // last is illegal there, as before a space), the space taken
            // off again.
            std::string before = module_output(head + " ", CV_HEX_ILLEGAL);
            before.resize(before.size() - 2);
            EXPECT_TRUE(r.out == before) << offset;
            const outcome c = run({"-c", "-s", f.string()});
            EXPECT_EQ(c.status, 1) << offset;
            EXPECT_TRUE(c.out == module_output(in, CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL)) << offset;
        }
    }
    // Nothing but lead bytes: every call ends inside a character.
    const outcome leads = run({"-c"}, std::string(200'000, '\x81'));
    EXPECT_EQ(leads.status, 1);
    EXPECT_NE(leads.err.find("illegal input sequences dropped (the first at byte offset 0"), std::string::npos)
        << leads.err;
}

// Reads that end inside what the module holds: the output is the module's
// for the whole input in one call, in input order.  Each row's input goes
// through a pipe cut at the offsets given, with a pause after each piece.
TEST_F(Icvconv, ReadsThatEndInsideHeldInputKeepItsOrder)
{
    struct row {
        const char *why;
        std::vector<std::string> args;
        std::string in;
        std::vector<std::size_t> cuts;
        int status;
        std::string out;
    };
    const row rows[] = {
        // A base letter (U+00CA) held for a mark, then a character beyond
        // U+FFFF cut by the read, without a Big5 form: the letter is
        // written before the run stops there.
        {"held letter, then a character without a form across reads",
         {"-f", "UTF-16LE", "-t", "BIG5-HKSCS:2008"},
         std::string("A\0\xCA\0\x40\xD8\xFF\xDF" "B\0", 10),
         {6},
         1,
         "\x41\x88\x66"},
        // The held letter comes out before the replacement of a cut last
        // character, as the module writes it.
        {"held letter, then a cut last character",
         {"-f", "UTF-8", "-t", "BIG5-HKSCS:2008", "--illegal=subst"},
         "A\xC3\x8A\xE2",
         {},
         0,
         "\x41\x88\x66?"},
        {"held letter, then a cut last character, the letter read alone",
         {"-f", "UTF-8", "-t", "BIG5-HKSCS:2008", "--illegal=subst"},
         "A\xC3\x8A\xE2",
         {3},
         0,
         "\x41\x88\x66?"},
        // An escape's beginning, held, then a cut lead byte: the held
        // characters first, then the cut byte's escape.
        {"escape prefix, then a cut last lead byte",
         {"-t", "UTF-8", "--illegal=hex", "--unhex=illegal"},
         "xIL--\xA4",
         {3},
         0,
         "xIL--IL--A4"},
    };
    for (const row &c : rows) {
        const outcome r = tooltest::run_tool(dir, c.args, c.in, tooltest::delivery::pieces, 1, 97, {}, c.cuts);
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.err;
        EXPECT_EQ(tooltest::hex(r.out), tooltest::hex(c.out)) << c.why;
    }
}

TEST_F(Icvconv, WithoutAPolicyTheFirstIllegalSequenceStops)
{
    const outcome r = run({}, "ab\x81\x40" "cd");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ucs2("ab"));
    EXPECT_EQ(r.err, "icvconv: (standard input): illegal input sequence at byte offset 2 (bytes: 81 40)\n");
    // -c goes on, drops it, and still fails, saying so.
    const outcome c = run({"-c"}, "ab\x81\x40" "cd");
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, ucs2("abcd"));
    EXPECT_NE(c.err.find("illegal input sequences dropped (the first at byte offset 2"), std::string::npos) << c.err;
    const outcome counted = run({"-c", "--stats"}, "ab\x81\x40" "cd\x80");
    EXPECT_EQ(counted.status, 1);
    EXPECT_NE(counted.err.find("2 illegal input sequences dropped (first at byte offset 2"), std::string::npos)
        << counted.err;
}

TEST_F(Icvconv, UnhexRestoresEscapedBytes)
{
    struct row {
        const char *choice;
        int flags;
    } rows[] = {{"illegal", CV_UNHEX_ILLEGAL},
                {"non-identical", CV_UNHEX_NON_IDENTICAL},
                {"both", CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL}};
    const std::string in = "xIL--41yNI--42z";
    for (const row &c : rows) {
        const outcome r = run({std::string("--unhex=") + c.choice}, in);
        EXPECT_EQ(r.status, 0) << c.choice << ": " << r.err;
        EXPECT_TRUE(r.out == module_output(in, c.flags)) << c.choice;
        EXPECT_NE(r.out, ucs2(in)) << c.choice;
    }
}

TEST_F(Icvconv, UnknownAndUnacceptableEncodingNames)
{
    const outcome unknown = run({"-t", "EBCDIC-XYZ"}, "a");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no conversion from BIG5-HKSCS:2008 to EBCDIC-XYZ"), std::string::npos)
        << unknown.err;
    for (const char *name : {"../../etc/passwd", "/tmp/x", "sub/dir", ".."}) {
        const outcome r = run({"-f", name}, "a");
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_NE(r.err.find("unacceptable source encoding name"), std::string::npos) << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
    }
}

TEST_F(Icvconv, ModuleOfUnknownVersion)
{
    const std::string modules = std::string(HOST_TEST_MODULE_DIR) + "/badversion";
    const outcome r = run({}, "a", {"ICV_MODULE_PATH=" + modules});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(modules + "/BIG5-HKSCS2008%UCS-2BE.so"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("version 99 is not supported"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Icvconv, UsageAndIOErrorsExit2)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--illegal=maybe"}, {"--unmappable=guess"}, {"--unhex=all"}, {"--bogus"}, {"-f"}, {"-c", "--illegal=hex"},
        {"-o", (dir / "no" / "such" / "dir").string()}, {"-o", dir.string()}};
    for (const auto &args : bad) {
        const outcome r = run(args, "a");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err, "") << args[0];
    }
    EXPECT_EQ(others({}), std::vector<std::string>{});
}

TEST_F(Icvconv, ListHelpVersion)
{
    const outcome list = run({"-l"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("BIG5-HKSCS2008 -> UCS-2BE"), std::string::npos) << list.out;
    const outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *needle : {"--illegal=POLICY", "--unmappable=POLICY", "--unhex=WHICH", "Exit status", "  2  "})
        EXPECT_NE(help.out.find(needle), std::string::npos) << needle;
    const outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("icvconv ", 0), 0u) << version.out;
}

// Output much larger than the output buffer, with characters and escapes
// that straddle every buffer boundary.
TEST_F(Icvconv, LargeInputThroughStandardStreams)
{
    std::string in;
    for (int i = 0; in.size() < 1'500'000; ++i)
        in += i % 7 == 0 ? "\x87\x45" : i % 5 == 0 ? "\x88\x62" : i % 3 == 0 ? "\xA4\x40" : "q";
    const outcome r = run({"--unmappable=hex", "--stats"}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == module_output(in, CV_HEX_NON_IDENTICAL));
}

// The shipped sample converts cleanly to the default target, UTF-8: the
// composed characters as letter and mark, the six characters beyond U+FFFF
// as themselves; to UCS-2BE they become "?", twelve source bytes counted.
TEST_F(Icvconv, ShippedSample)
{
    const std::string sample = std::string(ICV_SOURCE_DIR) + "/samples/hongkong.big5hkscs";
    const outcome r = run_as_given({"--stats", sample});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("replaced: 0, dropped: 0, non-identical: 0"), std::string::npos) << r.err;
    for (const char *line : {"Big5:      香港特別行政區，維多利亞港的夜景。\n", "HKSCS:     佢哋喺度食緊嘢，唔該晒！冇問題啦。\n",
                             "Composed:  Ê̄ Ê̌ ê̄ ê̌\n", "Beyond BMP (no UCS-2 form): 𧉧𧲱𧳅𤊿𣘗𧍒\n",
                             "ASCII:     Hello from Hong Kong, 2008. 0123456789\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    const outcome as_ucs2 = run({"--unmappable=subst", "--stats", sample});
    EXPECT_EQ(as_ucs2.status, 0) << as_ucs2.err;
    EXPECT_NE(as_ucs2.err.find("replaced: 0, dropped: 0, non-identical: 12"), std::string::npos) << as_ucs2.err;
    EXPECT_NE(as_ucs2.out.find(ucs2(": ??????\n")), std::string::npos);
}

// --progress draws on a terminal only: standard error on a pseudo-terminal
// gets the bar, a file gets nothing; the output is the same either way.
TEST_F(Icvconv, ProgressOnlyOnATerminal)
{
    const fs::path f = file("big", std::string(2'000'000, 'p'));
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const fs::path out = dir / "out";
    const pid_t pid = fork();
    if (pid == 0) {
        const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        ::dup2(tty, 2);
        ::execl(ICVCONV_EXE, ICVCONV_EXE, "--progress", "-o", out.c_str(), f.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string drawn;
    char buf[4096];
    int status = 0;
    for (;;) {
        // Keep the terminal drained while the tool runs.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            drawn.append(buf, static_cast<std::size_t>(n));
        if (done == pid)
            break;
        ::usleep(10'000);
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(drawn.find("100%"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("MiB/s"), std::string::npos) << drawn;
    EXPECT_EQ(fs::file_size(out), 2'000'000u); // UTF-8, the default target
    const outcome plain = run({"--progress", f.string()});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
}

// A run ended by a signal while writing with -o leaves neither a temporary
// file nor a partial output behind, whichever signal it is.
TEST_F(Icvconv, InterruptedRunLeavesNoFiles)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM, SIGXFSZ}) {
        int feed[2];
        ASSERT_EQ(::pipe(feed), 0);
        const fs::path out = dir / "out";
        const pid_t pid = fork();
        if (pid == 0) {
            ::dup2(feed[0], 0);
            ::close(feed[1]);
            ::execl(ICVCONV_EXE, ICVCONV_EXE, "-o", out.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ::close(feed[0]);
        const std::string chunk(100'000, 'k');
        ASSERT_EQ(::write(feed[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        // Wait until the tool holds its temporary file (named or not) in
        // the directory, then end the run.
        auto holds_temp = [&] {
            std::error_code ec;
            for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                const std::string target = fs::read_symlink(e.path(), ec).string();
                if (target.rfind(dir.string() + "/", 0) == 0)
                    return true;
            }
            return false;
        };
        for (int i = 0; i < 500 && !holds_temp(); ++i)
            ::usleep(10'000);
        ASSERT_TRUE(holds_temp());
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(feed[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
        EXPECT_EQ(others({}), std::vector<std::string>{}) << sig;
    }
}

// ---- -o: where the path leads, and what the file is ----------------------

struct stat stat_of(const fs::path &p)
{
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

bool running_as_root() { return ::geteuid() == 0; }

TEST_F(Icvconv, OutputThroughASymlinkWritesTheFileItNames)
{
    const fs::path real = dir / "real.txt", link = dir / "link.txt";
    write_file(real, "old");
    fs::create_symlink(real, link);
    const outcome r = run({"-o", link.string()}, "ab");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), ucs2("ab"));
    EXPECT_EQ(others({"real.txt", "link.txt"}), std::vector<std::string>{});
}

TEST_F(Icvconv, OutputToAFifoIsWrittenDirectly)
{
    const fs::path fifo = dir / "fifo", got = dir / "got";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        const int in = ::open(fifo.c_str(), O_RDONLY), out = ::open(got.c_str(), O_WRONLY | O_CREAT, 0600);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(in, buf, sizeof buf)) > 0)
            if (::write(out, buf, static_cast<std::size_t>(n)) != n)
                _exit(1);
        _exit(0);
    }
    const outcome r = run({"-o", fifo.string()}, "fifo");
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(got), ucs2("fifo"));
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
}

TEST_F(Icvconv, OutputToACharacterDeviceIsWrittenDirectly)
{
    if (!running_as_root())
        GTEST_SKIP() << "making a device node needs root";
    const fs::path node = dir / "null";
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    const outcome r = run({"-o", node.string()}, "gone");
    EXPECT_EQ(r.status, 0) << r.err;
    const struct stat st = stat_of(node);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// A replaced file keeps its owner, group and mode, set-id bits included,
// where the tool may set them; run by a user who cannot give the file its
// owner back, the set-id bits go.
TEST_F(Icvconv, ReplacedFileKeepsOwnerGroupAndModeOrLosesItsSetIdBits)
{
    if (!running_as_root())
        GTEST_SKIP() << "files of another user need root";
    const fs::path theirs = dir / "theirs";
    write_file(theirs, "old");
    ASSERT_EQ(::chown(theirs.c_str(), OTHER_USER, OTHER_USER), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 06750), 0);
    const outcome r = run({"-o", theirs.string()}, "new");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(theirs), ucs2("new"));
    struct stat st = stat_of(theirs);
    EXPECT_EQ(st.st_uid, OTHER_USER);
    EXPECT_EQ(st.st_gid, OTHER_USER);
    EXPECT_EQ(st.st_mode & 07777, 06750u);

    // Root's set-id file in a directory the other user may write, replaced
    // by that user: the new file is theirs, so no set-id bit stays.
    const fs::path open_dir = dir / "shared";
    fs::create_directory(open_dir);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    const fs::path roots = open_dir / "roots";
    write_file(roots, "old");
    ASSERT_EQ(::chmod(roots.c_str(), 06777), 0);
    if (const std::string why = other_user_blocked(dir); !why.empty())
        GTEST_SKIP() << "the case of another user's run is skipped: " << why;
    const outcome other = run({"-o", roots.string()}, "new", {}, OTHER_USER);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(read_file(roots), ucs2("new"));
    st = stat_of(roots);
    EXPECT_EQ(st.st_mode & 06000, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(Icvconv, FileWithTwoHardLinksKeepsThem)
{
    const fs::path a = dir / "a", b = dir / "b";
    write_file(a, "old");
    fs::create_hard_link(a, b);
    const outcome r = run({"-o", a.string()}, "linked");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(a), ucs2("linked"));
    EXPECT_EQ(read_file(b), ucs2("linked"));
    EXPECT_EQ(stat_of(a).st_ino, stat_of(b).st_ino);
    EXPECT_EQ(stat_of(a).st_nlink, 2u);
    EXPECT_EQ(others({"a", "b"}), std::vector<std::string>{});
}

// A read-only file: refused to a user who may not write it, written (and
// kept read-only) for root, who may, as iconv -o does.
TEST_F(Icvconv, ReadOnlyFileIsRefusedUnlessTheUserMayWriteIt)
{
    const fs::path ro = dir / "ro";
    write_file(ro, "keep");
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    if (running_as_root()) {
        fs::permissions(dir, fs::perms::all);
        if (const std::string why = other_user_blocked(dir); !why.empty())
            GTEST_SKIP() << "another user's run is skipped: " << why;
        const outcome other = run({"-o", ro.string()}, "x", {}, OTHER_USER);
        EXPECT_EQ(other.status, 2);
        EXPECT_NE(other.err.find("not writable"), std::string::npos) << other.err;
        EXPECT_EQ(read_file(ro), "keep");
        const outcome root = run({"-o", ro.string()}, "x");
        EXPECT_EQ(root.status, 0) << root.err;
        EXPECT_EQ(read_file(ro), ucs2("x"));
        EXPECT_EQ(stat_of(ro).st_mode & 0777, 0444u);
    } else {
        const outcome r = run({"-o", ro.string()}, "x");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(ro), "keep");
    }
}

TEST_F(Icvconv, DirectoryAsOutputIsRefusedBeforeReading)
{
    fs::create_directory(dir / "sub");
    // Standard input is a FIFO nobody writes: reading it would block.
    const fs::path fifo = dir / "in.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int keep = ::open(fifo.c_str(), O_RDWR); // lets the tool open it without blocking
    const outcome r = run({"-o", (dir / "sub").string(), fifo.string()});
    ::close(keep);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST_F(Icvconv, ClosedStandardInputIsAnErrorAndNothingIsWritten)
{
    const fs::path keep = dir / "keep.txt";
    write_file(keep, "precious");
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(STDIN_FILENO);
        ::alarm(tooltest::CHILD_TIME_LIMIT);
        ::execl(ICVCONV_EXE, ICVCONV_EXE, "-o", keep.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(read_file(keep), "precious");
    EXPECT_EQ(others({"keep.txt"}), std::vector<std::string>{});
}

// ---- Where modules come from -------------------------------------------------

// A copy of the tool in <root>/bin, with a module directory <root>/lib/iconv
// holding the stand-in module TESTA%TESTB.so.
struct relocated_tool {
    fs::path root, exe, modules;
    explicit relocated_tool(const fs::path &r) : root(r), exe(r / "bin" / "icvconv"), modules(r / "lib" / "iconv")
    {
        fs::create_directories(exe.parent_path());
        fs::create_directories(modules);
        fs::copy_file(ICVCONV_EXE, exe);
        fs::copy_file(std::string(HOST_TEST_MODULE_DIR) + "/first/TESTA%TESTB.so", modules / "TESTA%TESTB.so");
    }
};

outcome run_exe(const fs::path &exe, const std::vector<std::string> &args, const fs::path &scratch)
{
    const fs::path out = scratch / ".out", err = scratch / ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int i = ::open("/dev/null", O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                  e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(i, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::unsetenv("ICV_MODULE_PATH");
        ::alarm(tooltest::CHILD_TIME_LIMIT);
        std::vector<char *> argv{const_cast<char *>(exe.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
    return r;
}

TEST_F(Icvconv, ModuleBesideACopiedToolIsTrustedOnlyWhenNoOneElseCanWriteIt)
{
    const relocated_tool t(dir / "prefix");
    const std::vector<std::string> args = {"-f", "TESTA", "-t", "TESTB", "/dev/null"};
    ::chmod(t.modules.c_str(), 0755);
    const outcome ok = run_exe(t.exe, {"-f", "TESTA", "-t", "TESTB", "-l"}, dir);
    EXPECT_NE(ok.out.find(t.modules.string()), std::string::npos) << ok.out << ok.err;
    // Planted: the directory is writable by others.
    ::chmod(t.modules.c_str(), 0777);
    const outcome planted = run_exe(t.exe, args, dir);
    EXPECT_EQ(planted.status, 2);
    EXPECT_NE(planted.err.find("no conversion from TESTA to TESTB"), std::string::npos) << planted.err;
    ::chmod(t.modules.c_str(), 0755);
    // Planted: the module belongs to another user.
    if (running_as_root()) {
        ASSERT_EQ(::chown((t.modules / "TESTA%TESTB.so").c_str(), OTHER_USER, OTHER_USER), 0);
        const outcome theirs = run_exe(t.exe, args, dir);
        EXPECT_EQ(theirs.status, 2) << theirs.err;
    }
    // A module writable by others.
    ::chmod((t.modules / "TESTA%TESTB.so").c_str(), 0777);
    EXPECT_EQ(run_exe(t.exe, args, dir).status, 2);
}

TEST_F(Icvconv, FifoNamedLikeAModuleIsSkippedWithoutBlocking)
{
    const fs::path fifos = dir / "fifos";
    fs::create_directory(fifos);
    ASSERT_EQ(::mkfifo((fifos / "TESTA%TESTB.so").c_str(), 0644), 0);
    const std::string path = "ICV_MODULE_PATH=" + fifos.string() + ":" + HOST_TEST_MODULE_DIR + "/first";
    const outcome r = run({"-f", "TESTA", "-t", "TESTB"}, "xyz", {path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "AAA");
    const outcome list = run({"-l"}, "", {path});
    EXPECT_EQ(list.out.find(fifos.string()), std::string::npos) << list.out;
}

TEST_F(Icvconv, UnreadableModuleDirectoryIsReportedAsSuch)
{
    const fs::path closed = dir / "closed";
    fs::create_directory(closed);
    ::chmod(closed.c_str(), 0);
    fs::permissions(dir, fs::perms::all);
    const std::string path = "ICV_MODULE_PATH=" + closed.string() + ":" + HOST_TEST_MODULE_DIR + "/first";
    // Root reads any directory: the check runs as another user then.
    const uid_t user = running_as_root() ? OTHER_USER : 0;
    if (const std::string why = other_user_blocked(dir); user != 0 && !why.empty()) {
        ::chmod(closed.c_str(), 0755);
        GTEST_SKIP() << "root reads any directory and another user cannot run the tool here: " << why;
    }
    const outcome r = run({"-f", "TESTA", "-t", "TESTB"}, "x", {path}, user);
    ::chmod(closed.c_str(), 0755);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot read the module directory " + closed.string() + ": Permission denied"),
              std::string::npos)
        << r.err;
}

// ---- iconv's conventions -------------------------------------------------------

TEST_F(Icvconv, ConventionsOfIconv)
{
    const fs::path good = file("good", "ok"), missing = dir / "missing";
    const std::string beyond = "a\x87\x45z"; // U+27267 has no UCS-2 form
    struct row {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;     // expected standard output
        std::string err_has; // a piece of the message ("" for none at all)
    };
    const std::string f = good.string(), m = missing.string();
    const row rows[] = {
        // An unreadable input is reported; the rest is converted; exit 1.
        {{m, f}, "", 1, ucs2("ok"), "cannot open input file '" + m + "'"},
        {{f, m, f}, "", 1, ucs2("okok"), "No such file or directory"},
        // Suffixes of the target name.
        {{"-t", "UCS-2BE//TRANSLIT"}, beyond, 0, module_output(beyond, CV_TRANSLIT), ""},
        {{"-t", "UCS-2BE//IGNORE"}, beyond, 1, ucs2("az"), "dropped"},
        {{"-t", "ucs-2be//translit//ignore"}, "a\x80" + beyond, 1, module_output("a\x80" + beyond, CV_TRANSLIT | CV_DROP_ILLEGAL), "dropped"},
        // Names of the encoding as others spell it.
        {{"-f", "BIG5-HKSCS"}, "\xA4\x40", 0, std::string("\x4E\x00", 2), ""},
        {{"-f", "big5hkscs"}, "\xA4\x40", 0, std::string("\x4E\x00", 2), ""},
        // A character without a form in the target stops the run.
        {{}, beyond, 1, ucs2("a"), "cannot convert character at byte offset 1 (bytes: 87 45"},
        {{"-c"}, beyond, 1, ucs2("az"), "characters without a form in UCS-2BE dropped (2 input bytes)"},
        {{"--unmappable=subst"}, beyond, 0, ucs2("a?z"), ""},
        {{"-c", "--unmappable=subst"}, beyond, 0, ucs2("a?z"), ""},
        {{"-s"}, beyond, 1, ucs2("a"), ""},
        {{"--silent", "-c"}, "a\x80" "b", 1, ucs2("ab"), ""},
        // Bundled short options.
        {{"-cs"}, "a\x80" "b", 1, ucs2("ab"), ""},
        {{"-cst", "UCS-2BE"}, "a\x80" "b", 1, ucs2("ab"), ""},
        // Help, usage, version.
        {{"-?"}, "", 0, "", ""},
        {{"--usage"}, "", 0, "", ""},
        {{"-V"}, "", 0, "", ""},
        // --verbose names each file.
        {{"--verbose", f}, "", 0, ucs2("ok"), f + ":"},
        // A name that is too long says so.
        {{"-t", std::string(65, 'U')}, "a", 2, "", "is too long"},
    };
    for (const row &c : rows) {
        const outcome r = run(c.args, c.input);
        std::string what;
        for (const std::string &a : c.args)
            what += a + " ";
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        if (c.args.size() == 1 && (c.args[0] == "-?" || c.args[0] == "--usage" || c.args[0] == "-V")) {
            EXPECT_NE(r.out.find(c.args[0] == "-V" ? "icvconv " : "Usage:"), std::string::npos) << what;
            continue;
        }
        EXPECT_TRUE(r.out == c.out) << what;
        if (c.err_has.empty())
            EXPECT_EQ(r.err, "") << what;
        else
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << ": " << r.err;
    }
}

} // namespace
