/*
 * Checks how a Linebuffer turns the bytes of a pipe into lines and what it leaves in its public
 * buffer. The main test runs a table of scripted steps, where a step writes to the pipe, may close
 * the write end, calls GetLines once and compares both the returned lines and the bytes still
 * buffered. The other tests fill the buffer directly or swap a descriptor, which separates
 * PopLines, TakeUnfinished and a failing read from normal reading. Where a pair ends up invalid,
 * the test sets valid back to true, because the destructor closes the descriptors of a valid pair
 * only.
 */
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "PipeTestSupport.h"
#include "ProcessPipeLinebuffer.h"

using namespace PipeTest;
using ProcessPipe::Linebuffer;
using ProcessPipe::PipePair;

namespace {

typedef std::vector<std::string> Lines;

std::string Contents(const Linebuffer& lines) {
    return std::string(lines.buffer.begin(), lines.buffer.end());
}

// One step: what the writer sends (and whether it then closes its end),
// followed by one GetLines call and what that call must give.
struct Step {
    // May be empty: the call then reads what earlier steps left in the pipe, or meets end of file.
    std::string sent;
    bool closeAfter;
    Lines lines;
    // What the Linebuffer must hold after the call; bytes still waiting in the pipe do not count
    // here.
    std::string buffered;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    bool validAfter;
};

TEST(LinebufferTest, SplitsArrivingTextIntoCompleteLines) {
    using std::string;
    // Takes three reads to come in: 4096 + 4096 + 1808 bytes. The newline sent in the fourth step
    // then releases all 10000 as one line.
    const string bytes(10000, 'q');
    const Case cases[] = {
        {"unfinished line waits for its newline",
         {{"abc\ndef", false, {"abc"}, "def"}, {"\n", false, {"def"}, ""}},
         true},
        {"empty line between two lines", {{"a\n\nb\n", false, {"a", "", "b"}, ""}}, true},
        {"two newlines into an empty buffer", {{"\n\n", false, {"", ""}, ""}}, true},
        {"a lone newline into an empty buffer is consumed", {{"\n", false, {}, ""}}, true},
        {"no newline at all", {{"xyz", false, {}, "xyz"}}, true},
        {"a line built from several reads",
         {{"ab", false, {}, "ab"}, {"c", false, {}, "abc"}, {"d\nef\ng", false, {"abcd", "ef"}, "g"}},
         true},
        {"carriage return stays in the line", {{"a\r\n", false, {"a\r"}, ""}}, true},
        {"NUL and high bytes stay as received",
         {{string("x\0y\xff\x80\n\0z", 8), false, {string("x\0y\xff\x80", 5)}, string("\0z", 2)}},
         true},
        {"each read takes at most 4096 bytes",
         {{bytes, false, {}, bytes.substr(0, 4096)},
          {"", false, {}, bytes.substr(0, 8192)},
          {"", false, {}, bytes},
          {"\nrest", false, {bytes}, "rest"}},
         true},
        {"end of file keeps the unfinished line and stops growing",
         {{"done\ntail", true, {"done"}, "tail"}, {"", false, {}, "tail"}, {"", false, {}, "tail"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair;
        ASSERT_TRUE(pair.valid);
        Linebuffer lines(pair);
        EXPECT_TRUE(lines.buffer.empty());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            ASSERT_TRUE(WriteAll(pair.writeFd, step.sent));
            if (step.closeAfter) {
                close(pair.writeFd);
                // An end of -1 is one the pair does not hold, so the destructor will not close
                // this number a second time.
                pair.writeFd = -1;
            }
            EXPECT_EQ(lines.GetLines(), step.lines);
            EXPECT_EQ(Contents(lines), step.buffered);
        }
        EXPECT_EQ(pair.valid, c.validAfter);
        pair.valid = true;
    }
}

TEST(LinebufferTest, ReadErrorInvalidatesThePairSilently) {
    LogCapture log;
    PipePair pair;
    ASSERT_TRUE(WriteAll(pair.writeFd, "ab"));
    Linebuffer lines(pair);
    ASSERT_TRUE(lines.GetLines().empty());
    const int readFd = pair.readFd;
    // The write end of a pipe is not open for reading, so read() fails at once instead of blocking
    // on the empty pipe.
    pair.readFd = pair.writeFd;  // reading the write end fails
    EXPECT_TRUE(lines.GetLines().empty());
    EXPECT_FALSE(pair.valid);
    EXPECT_EQ(Contents(lines), "ab");
    EXPECT_TRUE(log.reports().empty());
    // Both ends must be back in place before the destructor runs, or the write end would be closed
    // twice and the read end not at all.
    pair.readFd = readFd;
    pair.valid = true;
}

TEST(LinebufferTest, PopLinesTakesBufferedLinesWithoutReading) {
    PipePair pair;
    ASSERT_TRUE(WriteAll(pair.writeFd, "waiting\n"));
    Linebuffer lines(pair);
    const std::string held = "one\ntwo\nthr";
    lines.buffer.assign(held.begin(), held.end());
    EXPECT_EQ(lines.PopLines(), Lines({"one", "two"}));
    EXPECT_EQ(Contents(lines), "thr");
    EXPECT_EQ(lines.PopLines(), Lines());
    EXPECT_EQ(Contents(lines), "thr");
    // The 8 bytes of "waiting\n" are still in the pipe, which shows that neither PopLines call
    // read from it.
    EXPECT_EQ(BytesWaiting(pair.readFd), 8);
}

TEST(LinebufferTest, TakeUnfinishedTakesOnlyWhatFollowsTheLastNewline) {
    const struct {
        const char* held;
        const char* taken;
        const char* left;
    } cases[] = {
        {"", "", ""},
        {"no newline", "no newline", ""},
        {"one\ntwo\nlast words", "last words", "one\ntwo\n"},
        {"whole\n", "", "whole\n"},
        {"\n", "", "\n"},
    };
    PipePair pair;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        Linebuffer lines(pair);
        const std::string held = c.held;
        lines.buffer.assign(held.begin(), held.end());
        EXPECT_EQ(lines.TakeUnfinished(), c.taken);
        EXPECT_EQ(Contents(lines), c.left);
    }
    EXPECT_EQ(BytesWaiting(pair.readFd), 0);
}

}  // namespace
