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

std::string Header(uint32_t tag, int64_t length) {
    std::string bytes(12, '\0');
    std::memcpy(&bytes[0], &tag, 4);
    std::memcpy(&bytes[4], &length, 8);
    return bytes;
}

constexpr uint32_t PIPE_TAG = 0xF6B4065D;

// A well-formed endsleep whose text is exactly `size` bytes, padded in its path field.
std::string EndSleepOfSize(size_t size) {
    MessageFields fields;
    fields.type = ENDSLEEP;
    // The padding's length is written out too, so its digits count.
    while (MessageText(fields).size() < size) fields.path += 'p';
    while (MessageText(fields).size() > size) fields.path.pop_back();
    return MessageText(fields);
}

// The stream's buffer holds 4096 bytes; a message one byte longer, in a
// chunk of its own, still arrives whole and leaves nothing behind.
TEST(ControlMessages, AMessageOf4097BytesInOneChunkIsServed) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.Send(Chunk(EndSleepOfSize(4097))));
    EXPECT_EQ(grabber.NextLine(), "- received msg -- endsleep");
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(),
              (Lines{"- received msg -- endsleep", "- received msg -- 77", "- received msg -- quit"}));
}

// A header that comes in two writes is waited for, not refused: the grabber
// reads on until it is whole.
TEST(ControlMessages, AHeaderInTwoWritesIsServed) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    const std::string chunk = Chunk(ControlText(ENDSLEEP));
    ASSERT_TRUE(grabber.Send(chunk.substr(0, 7)));
    ASSERT_TRUE(grabber.WaitUntilControlRead());
    ASSERT_TRUE(grabber.Send(chunk.substr(7)));
    EXPECT_EQ(grabber.NextLine(), "- received msg -- endsleep");
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- endsleep", "- received msg -- quit"}));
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

struct BrokenStreamCase {
    const char* name;
    std::string bytes;  // what the parent writes, in one write
    Lines expectedLines;
};

std::ostream& operator<<(std::ostream& stream, const BrokenStreamCase& testCase) {
    return stream << testCase.name;
}

const BrokenStreamCase BROKEN_STREAM_CASES[] = {
    {"WrongPipeTag", Header(0x11111111, 20) + ControlText(ENDSLEEP), {"error: unknown pipe tag", "error in GetMsg"}},
    {"NegativeLength", Header(PIPE_TAG, -5) + ControlText(ENDSLEEP), {"error in GetMsg"}},
    {"LengthTwoToThe40", Header(PIPE_TAG, int64_t{1} << 40) + ControlText(ENDSLEEP), {"error in GetMsg"}},
    // Its low half is the true length of the endsleep behind it.
    {"LengthTwoToThe32PlusTheMessage",
     Header(PIPE_TAG, (int64_t{1} << 32) + static_cast<int64_t>(ControlText(ENDSLEEP).size())) + ControlText(ENDSLEEP),
     {"error in GetMsg"}},
    // It would take every later message, quit included, as its bytes.
    {"SignatureOf99999999999Bytes", Chunk("99999999999 serialization::archive 9\n"), {"error in GetMsg"}},
    {"EmptyChunk", Header(PIPE_TAG, 0) + Chunk(ControlText(ENDSLEEP)), {"error in GetMsg"}},
    {"KindTwoToThe31",
     Chunk("22 serialization::archive 9 0 0 2147483648 0 0 0 0  0 4095 0  0 \n"),
     {"error in GetMsg"}},
    {"RecursiveTwo", Chunk("22 serialization::archive 9 0 0 4 0 0 0 0  2 4095 0  0 \n"), {"error in GetMsg"}},
    {"KindNotANumber", Chunk("22 serialization::archive 9 0 0 x 0 0 0 0  0 4095 0  0 \n"), {"error in GetMsg"}},
};

// One watch, woken unless `asleep`, and a sync the grabber has answered;
// appends the lines that made it say.
void StartWithAWatch(GrabberUnderTest& grabber, bool asleep, Lines& expected) {
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", false, 1));
    expected.push_back("- received msg -- adddir");
    if (!asleep) {
        ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
        expected.push_back("- received msg -- endsleep");
    }
    ASSERT_TRUE(grabber.Sync());
    expected.push_back("- received msg -- 77");
}

