#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "DevicePipe.h"
#include "GrabberUnderTest.h"
#include "RecordBatch.h"

namespace {

using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::PipeDeviceBatch;

typedef std::vector<std::string> Lines;

constexpr int QUIT = 0, ADDDIR = 1, REMOVEDIR = 2, ENDSLEEP = 4;

std::string CreatedEvent(const std::wstring& watch, unsigned long long cookie, const std::string& path) {
    MessageFields fields;
    fields.event = 1;
    fields.watchPath = watch;
    fields.cookie = cookie;
    fields.path = path;
    return MessageText(fields);
}

// A message stands alone on the pipe only while the grabber's stream leaves
// the next one in the pipe: all of these are written at once, and each must
// still be served in a turn of its own.
TEST(ControlMessages, KindsOutsideTheFiveArePrintedAndChangeNothing) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    std::string burst;
    for (int kind : {5, 9, -1, 2147483647}) {
        burst += Chunk(ControlText(kind, L"/w", false, 1));
    }
    burst += Chunk(ControlText(ENDSLEEP));
    ASSERT_TRUE(grabber.Send(burst));
    EXPECT_EQ(grabber.NextLine(), "- received msg -- 5");
    EXPECT_EQ(grabber.NextLine(), "- received msg -- 9");
    EXPECT_EQ(grabber.NextLine(), "- received msg -- -1");
    EXPECT_EQ(grabber.NextLine(), "- received msg -- 2147483647");
    EXPECT_EQ(grabber.NextLine(), "- received msg -- endsleep");

    // None of them added a watch for the descriptor it carried.
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/a"))));
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.Sync());
    EXPECT_FALSE(grabber.EventWaiting());

    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", false, 1));
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/b"))));
    std::string event;
    ASSERT_TRUE(grabber.NextEvent(event)) << event;
    EXPECT_EQ(event, CreatedEvent(L"/w", 1, "/w/b"));

    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(),
              (Lines{"- received msg -- 5", "- received msg -- 9", "- received msg -- -1",
                     "- received msg -- 2147483647", "- received msg -- endsleep", "- received msg -- 77",
                     "- received msg -- 77", "- received msg -- adddir", "- received msg -- quit"}));
    EXPECT_FALSE(grabber.EventWaiting());
}

// removedir takes away exactly the watch it names (path, flag and cookie);
// the next watch on the same directory then reports.
TEST(ControlMessages, RemoveDirTakesAwayTheNamedWatchOnly) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", false, 1));
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", false, 2));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.SendControl(REMOVEDIR, L"/w", false, 3));
    ASSERT_TRUE(grabber.SendControl(REMOVEDIR, L"/w", true, 1));
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/a"))));
    std::string event;
    ASSERT_TRUE(grabber.NextEvent(event)) << event;
    EXPECT_EQ(event, CreatedEvent(L"/w", 1, "/w/a"));

    ASSERT_TRUE(grabber.SendControl(REMOVEDIR, L"/w", false, 1));
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/b"))));
    ASSERT_TRUE(grabber.NextEvent(event)) << event;
    EXPECT_EQ(event, CreatedEvent(L"/w", 2, "/w/b"));

    ASSERT_TRUE(grabber.SendControl(REMOVEDIR, L"/w", false, 2));
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/c"))));
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.Sync());
    EXPECT_FALSE(grabber.EventWaiting());

    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(),
              (Lines{"- received msg -- adddir", "- received msg -- adddir", "- received msg -- endsleep",
                     "- received msg -- removedir", "- received msg -- removedir", "- received msg -- removedir",
                     "- received msg -- 77", "- received msg -- removedir", "- received msg -- 77",
                     "- received msg -- 77", "- received msg -- 77", "- received msg -- quit"}));
}

struct RefusedHeaderCase {
    const char* name;
    std::string text;
};

std::ostream& operator<<(std::ostream& stream, const RefusedHeaderCase& testCase) {
    return stream << testCase.name;
}

class RefusedHeader : public ::testing::TestWithParam<RefusedHeaderCase> {};

