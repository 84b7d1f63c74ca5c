#include "CommandLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ParseCase {
    std::vector<std::string> arguments;
    bool recursive;
    bool json;
    bool verbose;
    std::string grabber;
    std::vector<std::string> directories;
};

TEST(CommandLineTest, ReadsOptionsAndDirectories) {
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
    };
    for (const ParseCase& c : cases) {
        Fsgrab::Options options;
        std::string error;
        ASSERT_TRUE(Fsgrab::ParseCommandLine(c.arguments, options, error)) << error;
        EXPECT_EQ(options.recursive, c.recursive);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(options.verbose, c.verbose);
        EXPECT_EQ(options.grabber, c.grabber);
        EXPECT_EQ(options.directories, c.directories);
    }
}

TEST(CommandLineTest, RefusesWhatItCannotUseAndNamesIt) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no directory given"},
        {{"-r"}, "no directory given"},
        {{"--jsn", "a"}, "unknown option '--jsn'"},
        {{"-rx", "a"}, "unknown option '-x' in '-rx'"},
        {{"a", "--grabber"}, "option '--grabber' needs a path"},
        {{"--grabber=", "a"}, "option '--grabber' needs a path"},
    };
    for (const auto& c : cases) {
        Fsgrab::Options options;
        std::string error;
        EXPECT_FALSE(Fsgrab::ParseCommandLine(c.first, options, error));
        EXPECT_EQ(error, c.second);
    }
}

TEST(CommandLineTest, HelpAndVersionNeedNoDirectory) {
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
    for (const char* option : {"-r, --recursive", "--json", "-g, --grabber PATH", "-v, --verbose", "-h, --help",
                               "--version", "path_base64", "Exit status"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace
