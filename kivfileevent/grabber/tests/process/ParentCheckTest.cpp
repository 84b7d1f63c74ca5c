#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/syscall.h>

#include "GrabberUnderTest.h"
#include "DevicePipe.h"
#include "RecordBatch.h"

namespace {

typedef std::vector<std::string> Lines;

using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::PipeDeviceBatch;

constexpr int QUIT = 0, ADDDIR = 1, ENDSLEEP = 4;

// Where the grabber is when its parent ends.
enum class Blocked {
    Nowhere,         // in its readiness wait
    WritingEvents,   // the events pipe is full: nobody reads it, and the parent's child holds it open
    InsideAMessage,  // the parent sent part of a control message
};

struct ParentEndCase {
    const char* name;
    bool withoutProcessDescriptors;
    Blocked blocked;
};

std::ostream& operator<<(std::ostream& stream, const ParentEndCase& testCase) {
    return stream << testCase.name;
}

class ParentGone : public ::testing::TestWithParam<ParentEndCase> {};

// The grabber's parent dies and the test adopts it; the test, as a child the
// parent forked would, keeps every pipe open. The dead parent is left
// unreaped, so its pid still answers kill(pid, 0), as a reused pid would. The
// orphan ends by itself with status 0, with nothing else to wake it, in
// every state: through the parent's process descriptor, without one by
// looking at its parent now and then, and wherever it is blocked by the
// parent-death signal.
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
    Lines expected = {"- received msg -- adddir", "- received msg -- endsleep", "- received msg -- 77"};

    switch (GetParam().blocked) {
        case Blocked::Nowhere:
            break;
        case Blocked::WritingEvents: {
            // Far more than the events pipe holds, and less than the record
            // pipe does once the grabber has stopped taking records.
            std::string records;
            for (int i = 0; i < 400; ++i)
                records += PathRecord(FSE_CREATE_FILE, "/w/" + std::string(150, 'n') + std::to_string(i));
            ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(records)));
            ASSERT_TRUE(grabber.WaitUntilBlockedIn({SYS_write, SYS_writev, SYS_poll, SYS_ppoll}));
            break;
        }
        case Blocked::InsideAMessage: {
            const std::string message = Chunk(ControlText(ENDSLEEP));
            ASSERT_TRUE(grabber.Send(message.substr(0, message.size() / 2)));
            ASSERT_TRUE(grabber.WaitUntilControlRead());
            ASSERT_TRUE(grabber.WaitUntilBlockedIn({SYS_read, SYS_poll, SYS_ppoll}));
            expected.clear();
            break;
        }
    }

    grabber.KillParent();
    EXPECT_EQ(grabber.WaitForExit(), 0);
    if (!expected.empty()) {
        EXPECT_EQ(grabber.Transcript(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParentGone,
    ::testing::Values(ParentEndCase{"ThroughItsProcessDescriptor", false, Blocked::Nowhere},
                      ParentEndCase{"WithoutProcessDescriptors", true, Blocked::Nowhere},
                      ParentEndCase{"WhileTheEventsPipeIsFull", false, Blocked::WritingEvents},
                      ParentEndCase{"WhileTheEventsPipeIsFullWithoutProcessDescriptors", true, Blocked::WritingEvents},
                      ParentEndCase{"InsideAControlMessage", false, Blocked::InsideAMessage},
                      ParentEndCase{"InsideAControlMessageWithoutProcessDescriptors", true, Blocked::InsideAMessage}),
    [](const ::testing::TestParamInfo<ParentEndCase>& caseInfo) { return std::string(caseInfo.param.name); });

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
