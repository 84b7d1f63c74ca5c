#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "DevicePipe.h"
#include "GrabberUnderTest.h"
#include "RecordBatch.h"

namespace {

using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::FSE_DELETE;
using KivFileEvent::PipeDeviceBatch;

typedef std::vector<std::string> Lines;

constexpr int QUIT = 0, ADDDIR = 1, STARTSLEEP = 3, ENDSLEEP = 4;

std::string Event(int32_t event, const std::string& path) {
    MessageFields fields;
    fields.event = event;
    fields.watchPath = L"/w";
    fields.recursive = true;
    fields.cookie = 7;
    fields.path = path;
    return MessageText(fields);
}

// Two syncs in a row: the turn that served the first one has ended, so a
// record that was readable in it would have been read and forwarded.
bool Settle(GrabberUnderTest& grabber) {
    return grabber.Sync() && grabber.Sync();
}

TEST(Sleep, RecordsWaitInTheDeviceUntilEndSleep) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    const std::string early =
        PathRecord(FSE_CREATE_FILE, "/w/a") + PathRecord(FSE_CREATE_FILE, "/w/sub/b") +
        RecordBatch().Record(FSE_DELETE).Path("/w/c").Mode(RecordBatch::REGULAR_FILE).Done().Text();
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(early)));
    ASSERT_TRUE(Settle(grabber));
    EXPECT_FALSE(grabber.EventWaiting()) << "a record was read before endsleep";
    EXPECT_EQ(grabber.UnreadRecordBytes(), PipeDeviceBatch(early).size());

    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    std::string event;
    for (const std::string& expected : {Event(1, "/w/a"), Event(1, "/w/sub/b"), Event(2, "/w/c")}) {
        ASSERT_TRUE(grabber.NextEvent(event)) << event;
        EXPECT_EQ(event, expected);
    }

    ASSERT_TRUE(grabber.SendControl(STARTSLEEP));
    ASSERT_TRUE(grabber.Sync());
    const std::string late = PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/d"));
    ASSERT_TRUE(grabber.WriteRecords(late));
    ASSERT_TRUE(Settle(grabber));
    EXPECT_FALSE(grabber.EventWaiting()) << "a record was read after startsleep";
    EXPECT_EQ(grabber.UnreadRecordBytes(), late.size());

    // endsleep lets the next wait include the device, which then finds
    // startsleep and the records at once: startsleep is carried out first.
    ASSERT_TRUE(grabber.Send(Chunk(ControlText(ENDSLEEP)) + Chunk(ControlText(STARTSLEEP))));
    ASSERT_TRUE(Settle(grabber));
    EXPECT_FALSE(grabber.EventWaiting()) << "a record was read in the turn of startsleep";
    EXPECT_EQ(grabber.UnreadRecordBytes(), late.size());

    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.NextEvent(event)) << event;
    EXPECT_EQ(event, Event(1, "/w/d"));

    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(
        grabber.Transcript(),
        (Lines{"- received msg -- adddir", "- received msg -- 77", "- received msg -- 77", "- received msg -- endsleep",
               "- received msg -- startsleep", "- received msg -- 77", "- received msg -- 77", "- received msg -- 77",
               "- received msg -- endsleep", "- received msg -- startsleep", "- received msg -- 77",
               "- received msg -- 77", "- received msg -- endsleep", "- received msg -- quit"}));
    EXPECT_FALSE(grabber.EventWaiting());
}

struct QuietCase {
    const char* name;
    bool awake;
};

std::ostream& operator<<(std::ostream& stream, const QuietCase& testCase) {
    return stream << testCase.name;
}

class QuietState : public ::testing::TestWithParam<QuietCase> {};

