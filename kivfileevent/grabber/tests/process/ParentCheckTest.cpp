#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "GrabberUnderTest.h"

namespace {

typedef std::vector<std::string> Lines;

constexpr int QUIT = 0, ADDDIR = 1, ENDSLEEP = 4;

struct ParentEndCase {
    const char* name;
    bool withoutProcessDescriptors;
};

std::ostream& operator<<(std::ostream& stream, const ParentEndCase& testCase) {
    return stream << testCase.name;
}

class ParentGone : public ::testing::TestWithParam<ParentEndCase> {};

// The grabber's parent dies and the test adopts it. The dead parent is left
// unreaped, so its pid still answers kill(pid, 0), as a reused pid would. The
// orphan ends by itself with status 0, with nothing else to wake it: through
// the parent's process descriptor, or without one, by looking at its parent
// now and then.
TEST_P(ParentGone, EndsTheGrabberWithNothingElseToWakeIt) {
    LaunchOptions options;
    options.parent = ParentSetup::Intermediate;
    options.withoutProcessDescriptors = GetParam().withoutProcessDescriptors;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.WaitUntilPolling());

    grabber.KillParent();
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(),
              (Lines{"- received msg -- adddir", "- received msg -- endsleep", "- received msg -- 77"}));
    EXPECT_FALSE(grabber.EventWaiting());
}

INSTANTIATE_TEST_SUITE_P(Cases, ParentGone,
                         ::testing::Values(ParentEndCase{"ThroughItsProcessDescriptor", false},
                                           ParentEndCase{"WithoutProcessDescriptors", true}),
                         [](const ::testing::TestParamInfo<ParentEndCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// Without process descriptors the grabber looks at its parent on a timer,
// and between looks it still waits: an idle grabber stays idle.
TEST(ParentWatchedByTimer, LeavesAnIdleGrabberIdle) {
    LaunchOptions options;
    options.withoutProcessDescriptors = true;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());
    EXPECT_LT(grabber.CpuSecondsOverOneSecond(), 0.2);
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
}

// A parent of another user cannot be signalled (EPERM) but is there: the
// grabber keeps serving it.
TEST(ParentOfAnotherUser, KeepsTheGrabberRunning) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs the grabber as another user";
    if (!GrabberRunnableByOtherUser()) GTEST_SKIP() << "user nobody cannot reach the grabber in this build tree";
    LaunchOptions options;
    options.parent = ParentSetup::OtherUser;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.Sync(8));
    ASSERT_TRUE(grabber.Sync(9));
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- 8", "- received msg -- 9", "- received msg -- quit"}));
}

}  // namespace
