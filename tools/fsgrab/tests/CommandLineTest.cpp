/*
 * Checks how an argument list becomes an Options value or one error sentence, and also the
 * directory list reader and the help text. The table tests build a fresh Options and error string
 * for each row, so a row never sees values left by an earlier one. The lists start with the first
 * real argument, with no program name in front. Accepted forms come first, then the limits on
 * numbers, the exact refusals, and last the help.
 */
#include "CommandLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One accepted command line with the results expected from it. There is no field for resync, since
// the loop works that expectation out from the first argument.
struct ParseCase {
    std::vector<std::string> arguments;
    bool recursive;
    bool json;
    bool verbose;
    std::string grabber;
    std::vector<std::string> directories;
};

TEST(CommandLineTest, ReadsOptionsAndDirectories) {
    // Options may stand before or after directories. After "--" even "-r" and "--json" are
    // directory names, so both flags stay false there, and a lone "-" counts as a directory too.
    const std::vector<ParseCase> cases = {
        {{"/tmp"}, false, false, false, "", {"/tmp"}},
        {{"-r", "a", "b"}, true, false, false, "", {"a", "b"}},
        {{"a", "--recursive", "--json"}, true, true, false, "", {"a"}},
        {{"-rv", "a"}, true, false, true, "", {"a"}},
        {{"--verbose", "--grabber", "/opt/g", "a"}, false, false, true, "/opt/g", {"a"}},
        {{"-g", "/opt/g", "a"}, false, false, false, "/opt/g", {"a"}},
        {{"--grabber=/opt/g", "a"}, false, false, false, "/opt/g", {"a"}},
        {{"--", "-r", "--json"}, false, false, false, "", {"-r", "--json"}},
        {{"-", "a"}, false, false, false, "", {"-", "a"}},
        {{"--resync", "-r", "a"}, true, false, false, "", {"a"}},
    };
    for (const ParseCase& c : cases) {
        Fsgrab::Options options;
        std::string error;
        // A failed parse ends the whole test here, because comparing options from a refused
        // command line would tell nothing. The message shows the parser's own error.
        ASSERT_TRUE(Fsgrab::ParseCommandLine(c.arguments, options, error)) << error;
        EXPECT_EQ(options.recursive, c.recursive);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(options.verbose, c.verbose);
        EXPECT_EQ(options.grabber, c.grabber);
        EXPECT_EQ(options.directories, c.directories);
        // This reads the first argument, so a row must not be empty, and a row that uses --resync
        // must put it first.
        EXPECT_EQ(options.resync, c.arguments[0] == "--resync");
    }
}

// A value comes after '=' or as the next argument; a letter that takes one
// takes the rest of its group, or else the next argument.
TEST(CommandLineTest, ValuesComeInEveryFormAndFlagsGroup) {
    // In "-rqecreated" the letters r and q are flags and e takes the rest, "created". In "-re"
    // nothing is left after e, so the next argument becomes the value.
    const std::vector<std::vector<std::string>> forms = {
        {"-e", "created", "d"},      {"-ecreated", "d"},      {"--event=created", "d"},
        {"--event", "created", "d"}, {"-re", "created", "d"}, {"-rqecreated", "d"},
    };
    for (const std::vector<std::string>& arguments : forms) {
        Fsgrab::Options options;
        std::string error;
        ASSERT_TRUE(Fsgrab::ParseCommandLine(arguments, options, error)) << arguments[0] << ": " << error;
        // The value must arrive once and whole. That "d" is the only directory shows the value was
        // not also read as one.
        EXPECT_EQ(options.eventLists, std::vector<std::string>{"created"}) << arguments[0];
        EXPECT_EQ(options.directories, std::vector<std::string>{"d"}) << arguments[0];
    }

    Fsgrab::Options options;
    std::string error;
    // No directory is named here, and the parse still succeeds because --fromfile is given. The
    // empty value in "--timefmt=" is accepted, unlike the empty "--grabber=" refused further down.
    ASSERT_TRUE(Fsgrab::ParseCommandLine({"-10qs", "-t5", "--timefmt=", "--format", "%p", "--include", "a",
                                          "--include=b", "--exclude", "c", "-o", "out", "--fromfile", "-"},
                                         options, error))
        << error;
    // The group "-10qs" is four flags, 1, 0, q and s; the digits are not read as the number ten.
    EXPECT_TRUE(options.oneEvent && options.nullTerminated && options.quiet && options.syslog);
    EXPECT_EQ(options.timeoutSeconds, 5);
    // The separate flag is what tells an empty time format that was given from none given, as
    // timeFormat is an empty string in this case.
    EXPECT_TRUE(options.hasTimeFormat);
    EXPECT_EQ(options.timeFormat, "");
    EXPECT_TRUE(options.hasFormat);
    EXPECT_EQ(options.format, "%p");
    // Repeating --include adds to the list in the order given, whether the value follows '=' or is
    // the next argument.
    EXPECT_EQ(options.includes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(options.excludes, std::vector<std::string>{"c"});
    EXPECT_EQ(options.outfile, "out");
    EXPECT_EQ(options.fromfile, "-") << "a list stands in for the directories";
    EXPECT_TRUE(options.directories.empty());
}

// The grabber takes the bound in microseconds; none given leaves its default.
TEST(CommandLineTest, LatencyIsSecondsToTheMicrosecond) {
    // 0.0005 seconds times 1,000,000 is 500 microseconds. 0.0000004 seconds is 0.4 of a
    // microsecond and comes out as 0, which stays distinct from the -1 that means no bound was
    // given.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"d"}, -1},
        {{"-l", "0", "d"}, 0},
        {{"--latency=0.0005", "d"}, 500},
        {{"-l2", "d"}, 2000000},
        {{"-l", "0.0000004", "d"}, 0},
    };
    for (const auto& c : cases) {
        Fsgrab::Options options;
        std::string error;
        ASSERT_TRUE(Fsgrab::ParseCommandLine(c.first, options, error)) << c.first[0] << ": " << error;
        EXPECT_EQ(options.latencyMicroseconds, c.second) << c.first[0];
    }
}

