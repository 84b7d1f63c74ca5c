/*
 * Launches the grabber with chosen arguments and checks what it makes of them. One suite holds
 * command lines that must be refused, and looks at the exit status, the printed line and the
 * control pipe. The other holds oddly written numbers that must be accepted, and proves they were
 * understood by sending a watch and a file record and reading the event back. Each case starts its
 * own grabber, so none depends on another.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "DevicePipe.h"
#include "GrabberUnderTest.h"
#include "RecordBatch.h"

namespace {

using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::PipeDeviceBatch;

// The arguments leave out the program name, which the test sets itself. The expected output is
// compared with the whole transcript, so an additional line fails the case too.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> expectedOutput;
};

std::ostream& operator<<(std::ostream& stream, const CommandLineCase& testCase) {
    return stream << testCase.name;
}

class RefusedCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// A refused command line ends the process with status 1 and one line, and the
// control pipe is never read.
TEST_P(RefusedCommandLine, PrintsOneLineAndEndsWithStatusOne) {
    LaunchOptions options;
    // The usage line quotes the program name, so this must stay the same word as in USAGE.
    options.argv0 = "grabber-under-test";
    options.arguments = GetParam().arguments;
    options.useArguments = true;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(0));
    // The message gives the pipe a known content: the same count after the exit shows that no byte
    // was taken. An empty pipe would count zero either way and prove nothing.
    const size_t sent = grabber.UnreadControlBytes();

    // The exit is awaited first, so that the transcript and the byte count below are final.
    EXPECT_EQ(grabber.WaitForExit(), 1);
    EXPECT_EQ(grabber.Transcript(), GetParam().expectedOutput);
    EXPECT_EQ(grabber.UnreadControlBytes(), sent);
    EXPECT_EQ(grabber.ErrorOutput(), "");
}

const char USAGE[] = "Usage: grabber-under-test <readpipe> <writepipe>";
// A macro, because adjacent string literals are joined by the compiler: OPTION_ERROR "--fast" is a
// single string.
#define OPTION_ERROR "Error: unknown option or value "

// Both words are quoted as given, whichever was at fault. An empty first word leaves two spaces in
// a row: "arguments  and 4".
std::string ParseError(const std::string& first, const std::string& second) {
    return "Error: unable to parse pipe fd arguments " + first + " and " + second;
}

// Options do not count as pipe numbers, so "--latency-us=5" alone still gets the usage line.
// 2147483648 and -2147483649 lie one step outside a 32-bit int on either side.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLine,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, {USAGE}}, CommandLineCase{"OneArgument", {"3"}, {USAGE}},
        CommandLineCase{"ThreeArguments", {"3", "4", "5"}, {USAGE}},
        CommandLineCase{"FirstEmpty", {"", "4"}, {ParseError("", "4")}},
        CommandLineCase{"FirstWord", {"abc", "4"}, {ParseError("abc", "4")}},
        CommandLineCase{"FirstOnlySpaces", {"   ", "4"}, {ParseError("   ", "4")}},
        CommandLineCase{"FirstLetterBeforeDigits", {"x3", "4"}, {ParseError("x3", "4")}},
        CommandLineCase{"FirstBeyondInt", {"2147483648", "4"}, {ParseError("2147483648", "4")}},
        CommandLineCase{"FirstBelowInt", {"-2147483649", "4"}, {ParseError("-2147483649", "4")}},
        CommandLineCase{"SecondEmpty", {"3", ""}, {ParseError("3", "")}},
        CommandLineCase{"SecondSign", {"3", "-"}, {ParseError("3", "-")}},
        CommandLineCase{"SecondBeyondInt", {"3", "99999999999"}, {ParseError("3", "99999999999")}},
        CommandLineCase{"BothWords", {"read", "write"}, {ParseError("read", "write")}},
        CommandLineCase{"OptionOnly", {"--latency-us=5"}, {USAGE}},
        CommandLineCase{"OptionAndThreeNumbers", {"--latency-us=5", "3", "4", "5"}, {USAGE}},
        CommandLineCase{"UnknownOption", {"--fast", "3", "4"}, {OPTION_ERROR "--fast"}},
        CommandLineCase{"LatencyNotANumber", {"--latency-us=x", "3", "4"}, {OPTION_ERROR "--latency-us=x"}},
        CommandLineCase{"LatencyNegative", {"--latency-us=-1", "3", "4"}, {OPTION_ERROR "--latency-us=-1"}},
        CommandLineCase{"LatencyEmpty", {"--latency-us=", "3", "4"}, {OPTION_ERROR "--latency-us="}},
        CommandLineCase{"LatencyTooLong", {"--latency-us=10000001", "3", "4"}, {OPTION_ERROR "--latency-us=10000001"}}),
    [](const ::testing::TestParamInfo<CommandLineCase>& caseInfo) { return std::string(caseInfo.param.name); });

// The two strings are the raw words; the two integers are the descriptors they must be read as,
// which the test also gives to the launch options.
struct LenientCase {
    const char* name;
    std::string first;
    std::string second;
    int controlDescriptor;
    int eventsDescriptor;
    const char* option = nullptr;  // a word before the two
};

std::ostream& operator<<(std::ostream& stream, const LenientCase& testCase) {
    return stream << testCase.name;
}

class LenientCommandLine : public ::testing::TestWithParam<LenientCase> {};

// Each argument gives its leading number: the grabber must then really talk
// on the descriptors that these numbers name, in both directions.
TEST_P(LenientCommandLine, UsesTheLeadingNumberOfEachArgument) {
    LaunchOptions options;
    options.arguments = {GetParam().first, GetParam().second};
    if (GetParam().option != nullptr) options.arguments.insert(options.arguments.begin(), GetParam().option);
    options.useArguments = true;
    options.controlDescriptor = GetParam().controlDescriptor;
    options.eventsDescriptor = GetParam().eventsDescriptor;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());

    ASSERT_TRUE(grabber.SendControl(1, L"/w", false, 5));
    ASSERT_TRUE(grabber.SendControl(4));
    // The sync comes before the record so that the watch and the wake-up are already served when
    // the record arrives. It appears in the transcript as message 77.
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/new"))));
    std::string event;
    ASSERT_TRUE(grabber.NextEvent(event)) << event;
    MessageFields created;
    created.event = 1;
    created.watchPath = L"/w";
    created.cookie = 5;
    created.path = "/w/new";
    EXPECT_EQ(event, MessageText(created));

    ASSERT_TRUE(grabber.SendControl(0));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (std::vector<std::string>{"- received msg -- adddir", "- received msg -- endsleep",
                                                              "- received msg -- 77", "- received msg -- quit"}));
}

// Leading blanks and a plus sign are accepted, and reading stops at the first character that is no
// digit: "7x" is 7 and "10 3" is 10. Leading zeros do not mean octal: "012" must be 12, not 10.
INSTANTIATE_TEST_SUITE_P(Cases, LenientCommandLine,
                         ::testing::Values(LenientCase{"DigitsThenLetters", "7x", "8", 7, 8},
                                           LenientCase{"AfterALatencyBound", "7", "8", 7, 8, "--latency-us=0"},
                                           LenientCase{"LeadingSpaces", "  7", " 8", 7, 8},
                                           LenientCase{"TabsSignAndTrailingNumber", "\t+9", "10 3", 9, 10},
                                           LenientCase{"LeadingZeros", "0011", "012", 11, 12}),
                         [](const ::testing::TestParamInfo<LenientCase>& caseInfo) {
                             // Googletest accepts only letters, digits and underscores here and
                             // needs each name to be unique within the suite, which binds the name
                             // of a new row.
                             return std::string(caseInfo.param.name);
                         });

}  // namespace
