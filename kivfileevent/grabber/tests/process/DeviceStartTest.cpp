#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "GrabberUnderTest.h"

namespace {

struct DeviceCase {
    const char* name;
    DeviceSetup device;
    std::string expectedLine;
};

std::ostream& operator<<(std::ostream& stream, const DeviceCase& testCase) {
    return stream << testCase.name;
}

class UnusableDevice : public ::testing::TestWithParam<DeviceCase> {};

// Without a device the grabber does not run at all: one line, status -1 as
// the parent sees it (255), and the message already waiting is left unread.
TEST_P(UnusableDevice, EndsWithStatus255BeforeReadingAnyMessage) {
    LaunchOptions options;
    options.device = GetParam().device;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(4));
    const size_t sent = grabber.UnreadControlBytes();
    ASSERT_GT(sent, 0u);

    EXPECT_EQ(grabber.WaitForExit(), 255);
    EXPECT_EQ(grabber.Transcript(), std::vector<std::string>{GetParam().expectedLine});
    EXPECT_EQ(grabber.UnreadControlBytes(), sent);
    EXPECT_FALSE(grabber.EventWaiting());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableDevice,
    ::testing::Values(DeviceCase{"Missing", DeviceSetup::Missing,
                                 "Could not open '/dev/fsevents' without root rights. Disabled file events."},
                      DeviceCase{"CloneRefused", DeviceSetup::NotAPipe,
                                 "Error cloning fd, disabled file events: Inappropriate ioctl for device(25)."}),
    [](const ::testing::TestParamInfo<DeviceCase>& caseInfo) { return std::string(caseInfo.param.name); });

// The first process of a pid namespace has no parent it can see (getppid()
// gives 0): the loop never runs, and nothing is printed or read.
TEST(ParentPidNotPositive, EndsWithStatusZeroSilently) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: creates a pid namespace";
    LaunchOptions options;
    options.parent = ParentSetup::NewPidNamespace;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(4));
    const size_t sent = grabber.UnreadControlBytes();

    const int status = grabber.WaitForExit();
    if (status == 124) GTEST_SKIP() << "pid namespaces are not available here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(grabber.Transcript(), std::vector<std::string>{});
    EXPECT_EQ(grabber.UnreadControlBytes(), sent);
}

}  // namespace