// With nothing to do the grabber sleeps in its wait, also while records that
// it must not read yet are pending in the device.
TEST_P(QuietState, UsesNoProcessorTime) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    if (GetParam().awake) {
        ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    } else {
        ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/pending"))));
    }
    ASSERT_TRUE(grabber.Sync());
    EXPECT_LT(grabber.CpuSecondsOverOneSecond(), 0.2);

    if (!GetParam().awake) {
        ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
        std::string event;
        ASSERT_TRUE(grabber.NextEvent(event)) << event;
        EXPECT_EQ(event, Event(1, "/w/pending"));
    }
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuietState, ::testing::Values(QuietCase{"AwakeAndIdle", true}, QuietCase{"AsleepWithRecordsPending", false}),
    [](const ::testing::TestParamInfo<QuietCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Asleep, the wait leaves the device out, so the turn of endsleep reads
// nothing; the next one finds quit and records at once, and quit wins before
// anything is read.
TEST(Quit, InTheSameTurnAsKernelDataLeavesTheDataUnread) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.Sync());
    const std::string batch = PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/a"));
    ASSERT_TRUE(grabber.WriteRecords(batch));
    ASSERT_TRUE(grabber.Send(Chunk(ControlText(ENDSLEEP)) + Chunk(ControlText(QUIT))));

    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- adddir", "- received msg -- 77",
                                           "- received msg -- endsleep", "- received msg -- quit"}));
    EXPECT_FALSE(grabber.EventWaiting());
    EXPECT_EQ(grabber.UnreadRecordBytes(), batch.size());
}

TEST(KernelRead, OfNothingIsNoFailureAndTheNextBatchFollows) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch("") + PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/a"))));
    std::string event;
    ASSERT_TRUE(grabber.NextEvent(event)) << event;
    EXPECT_EQ(event, Event(1, "/w/a"));
    EXPECT_EQ(grabber.UnreadRecordBytes(), 0u);

    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- adddir", "- received msg -- endsleep",
                                           "- received msg -- 77", "- received msg -- quit"}));
    EXPECT_FALSE(grabber.EventWaiting());
}

// A batch cut short by the end of the device fails the read; the loop reports
// it and goes on serving the parent.
TEST(KernelRead, FailureIsReportedAndTheLoopGoesOn) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());
    const std::string batch = PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/a"));
    ASSERT_TRUE(grabber.WriteRecords(batch.substr(0, batch.size() - 3)));
    grabber.CloseRecords();
    EXPECT_EQ(grabber.NextLine(), "read == -1, error 5");

    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- adddir", "- received msg -- endsleep",
                                           "- received msg -- 77", "read == -1, error 5", "- received msg -- quit"}));
    EXPECT_FALSE(grabber.EventWaiting());
}

// After a read of several records the grabber leaves the device alone for a
// moment, to let a burst gather. Batches that come meanwhile are forwarded in
// order after it, and the parent is served all the while: a message sent
// right after a burst is carried out, quit included.
TEST(Burst, BatchesOfSeveralRecordsArriveInOrderAndTheParentIsServedMeanwhile) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());

    std::string batches;
    std::vector<std::string> expected;
    for (int batch = 0; batch < 50; ++batch) {
        std::string records;
        for (int record = 0; record < 3; ++record) {
            const std::string path = "/w/f" + std::to_string(batch) + "-" + std::to_string(record);
            records += PathRecord(FSE_CREATE_FILE, path);
            expected.push_back(Event(1, path));
        }
        batches += PipeDeviceBatch(records);
    }
    ASSERT_TRUE(grabber.WriteRecords(batches));
    ASSERT_TRUE(grabber.Sync());
    std::string event;
    for (const std::string& wanted : expected) {
        ASSERT_TRUE(grabber.NextEvent(event)) << event;
        EXPECT_EQ(event, wanted);
    }

    ASSERT_TRUE(grabber.WriteRecords(
        PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/x") + PathRecord(FSE_CREATE_FILE, "/w/y"))));
    ASSERT_TRUE(grabber.NextEvent(event)) << event;
    ASSERT_TRUE(grabber.NextEvent(event)) << event;
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- adddir", "- received msg -- endsleep",
                                           "- received msg -- 77", "- received msg -- 77", "- received msg -- quit"}));
}

}  // namespace
