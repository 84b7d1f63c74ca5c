#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <sys/syscall.h>
#include <vector>

#include "GrabberUnderTest.h"

namespace {

typedef std::vector<std::string> Lines;

constexpr int QUIT = 0, ADDDIR = 1, ENDSLEEP = 4;

struct SignalCase {
    const char* name;
    int signal;
    bool insideAMessage;  // the parent has sent part of a control message
};

std::ostream& operator<<(std::ostream& stream, const SignalCase& testCase) {
    return stream << testCase.name;
}

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

// SIGTERM and SIGINT (a `timeout`, a `systemctl stop`, a Ctrl-C at the
// terminal reach the whole process group) end the grabber as quit does,
// with status 0, also while it waits for the rest of a control message.
TEST_P(StopSignal, EndsTheGrabberAsQuitDoes) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());
    Lines expected = {"- received msg -- adddir", "- received msg -- endsleep", "- received msg -- 77"};
    if (GetParam().insideAMessage) {
        const std::string message = Chunk(ControlText(ENDSLEEP));
        ASSERT_TRUE(grabber.Send(message.substr(0, message.size() / 2)));
        ASSERT_TRUE(grabber.WaitUntilControlRead());
        ASSERT_TRUE(grabber.WaitUntilBlockedIn({SYS_read, SYS_poll, SYS_ppoll}));
    } else {
        ASSERT_TRUE(grabber.WaitUntilPolling());
    }

    ASSERT_EQ(kill(grabber.pid, GetParam().signal), 0);
    EXPECT_EQ(grabber.WaitForExit(), 0);
    const Lines transcript = grabber.Transcript();
    ASSERT_GE(transcript.size(), expected.size());
    EXPECT_EQ(Lines(transcript.begin(), transcript.begin() + 3), expected);
    EXPECT_EQ(transcript.back(), "- received signal -- quit");
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignal,
                         ::testing::Values(SignalCase{"Terminate", SIGTERM, false},
                                           SignalCase{"Interrupt", SIGINT, false},
                                           SignalCase{"TerminateInsideAMessage", SIGTERM, true},
                                           SignalCase{"InterruptInsideAMessage", SIGINT, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// A parent that answers Ctrl-C itself starts the grabber with SIGINT
// ignored: the grabber then leaves the stop to the parent's quit.
TEST(StopSignal, AnInterruptTheParentIgnoresStaysIgnored) {
    LaunchOptions options;
    options.interruptIgnored = true;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.WaitUntilPolling());
    ASSERT_EQ(kill(grabber.pid, SIGINT), 0);
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- 77", "- received msg -- quit"}));
}

// The parent-death signal also comes when only the parent's thread that
// started the grabber ends; sent while the parent lives, it changes nothing.
TEST(ParentDeathSignal, WithTheParentAliveChangesNothing) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.WaitUntilPolling());
    ASSERT_EQ(kill(grabber.pid, SIGHUP), 0);
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- 77", "- received msg -- quit"}));
}

}  // namespace