TEST(CommandLineTest, BacklogIsBytesOrKibibytesAndUp) {
    // The suffixes are powers of 1024: 64K is 65536, and 1024G is 1024 times 2^30, or 2^40, which
    // needs a 64-bit result. 4096 and 1024G are the two ends of the accepted range; 4095 and 1025G
    // are refused in a later test.
    const std::vector<std::pair<std::vector<std::string>, long long>> cases = {
        {{"d"}, -1},
        {{"--backlog", "4096", "d"}, 4096},
        {{"--backlog=64K", "d"}, 64LL << 10},
        {{"--backlog", "1M", "d"}, 1LL << 20},
        {{"--backlog", "1024G", "d"}, 1LL << 40},
    };
    for (const auto& c : cases) {
        Fsgrab::Options options;
        std::string error;
        ASSERT_TRUE(Fsgrab::ParseCommandLine(c.first, options, error)) << c.first[0] << ": " << error;
        EXPECT_EQ(options.backlogBytes, c.second) << c.first[0];
    }
}

TEST(CommandLineTest, AListHoldsOneDirectoryPerLine) {
    // The empty line is skipped, the carriage return before a newline is dropped, the space inside
    // "/b c" is kept, and the last line counts without a newline after it.
    EXPECT_EQ(Fsgrab::DirectoriesFromList("/a\n\n/b c\r\n/d"), (std::vector<std::string>{"/a", "/b c", "/d"}));
    EXPECT_TRUE(Fsgrab::DirectoriesFromList("").empty());
}

TEST(CommandLineTest, RefusesWhatItCannotUseAndNamesIt) {
    // Messages about a missing or bad value use the long name even when the short letter was
    // typed, so "-e" is reported as '--event'. An unknown letter is quoted with its group. For
    // latency, an empty value gets a shorter message than one that is out of range or has a unit.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no directory given"},
        {{"-r"}, "no directory given"},
        {{"--jsn", "a"}, "unknown option '--jsn'"},
        {{"-rx", "a"}, "unknown option '-x' in '-rx'"},
        {{"a", "--grabber"}, "option '--grabber' needs a path"},
        {{"--grabber=", "a"}, "option '--grabber' needs a path"},
        {{"--json=yes", "a"}, "option '--json' takes no value"},
        {{"a", "-e"}, "option '--event' needs a list"},
        {{"-t", "-1", "a"}, "option '--timeout' needs a whole number of seconds, not '-1'"},
        {{"-t", "2s", "a"}, "option '--timeout' needs a whole number of seconds, not '2s'"},
        {{"-l", "-0.1", "a"}, "option '--latency' needs a number of seconds from 0 to 10, not '-0.1'"},
        {{"-l", "1ms", "a"}, "option '--latency' needs a number of seconds from 0 to 10, not '1ms'"},
        {{"-l", "11", "a"}, "option '--latency' needs a number of seconds from 0 to 10, not '11'"},
        {{"--latency=", "a"}, "option '--latency' needs a number of seconds"},
        {{"--backlog", "4095", "a"},
         "option '--backlog' needs a size from 4K to 1024G (bytes, or with K, M or G), not '4095'"},
        {{"--backlog", "2T", "a"},
         "option '--backlog' needs a size from 4K to 1024G (bytes, or with K, M or G), not '2T'"},
        {{"--backlog", "1MB", "a"},
         "option '--backlog' needs a size from 4K to 1024G (bytes, or with K, M or G), not '1MB'"},
        {{"--backlog", "1025G", "a"},
         "option '--backlog' needs a size from 4K to 1024G (bytes, or with K, M or G), not '1025G'"},
    };
    for (const auto& c : cases) {
        Fsgrab::Options options;
        std::string error;
        EXPECT_FALSE(Fsgrab::ParseCommandLine(c.first, options, error));
        // The whole sentence is compared, so a change of wording in the parser has to be made in
        // this table too.
        EXPECT_EQ(error, c.second);
    }
}

TEST(CommandLineTest, HelpAndVersionNeedNoDirectory) {
    // The parse returns true without a directory, so a caller has to look at help and version
    // before it relies on having one.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--version"}}) {
        Fsgrab::Options options;
        std::string error;
        EXPECT_TRUE(Fsgrab::ParseCommandLine(arguments, options, error)) << arguments[0];
        EXPECT_TRUE(options.help || options.version);
    }
}

// The help text promises every option the parser takes.
TEST(CommandLineTest, HelpNamesEveryOption) {
    std::string help = Fsgrab::HelpText();
    // Each string is searched for exactly as written, so the spacing and the value name after an
    // option count as well. The last few entries are not options but other wording the help must
    // keep.
    for (const char* option :
         {"-r, --recursive",    "--json",          "-e, --event LIST",   "--include REGEX", "--exclude REGEX",
          "--timefmt FMT",      "--format FMT",    "-o, --outfile FILE", "-1, --one-event", "-t, --timeout SECS",
          "--fromfile FILE",    "-0, --null",      "-q, --quiet",        "-s, --syslog",    "-g, --grabber PATH",
          "-l, --latency SECS", "-v, --verbose",   "-h, --help",         "--version",       "--resync",
          "resync_done",        "bytes of memory", "path_base64",        "Exit status"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace
