#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "DevicePipe.h"
#include "GrabberUnderTest.h"
#include "RecordBatch.h"

namespace {

using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::PipeDeviceBatch;

typedef std::vector<std::string> Lines;

constexpr int QUIT = 0, ADDDIR = 1, ENDSLEEP = 4;

struct WakeCase {
    const char* name;
    bool byRecord;
};

std::ostream& operator<<(std::ostream& stream, const WakeCase& testCase) {
    return stream << testCase.name;
}

class ParentGone : public ::testing::TestWithParam<WakeCase> {};

// The grabber's parent dies and the test adopts it. The dead parent is left
// unreaped, so its pid still answers kill(pid, 0), as a reused pid would: only
// the change of parent tells. The orphan notices at its next wake-up, whatever
// woke it, and ends with status 0 without reading kernel data.
TEST_P(ParentGone, EndsTheLoopAtTheNextWakeUp) {
    LaunchOptions options;
    options.parent = ParentSetup::Intermediate;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());
    // Not before: the parent check of the turn that printed would see it.
    ASSERT_TRUE(grabber.WaitUntilPolling());

    grabber.KillParent();
    EXPECT_LT(grabber.CpuSecondsOverOneSecond(), 0.2) << "an orphan waits like any grabber";

    Lines expected = {"- received msg -- adddir", "- received msg -- endsleep", "- received msg -- 77"};
    const std::string batch = PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/a"));
    if (GetParam().byRecord) {
        ASSERT_TRUE(grabber.WriteRecords(batch));
    } else {
        ASSERT_TRUE(grabber.SendControl(9));
        expected.push_back("- received msg -- 9");
    }
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), expected);
    EXPECT_FALSE(grabber.EventWaiting());
    if (GetParam().byRecord) {
        EXPECT_EQ(grabber.UnreadRecordBytes(), batch.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParentGone,
                         ::testing::Values(WakeCase{"WokenByMessage", false}, WakeCase{"WokenByRecord", true}),
                         [](const ::testing::TestParamInfo<WakeCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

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
