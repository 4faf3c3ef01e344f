/*
 * Turns the command line into the options structure that the rest of the program runs on. Parsing
 * has two stages: a getopt loop stores plain settings and checks each value where it is met, then
 * the choices that depend on one another are settled, because their options may come in any order.
 * In that second stage the suffixes are cut from the target name, the policies for illegal and
 * unmappable input are combined, and the operands are collected and checked against the chosen
 * mode. Several results are plain pointers into argv, so argv must outlive the options.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#ifndef ICVCONV_VERSION
#define ICVCONV_VERSION "unknown"
#endif

namespace icvconv {

namespace {

// Both suffixes must stay in capitals: ends_with_nocase raises only the text it examines, so a
// small letter here would never match.
constexpr std::string_view TRANSLIT_SUFFIX = "//TRANSLIT";
constexpr std::string_view IGNORE_SUFFIX = "//IGNORE";

// Prints one complaint and the hint on standard error; the exit status is left to the caller. The
// format may hold at most one %s, filled by arg. Text typed by the user belongs in arg, where a
// percent sign is printed as it is, and not in fmt, where printf would interpret it.
void usage_error(const char *fmt, const char *arg = "")
{
    std::fprintf(stderr, "%s: ", program);
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
}

void print_usage()
{
    // One printf format with five %s, one for each usage form, matched by the five program
    // arguments below. A form added to the text needs its argument added too.
    std::printf("Usage: %s [-cls?V] [-f FROM] [-t TO[//TRANSLIT][//IGNORE]] [-o FILE] [--illegal=POLICY]\n"
                "       [--unmappable=POLICY] [--unhex=WHICH] [--stats] [--progress] [--silent] [--verbose]\n"
                "       [--list] [--help] [--usage] [--version] [FILE...]\n"
                "       %s -r [OPTION]... SRC -o DST\n"
                "       %s --in-place [-r] [--backup=SUFFIX] [--include=GLOB] [--exclude=GLOB]\n"
                "       [--skip-utf8] [-j N] [--report=FILE] PATH...\n"
                "       %s --check [--max-errors=N] [FILE...]\n"
                "       %s --detect [--format=json] [FILE...]\n",
                program, program, program, program, program);
}

void print_help()
{
    // One printf format whose three %s are, in order, the program name, the default input encoding
    // and the default output encoding. A literal percent sign added to this text would have to be
    // doubled.
    std::printf(
        "Usage: %s [-f FROM] [-t TO] [OPTION]... [FILE]...\n"
        "Convert text from one encoding to another through a conversion module.\n"
        "Reads standard input when no FILE is given or for FILE '-'.\n"
        "\n"
        "  -f, --from-code=NAME   encoding of the input (default %s)\n"
        "  -t, --to-code=NAME     encoding of the output (default %s); a suffix\n"
        "                         //TRANSLIT transliterates characters without a form\n"
        "                         in it, //IGNORE drops them and illegal input\n"
        "  -o, --output=FILE      write to FILE (see below)\n"
        "  -c                     drop illegal input and characters without a form in\n"
        "                         the output; the exit status is 1 when anything was\n"
        "                         dropped\n"
        "      --illegal=POLICY   illegal input: stop (default), drop, subst (\"?\"),\n"
        "                         hex (\"IL--XX\" per byte)\n"
        "      --unmappable=POLICY  characters without an exact form in the output:\n"
        "                         stop (default: report it, exit 1), subst (\"?\"), drop,\n"
        "                         hex (\"NI--XX\" per byte), translit (through the\n"
        "                         transliteration library)\n"
        "      --unhex=WHICH      turn escapes in the input back into bytes:\n"
        "                         illegal (\"IL--XX\"), non-identical (\"NI--XX\"), both\n"
        "  -l, --list             list the available conversions\n"
        "  -s, --silent           no messages about conversion errors\n"
        "      --verbose          name each input file as it is converted\n"
        "      --stats            print a summary on standard error\n"
        "      --progress         show a progress bar on standard error (when it is a\n"
        "                         terminal and the input size is known)\n"
        "\n"
        "Whole trees (icvconv -r SRC -o DST, icvconv --in-place [-r] PATH...):\n"
        "  -r, --recursive        mirror the tree SRC into DST (-o), or with\n"
        "                         --in-place walk the directories given\n"
        "      --in-place         convert each file where it is, atomically\n"
        "      --backup=SUFFIX    --in-place: keep a copy of each file as NAME+SUFFIX\n"
        "      --include=GLOB     convert only files whose relative path matches\n"
        "      --exclude=GLOB     leave out files and directories that match\n"
        "      --skip-utf8        leave files --detect calls ascii or utf-8\n"
        "  -j, --jobs=N           N files at once (default: the number of cores)\n"
        "      --report=FILE      a CSV line per file with its outcome\n"
        "\n"
        "Checking (nothing is written):\n"
        "      --check            report every illegal sequence and every character\n"
        "                         without a form in the target, as\n"
        "                         file:line:column: byte offset N: bytes XX (reason)\n"
        "      --max-errors=N     at most N reports per file (default 100; 0: all)\n"
        "      --detect           say whether each file is ascii, utf-8,\n"
        "                         big5-hkscs-2008 (with counts) or invalid (where)\n"
        "      --format=json      --detect: one JSON object per line\n"
        "\n"
        "  -?, --help             show this help\n"
        "      --usage            show a short usage message\n"
        "  -V, --version          show the version\n"
        "\n"
        "With -o, the file changes only when the whole run succeeds (every input read,\n"
        "no error but what -c drops); otherwise it is left as it was.  A regular file\n"
        "is replaced atomically, keeping its mode, owner, group, extended attributes\n"
        "and ACL where it can; one with several hard links gets the new contents\n"
        "copied in at the end, room reserved first and signals held; a device, FIFO\n"
        "or socket is written directly; a symbolic link is followed; a directory or a\n"
        "file you may not write is refused.\n"
        "\n"
        "Modules are looked up in the directories of ICV_MODULE_PATH (separated by\n"
        "':'), then in the installed module directory.\n"
        "\n"
        "Exit status:\n"
        "  0  success (including input replaced or dropped under --illegal= or\n"
        "     --unmappable=)\n"
        "  1  conversion error: illegal input sequence, character without a form in\n"
        "     the output, incomplete character at the end of the input, input dropped\n"
        "     under -c or //IGNORE, or an input file that cannot be read\n"
        "  2  usage error, unknown encoding, unusable module, or output error\n",
        program, DEFAULT_FROM, DEFAULT_TO);
}
// Looks a policy word up in a small table, by exact, case-sensitive comparison. The result is
// optional because 0 and -1 are both real answers here ("subst" and "stop" of --unmappable), so no
// integer is left to mean an unknown word.
std::optional<int> flag_of(std::string_view value, std::initializer_list<std::pair<const char *, int>> table)
{
    for (const auto &[name, flag] : table)
        if (value == name)
            return flag;
    return std::nullopt;
}

// Compares the end of s with a suffix already in capitals. Only a to z are folded, by hand, so the
// locale has no influence. For "big5//translit" (14 characters) and a suffix of 10, the tail
// starts at index 4 and is "//translit", which matches.
bool ends_with_nocase(std::string_view s, std::string_view suffix)
{
    // Without this test the subtraction below would wrap around for a short name, and substr would
    // throw.
    if (s.size() < suffix.size())
        return false;
    const std::string_view tail = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != suffix[i])
            return false;
    }
    return true;
}

enum long_only {
    // Long options without a short letter start at 256, above the value of any single character,
    // so one switch can serve both kinds without a clash. The later members count up from here.
    OPT_ILLEGAL = 256,
    OPT_UNMAPPABLE,
    OPT_UNHEX,
    OPT_STATS,
    OPT_PROGRESS,
    OPT_USAGE,
    OPT_VERBOSE,
    OPT_HELP,
    OPT_IN_PLACE,
    OPT_BACKUP,
    OPT_INCLUDE,
    OPT_EXCLUDE,
    OPT_SKIP_UTF8,
    OPT_REPORT,
    OPT_DETECT,
    OPT_FORMAT,
    OPT_CHECK,
    OPT_MAX_ERRORS,
};

// A count given to an option: digits only, at least `least`.
bool parse_count(const char *s, unsigned long least, unsigned long &v)
{
    // strtoul itself would accept leading blanks and a sign, and would turn "-1" into a huge
    // value. Requiring a digit first rules that out, and the empty string with it.
    if (*s < '0' || *s > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtoul(s, &end, 10);
    // errno catches values too large for unsigned long, and *end catches trailing text such as
    // "12x". The UINT_MAX limit lets the job count be cast to unsigned without loss. v may already
    // have been overwritten when the answer is false, so callers use it only on success.
    return errno == 0 && *end == 0 && v >= least && v <= UINT_MAX;
}

// Marks "stop" in the --unmappable table. It can't be 0, because that is the flag value of
// "subst". The mark stays inside this file: parse turns it into stop_unmappable and never stores
// it in o.unmappable.
constexpr int UNMAPPABLE_STOP = -1;

// Options that do not go together, or a tree mode without what it needs.
const char *mode_conflict(const options &o)
{
    // The tests run in order and the first that applies gives the message; null means no conflict.
    // They look at the operands as typed, so parse must call this before it supplies "-" for an
    // empty list.
    const bool tree = o.recursive || o.in_place;
    if (o.detect && o.check)
        return "--detect and --check cannot be combined";
    if ((o.detect || o.check) && (tree || o.output))
        return "--detect and --check read their inputs and write nothing (no -r, --in-place or -o)";
    if (o.in_place && o.output)
        return "--in-place writes every file where it is (no -o)";
    // A mirror has exactly one source, so no operand at all is caught here as well. With
    // --in-place, -r may take several roots.
    if (o.recursive && !o.in_place && (!o.output || o.files.size() != 1))
        return "-r needs one source directory and -o with the mirror's directory (or --in-place)";
    // After the test above, this is reached with an empty list only when --in-place was given.
    if (tree && o.files.empty())
        return "--in-place and -r need files or directories to convert";
    // A job count of 0 means -j was not given, since parse_count refuses 0 for it.
    if (!tree && (o.backup || o.skip_utf8 || !o.include.empty() || !o.exclude.empty() || o.jobs || o.report))
        return "--backup, --skip-utf8, --include, --exclude, -j and --report go with -r or --in-place";
    if (o.backup && !o.in_place)
        return "--backup goes with --in-place";
    // Only the json choice is recorded, so --format=text passes without --detect.
    if (o.json && !o.detect)
        return "--format goes with --detect";
    return nullptr;
}

} // namespace

// Returns -1 to go on, or an exit status.
int parse(int argc, char **argv, options &o)
{
    // Entries that carry a letter come back from getopt_long as that letter and share its case
    // with the short option. --help has a value of its own rather than '?', which getopt_long also
    // returns for errors. The row of zeros ends the table.
    static const option longs[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"list", no_argument, nullptr, 'l'},
        {"silent", no_argument, nullptr, 's'},
        {"verbose", no_argument, nullptr, OPT_VERBOSE},
        {"illegal", required_argument, nullptr, OPT_ILLEGAL},
        {"unmappable", required_argument, nullptr, OPT_UNMAPPABLE},
        {"unhex", required_argument, nullptr, OPT_UNHEX},
        {"stats", no_argument, nullptr, OPT_STATS},
        {"progress", no_argument, nullptr, OPT_PROGRESS},
        {"help", no_argument, nullptr, OPT_HELP},
        {"usage", no_argument, nullptr, OPT_USAGE},
        {"version", no_argument, nullptr, 'V'},
        {"recursive", no_argument, nullptr, 'r'},
        {"jobs", required_argument, nullptr, 'j'},
        {"in-place", no_argument, nullptr, OPT_IN_PLACE},
        {"backup", required_argument, nullptr, OPT_BACKUP},
        {"include", required_argument, nullptr, OPT_INCLUDE},
        {"exclude", required_argument, nullptr, OPT_EXCLUDE},
        {"skip-utf8", no_argument, nullptr, OPT_SKIP_UTF8},
        {"report", required_argument, nullptr, OPT_REPORT},
        {"detect", no_argument, nullptr, OPT_DETECT},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"check", no_argument, nullptr, OPT_CHECK},
        {"max-errors", required_argument, nullptr, OPT_MAX_ERRORS},
        {nullptr, 0, nullptr, 0},
    };
    // Kept aside until the loop is over, because -c or a suffix on -t may still follow. Empty
    // means --unmappable was not given, which differs from a given "subst" with its value 0.
    std::optional<int> unmappable;
    bool saw_c = false, saw_illegal = false;
    // getopt's own messages are turned off; the cases ':' and '?' below print them in this
    // program's form.
    opterr = 0;
    for (;;) {
        // Cleared before each call, so that a nonzero value after it comes from this call and not
        // from an earlier option. The '?' case depends on that.
        optopt = 0;
        // The leading ':' makes a missing argument come back as ':' instead of '?', so the two
        // errors can be told apart. A ':' after a letter means that the option takes an argument.
        const int c = getopt_long(argc, argv, ":f:t:o:clsV?rj:", longs, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'f': o.from = optarg; break;
        case 't': o.to = optarg; break;
        case 'o':
            // Later code takes any non-null output as "-o was given", so an empty name is refused
            // here.
            if (*optarg == 0) {
                usage_error("the output file name is empty");
                return EXIT_USAGE;
            }
            o.output = optarg;
            break;
        case 'l': o.list = true; break;
        case 'r': o.recursive = true; break;
        case 'j': {
            unsigned long n = 0;
            if (!parse_count(optarg, 1, n)) {
                usage_error("invalid number of jobs '%s' (a whole number, 1 or more)", optarg);
                return EXIT_USAGE;
            }
            o.jobs = static_cast<unsigned>(n);
            break;
        }
        case OPT_MAX_ERRORS: {
            unsigned long n = 0;
            if (!parse_count(optarg, 0, n)) {
                usage_error("invalid --max-errors '%s' (a whole number; 0 for no limit)", optarg);
                return EXIT_USAGE;
            }
            o.max_errors = n;
            break;
        }
        case OPT_IN_PLACE: o.in_place = true; break;
        case OPT_BACKUP:
            // The copy is named by adding the suffix to the file's name. An empty suffix would
            // give the file's own name, and a '/' would point into another directory.
            if (*optarg == 0 || std::strchr(optarg, '/') != nullptr) {
                usage_error("invalid --backup suffix '%s' (not empty, no '/')", optarg);
                return EXIT_USAGE;
            }
            o.backup = optarg;
            break;
        case OPT_INCLUDE: o.include.emplace_back(optarg); break;
        case OPT_EXCLUDE: o.exclude.emplace_back(optarg); break;
        case OPT_SKIP_UTF8: o.skip_utf8 = true; break;
        case OPT_REPORT:
            if (*optarg == 0) {
                usage_error("the report file name is empty");
                return EXIT_USAGE;
            }
            o.report = optarg;
            break;
        case OPT_DETECT: o.detect = true; break;
        case OPT_CHECK: o.check = true; break;
        case OPT_FORMAT:
            if (std::strcmp(optarg, "json") != 0 && std::strcmp(optarg, "text") != 0) {
                usage_error("invalid --format '%s' (text or json)", optarg);
                return EXIT_USAGE;
            }
            o.json = std::strcmp(optarg, "json") == 0;
            break;
        case 'c': saw_c = true; break;
        case 's': o.silent = true; break;
        case OPT_VERBOSE: o.verbose = true; break;
        case OPT_STATS: o.stats = true; break;
        case OPT_PROGRESS: o.progress = true; break;
        // Acts as soon as it is reached: an error earlier on the line wins, while later arguments
        // are not looked at. The same holds for --help and -V.
        case OPT_USAGE: print_usage(); return 0;
        case OPT_HELP: print_help(); return 0;
        case 'V': std::printf("%s %s\n", program, ICVCONV_VERSION); return 0;
        case OPT_ILLEGAL: {
            // drop_and_fail is not offered here; only -c or //IGNORE select it. It makes the run
            // exit with 1 when something was dropped, whereas "drop" leaves the exit status alone.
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
            const auto v = flag_of(optarg, {{"stop", UNMAPPABLE_STOP},
                                            {"subst", 0},
                                            {"drop", CV_DROP_NON_IDENTICAL},
                                            {"hex", CV_HEX_NON_IDENTICAL},
                                            {"translit", CV_TRANSLIT}});
            if (!v) {
                usage_error("invalid --unmappable policy '%s' (stop, subst, drop, hex or translit)", optarg);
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
            o.unhex = *v;
            break;
        }
        case ':':
            // optind already points past the option, so the word before it is the one that lacks
            // its argument.
            usage_error("option '%s' needs an argument", argv[optind - 1]);
            return EXIT_USAGE;
        case '?':
            // "-?" itself (getopt leaves optopt alone for a known option),
            // or an unknown short or long option.
            if (optopt == 0 && std::strncmp(argv[optind - 1], "--", 2) != 0) {
                print_help();
                return 0;
            }
            [[fallthrough]];
        default:
            if (optopt != 0 && optopt != '?') {
                // An unknown short option may sit inside a group such as "-cx", so only its own
                // letter is shown, made into a string of one character. An unknown long option
                // leaves optopt at 0 and is shown as typed.
                const char shown[2] = {static_cast<char>(optopt), 0};
                usage_error("unknown option '-%s'", shown);
            } else {
                usage_error("unknown option '%s'", argv[optind - 1]);
            }
            return EXIT_USAGE;
        }
    }
    // The suffixes of the target name, as iconv(1) takes them.
    bool translit = false, ignore = false;
    // Suffixes may be stacked in either order, so the loop goes on until a pass removes nothing.
    // "UTF-8//IGNORE//TRANSLIT" loses //TRANSLIT, then //IGNORE, and the third pass ends with
    // "UTF-8" and both marks set. Each further pass needs a shorter name, so the loop ends.
    for (bool more = true; more;) {
        more = false;
        if (ends_with_nocase(o.to, TRANSLIT_SUFFIX)) {
            o.to.resize(o.to.size() - TRANSLIT_SUFFIX.size());
            translit = more = true;
        } else if (ends_with_nocase(o.to, IGNORE_SUFFIX)) {
            o.to.resize(o.to.size() - IGNORE_SUFFIX.size());
            ignore = more = true;
        }
    }
    // Tested after the loop so that the order of the two options makes no difference.
    if (saw_c && saw_illegal) {
        usage_error("-c and --illegal= cannot be combined%s");
        return EXIT_USAGE;
    }
    // An explicit --illegal outranks //IGNORE for illegal input. With "//IGNORE --illegal=hex",
    // illegal bytes are written as hex while unmappable characters are still dropped by the chain
    // below.
    const bool drop_all = saw_c || (ignore && !saw_illegal);
    if (drop_all)
        o.illegal = illegal_policy::drop_and_fail;
    // First match wins: --unmappable, then //TRANSLIT, then -c or //IGNORE. With "-c
    // --unmappable=subst", illegal input is dropped but unmappable characters are substituted;
    // with both suffixes, unmappable characters are transliterated and illegal input is dropped.
    // If none was given, both fields keep their initial values.
    if (unmappable) {
        o.stop_unmappable = *unmappable == UNMAPPABLE_STOP;
        o.unmappable = o.stop_unmappable ? 0 : *unmappable;
    } else if (translit) {
        o.stop_unmappable = false;
        o.unmappable = CV_TRANSLIT;
    } else if (drop_all || ignore) {
        o.stop_unmappable = false;
        o.unmappable = CV_DROP_NON_IDENTICAL;
    }
    // getopt_long leaves optind at the first operand. Only the pointers are stored, not copies of
    // the names.
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    if (const char *why = mode_conflict(o)) {
        usage_error("%s", why);
        return EXIT_USAGE;
    }
    // Has to follow mode_conflict: with "-" already in the list, --in-place without a path would
    // no longer be noticed.
    if (o.files.empty())
        o.files.push_back("-");
    // main goes on only for a negative value; 0 would end the program as a success, as it does
    // after --help.
    return -1;
}

} // namespace icvconv