class BrokenControlStream : public ::testing::TestWithParam<std::tuple<BrokenStreamCase, bool>> {};

// A chunk that breaks the control stream while the pipe stays open leaves the
// grabber deaf to everything the parent sends later, quit included: it ends,
// with status 0, asleep or awake, and serves nothing that follows.
TEST_P(BrokenControlStream, EndsTheGrabber) {
    const BrokenStreamCase& testCase = std::get<0>(GetParam());
    const bool asleep = std::get<1>(GetParam());
    GrabberUnderTest grabber;
    Lines expected;
    ASSERT_NO_FATAL_FAILURE(StartWithAWatch(grabber, asleep, expected));

    ASSERT_TRUE(grabber.Send(testCase.bytes));
    ASSERT_TRUE(grabber.Send(Chunk(ControlText(9))));
    expected.insert(expected.end(), testCase.expectedLines.begin(), testCase.expectedLines.end());
    EXPECT_EQ(grabber.WaitForExit(), 0);
    EXPECT_EQ(grabber.Transcript(), expected);
    EXPECT_FALSE(grabber.EventWaiting());
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenControlStream,
                         ::testing::Combine(::testing::ValuesIn(BROKEN_STREAM_CASES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<BrokenStreamCase, bool>>& caseInfo) {
                             return std::string(std::get<0>(caseInfo.param).name) +
                                    (std::get<1>(caseInfo.param) ? "Asleep" : "Awake");
                         });

struct PipeEndCase {
    const char* name;
    std::string bytes;  // sent just before the parent closes its end
    Lines expectedLines;
};

std::ostream& operator<<(std::ostream& stream, const PipeEndCase& testCase) {
    return stream << testCase.name;
}

const PipeEndCase PIPE_END_CASES[] = {
    {"BetweenMessages", "", {"error in GetMsg"}},
    {"InsideAMessage", Chunk(ControlText(ENDSLEEP)).substr(0, 30), {"error in GetMsg"}},
    {"InsideAHeader", Chunk(ControlText(ENDSLEEP)).substr(0, 7), {"error reading length", "error in GetMsg"}},
};

class ControlPipeEnd : public ::testing::TestWithParam<std::tuple<PipeEndCase, bool>> {};

// A parent that closes its end has said all it will: awake, the grabber goes
// on forwarding records, spending no processor time on the ended pipe (which
// keeps hanging up); asleep, nothing could wake it again, so it ends with
// status 0.
TEST_P(ControlPipeEnd, LeavesThePipeAfterOneReport) {
    const PipeEndCase& testCase = std::get<0>(GetParam());
    const bool asleep = std::get<1>(GetParam());
    GrabberUnderTest grabber;
    Lines expected;
    ASSERT_NO_FATAL_FAILURE(StartWithAWatch(grabber, asleep, expected));

    ASSERT_TRUE(grabber.Send(testCase.bytes));
    grabber.CloseControl();
    for (const std::string& line : testCase.expectedLines) {
        EXPECT_EQ(grabber.NextLine(), line);
        expected.push_back(line);
    }

    if (asleep) {
        EXPECT_EQ(grabber.WaitForExit(), 0);
    } else {
        EXPECT_LT(grabber.CpuSecondsOverOneSecond(), 0.2);
        ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/after"))));
        std::string event;
        ASSERT_TRUE(grabber.NextEvent(event)) << event;
        EXPECT_EQ(event, CreatedEvent(L"/w", 1, "/w/after"));
        grabber.Kill();
    }
    EXPECT_EQ(grabber.Transcript(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlPipeEnd,
                         ::testing::Combine(::testing::ValuesIn(PIPE_END_CASES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PipeEndCase, bool>>& caseInfo) {
                             return std::string(std::get<0>(caseInfo.param).name) +
                                    (std::get<1>(caseInfo.param) ? "Asleep" : "Awake");
                         });

}  // namespace