// A refused archive header costs one message, not the channel: the control
// pipe stays watched and the next message is served.
TEST_P(RefusedHeader, DropsTheMessageAndKeepsListening) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.Send(Chunk(GetParam().text)));
    EXPECT_EQ(grabber.NextLine(), "error in GetMsg");
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"error in GetMsg", "- received msg -- 77", "- received msg -- quit"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedHeader,
                         ::testing::Values(RefusedHeaderCase{"WrongSignature", "22 serialization::archivX\n"},
                                           RefusedHeaderCase{"VersionTen", "22 serialization::archive 10\n"}),
                         [](const ::testing::TestParamInfo<RefusedHeaderCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

struct LostControlCase {
    const char* name;
    std::string bytes;  // sent, followed by a well-formed message that must never be served
    bool closeAfter;    // the parent then closes its end
    Lines expectedLines;
};

std::ostream& operator<<(std::ostream& stream, const LostControlCase& testCase) {
    return stream << testCase.name;
}

std::string WrongTagChunk() {
    std::string chunk = Chunk(ControlText(ENDSLEEP));
    std::memset(&chunk[0], 0x11, 4);
    return chunk;
}

const LostControlCase LOST_CONTROL_CASES[] = {
    {"EndOfPipe", "", true, {"error in GetMsg"}},
    {"EndOfPipeInsideAMessage", Chunk(ControlText(ENDSLEEP)).substr(0, 30), true, {"error in GetMsg"}},
    {"RecursiveTwo", Chunk("22 serialization::archive 9 0 0 4 0 0 0 0  2 4095 0  0 \n"), false, {"error in GetMsg"}},
    {"KindNotANumber", Chunk("22 serialization::archive 9 0 0 x 0 0 0 0  0 4095 0  0 \n"), false, {"error in GetMsg"}},
    {"WrongPipeTag", WrongTagChunk(), false, {"error: unknown pipe tag", "error in GetMsg"}},
};

class LostControl : public ::testing::TestWithParam<std::tuple<LostControlCase, bool>> {};

// Once the control stream can deliver nothing more it leaves the wait: awake,
// the grabber goes on forwarding records and spends no processor time on the
// dead pipe (whose bytes stay readable or whose end keeps hanging up); asleep,
// nothing could wake it again, so it ends with status 0.
TEST_P(LostControl, LeavesThePipeAfterOneReport) {
    const LostControlCase& testCase = std::get<0>(GetParam());
    const bool asleep = std::get<1>(GetParam());
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", false, 1));
    Lines expected = {"- received msg -- adddir"};
    if (!asleep) {
        ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
        expected.push_back("- received msg -- endsleep");
    }
    ASSERT_TRUE(grabber.Sync());
    expected.push_back("- received msg -- 77");

    ASSERT_TRUE(grabber.Send(testCase.bytes + (testCase.closeAfter ? "" : Chunk(ControlText(9)))));
    if (testCase.closeAfter) {
        grabber.CloseControl();
    }
    for (const std::string& line : testCase.expectedLines) {
        EXPECT_EQ(grabber.NextLine(), line);
        expected.push_back(line);
    }

    if (asleep) {
        EXPECT_EQ(grabber.WaitForExit(), 0);
    } else {
        if (!testCase.closeAfter) {
            ASSERT_GT(grabber.UnreadControlBytes(), 0u);
        }
        EXPECT_LT(grabber.CpuSecondsOverOneSecond(), 0.2);
        ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/after"))));
        std::string event;
        ASSERT_TRUE(grabber.NextEvent(event)) << event;
        EXPECT_EQ(event, CreatedEvent(L"/w", 1, "/w/after"));
        grabber.Kill();
    }
    EXPECT_EQ(grabber.Transcript(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostControl,
                         ::testing::Combine(::testing::ValuesIn(LOST_CONTROL_CASES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<LostControlCase, bool>>& caseInfo) {
                             return std::string(std::get<0>(caseInfo.param).name) +
                                    (std::get<1>(caseInfo.param) ? "Asleep" : "Awake");
                         });

}  // namespace
