/*
 * Runs a helper program as a real child process through ChildCommunication and checks the launch,
 * the pipes, the wait and the logged reports. Tests that talk to a child take the same path:
 * StartChild, then SetupParent so that the parent gives up the child's ends, then commands on
 * toChild with answers on fromChild. EndInput then closes the parent's write end, which lets the
 * child finish, and WaitForChildFinished reaps it. That order matters: a wait before the input
 * ends could block for good, and an end of file arrives only when no process still holds a write
 * end.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PipeTestSupport.h"
#include "ProcessPipeCommunication.h"

using namespace PipeTest;
using ProcessPipe::ChildCommunication;

namespace {

// The helper reads one command per line, such as `args`, `out`, `err` or `exit`, and ends with
// status 0 at end of input. The table of ways to end compares this pointer itself, not the text,
// to tell whether a row runs the helper.
const char* const kChild = PIPE_TEST_CHILD;

// Guards against a hang when an end of file never comes; not a time limit
// on the behaviour itself.
const int kHangGuardMs = 20000;

// Reads from `fd` until end of file. False when the guard ran out first.
bool ReadToEnd(int fd, std::string* text) {
    // Starting empty lets a caller reuse one string for several pipes.
    text->clear();
    char block[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A closed write end also wakes poll, and the read then returns 0. The guard starts anew
        // for each block, so it bounds the silence between blocks and not the whole read.
        if (poll(&p, 1, kHangGuardMs) != 1) return false;
        ssize_t n = read(fd, block, sizeof block);
        if (n == 0) return true;
        if (n < 0) return false;
        text->append(block, static_cast<std::size_t>(n));
    }
}

// One line from the child's message pipe, without its newline.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // One byte per read takes nothing past the newline, so the next ReadLine or ReadToEnd
        // finds the following bytes still in the pipe. Timeout, end of file and error all give the
        // same marker text, which makes the caller's comparison fail.
        if (poll(&p, 1, kHangGuardMs) != 1 || read(fd, &c, 1) != 1) return "<no line>";
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// ASSERT_TRUE needs a function returning void and leaves only this function; the caller goes on
// after a failed write.
void Send(ChildCommunication& child, const std::string& command) {
    ASSERT_TRUE(WriteAll(child.toChild.writeFd, command + "\n"));
}

// Sends a command and waits for the child's acknowledgement.
void Do(ChildCommunication& child, const std::string& command) {
    Send(child, command);
    EXPECT_EQ(ReadLine(child.fromChild.readFd), "ok") << command;
}

// The -1 keeps the pair's destructor from closing this number again, when it may already belong to
// another descriptor.
void EndInput(ChildCommunication& child) {
    close(child.toChild.writeFd);
    child.toChild.writeFd = -1;
}

// Compares a whole wait report, including its line field: the tests expect 114 for a normal exit,
// 116 for a signal and 110 for a failed wait. Changing those values in the library breaks these
// tests.
void ExpectWaitReport(const Report& r, const char* message, int level, int code, int line) {
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(r.level, level);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.line, line);
    EXPECT_EQ(r.function, "WaitForChildFinished");
    EXPECT_EQ(r.file, kCommunicationFile);
    EXPECT_EQ(r.category, kCategory);
    EXPECT_TRUE(r.nullTimeStamp);
}

TEST(ChildCommunicationTest, MakesFourCloseOnExecPipes) {
    ChildCommunication child;
    ASSERT_TRUE(child.valid);
    const ProcessPipe::PipePair* pairs[] = {&child.fromChild, &child.toChild, &child.childStdout, &child.childStderr};
    for (const ProcessPipe::PipePair* pair : pairs) {
        EXPECT_TRUE(pair->valid);
        EXPECT_NE(fcntl(pair->readFd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(pair->writeFd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST(ChildCommunicationTest, OneFailedPipeMakesTheWholeObjectUnusable) {
    LogCapture log;
    // fromChild and toChild are declared first and so are created first; they take the room, and
    // the two output pipes fail.
    DescriptorLimit limit(4);  // room for two of the four pipes
    ASSERT_TRUE(limit.ok());
    ChildCommunication child;
    EXPECT_FALSE(child.valid);
    EXPECT_TRUE(child.fromChild.valid);
    EXPECT_FALSE(child.childStderr.valid);
    EXPECT_FALSE(log.reports().empty());

    // Kept for comparison, because a SetupParent that works sets this field to -1. On an unusable
    // object it must return false and close nothing.
    const int toChildRead = child.toChild.readFd;
    EXPECT_FALSE(child.SetupParent());
    EXPECT_EQ(child.toChild.readFd, toChildRead);
    EXPECT_TRUE(IsOpen(toChildRead));

    // The launch itself goes ahead; the unusable object shows in the child.
    ASSERT_GT(child.StartChild(kChild), 0);
    // Drops the reports of the failed pipes, so that the count below sees only the wait's report.
    CapturedReports().clear();
    EXPECT_TRUE(child.WaitForChildFinished());
    ASSERT_EQ(log.reports().size(), 1u);
    ExpectWaitReport(log.reports()[0], "pipe process exited normally", 5, 1, 114);
}

TEST(ChildCommunicationTest, ChildGetsItsTwoDescriptorNumbersAsArguments) {
    struct Case {
        const char* name;
        int moveReadTo;  // 0: leave the descriptor where pipe() put it
        int moveWriteTo;
    };
    // F_DUPFD_CLOEXEC gives the lowest free number at or above the one asked for, so the second
    // row yields arguments of three and four digits. The process's descriptor limit must be above
    // 1000 for it.
    const Case cases[] = {{"as created", 0, 0}, {"multi-digit numbers", 250, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildCommunication child;
        ASSERT_TRUE(child.valid);
        if (c.moveReadTo != 0) {
            const int moved = fcntl(child.toChild.readFd, F_DUPFD_CLOEXEC, c.moveReadTo);
            ASSERT_GE(moved, c.moveReadTo);
            close(child.toChild.readFd);
            child.toChild.readFd = moved;
        }
        if (c.moveWriteTo != 0) {
            const int moved = fcntl(child.fromChild.writeFd, F_DUPFD_CLOEXEC, c.moveWriteTo);
            ASSERT_GE(moved, c.moveWriteTo);
            close(child.fromChild.writeFd);
            child.fromChild.writeFd = moved;
        }
        // Taken before SetupParent, which replaces both numbers with -1.
        const std::string readText = std::to_string(child.toChild.readFd);
        const std::string writeText = std::to_string(child.fromChild.writeFd);
        ASSERT_GT(child.StartChild(kChild), 0);
        ASSERT_TRUE(child.SetupParent());
        // Send rather than Do, because the answer is several lines: the argument count, each
        // argument, then "ok". The count is 3: the program path and the two descriptor numbers.
        Send(child, "args");
        EXPECT_EQ(ReadLine(child.fromChild.readFd), "3");
        EXPECT_EQ(ReadLine(child.fromChild.readFd), kChild);
        EXPECT_EQ(ReadLine(child.fromChild.readFd), readText);
        EXPECT_EQ(ReadLine(child.fromChild.readFd), writeText);
        EXPECT_EQ(ReadLine(child.fromChild.readFd), "ok");
        EndInput(child);
        EXPECT_TRUE(child.WaitForChildFinished());
    }
}

TEST(ChildCommunicationTest, OutputAndErrorArriveOnTheirPipesUntilTheChildEnds) {
    LogCapture log;
    ChildCommunication child;
    ASSERT_TRUE(child.valid);
    ASSERT_GT(child.StartChild(kChild), 0);
    ASSERT_TRUE(child.SetupParent());
    EXPECT_EQ(child.toChild.readFd, -1);
    EXPECT_EQ(child.fromChild.writeFd, -1);
    EXPECT_EQ(child.childStdout.writeFd, -1);
    EXPECT_EQ(child.childStderr.writeFd, -1);

    Do(child, "out to standard output");
    Do(child, "err to standard error");
    Do(child, "out second line");
    EndInput(child);

    std::string out, err, messages;
    // The pipes are drained one after another, which works because the output is tiny. A child
    // filling a later pipe would block, and the first would never reach its end.
    ASSERT_TRUE(ReadToEnd(child.childStdout.readFd, &out));
    ASSERT_TRUE(ReadToEnd(child.childStderr.readFd, &err));
    ASSERT_TRUE(ReadToEnd(child.fromChild.readFd, &messages));
    EXPECT_EQ(out, "to standard output\nsecond line\n");
    EXPECT_EQ(err, "to standard error\n");
    // Do has already consumed each "ok", so nothing may be left over.
    EXPECT_EQ(messages, "");

    EXPECT_TRUE(child.WaitForChildFinished());
    ASSERT_EQ(log.reports().size(), 1u);
    ExpectWaitReport(log.reports()[0], "pipe process exited normally", 5, 0, 114);
}

TEST(ChildCommunicationTest, WaitReportsHowTheChildEndedAndASecondWaitFails) {
    struct Case {
        const char* name;
        const char* program;
        const char* command;  // sent once the child runs; null: none
        int signal;           // sent once the child runs; 0: none
        const char* message;
        int code;
        int line;
    };
    const Case cases[] = {
        {"exit 3", kChild, "exit 3", 0, "pipe process exited normally", 3, 114},
        {"exit 255", kChild, "exit 255", 0, "pipe process exited normally", 255, 114},
        {"end of input, status 0", kChild, nullptr, 0, "pipe process exited normally", 0, 114},
        {"signal 9", kChild, nullptr, SIGKILL, "pipe process killed by signal", 9, 116},
        {"signal 15", kChild, nullptr, SIGTERM, "pipe process killed by signal", 15, 116},
        {"missing program", "/nonexistent/pipe-child", nullptr, 0, "pipe process exited normally", 1, 114},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ChildCommunication child;
        ASSERT_TRUE(child.valid);
        ASSERT_GT(child.StartChild(c.program), 0);
        ASSERT_TRUE(child.SetupParent());
        // Only the helper can acknowledge; for the missing program this would fail.
        if (c.program == kChild) Do(child, "out running");  // the program has started
        if (c.command != nullptr) Send(child, c.command);
        // The signal goes out before the input is closed, or the child could see end of input
        // first and exit with 0. The pid is still this child's, as it has not been reaped.
        if (c.signal != 0) {
            ASSERT_EQ(kill(child.childPid, c.signal), 0);
        }
        EndInput(child);

        // The report and the end handed back say the same.
        ProcessPipe::ChildEnd end;
        EXPECT_TRUE(child.WaitForChildFinished(end));
        ASSERT_EQ(log.reports().size(), 1u);
        ExpectWaitReport(log.reports()[0], c.message, 5, c.code, c.line);
        EXPECT_EQ(end.exited, c.signal == 0);
        EXPECT_EQ(end.signaled, c.signal != 0);
        // For signal 9, `exited` is false, so signalNumber is compared with 9; for "exit 3",
        // exitStatus is compared with 3.
        EXPECT_EQ(end.exited ? end.exitStatus : end.signalNumber, c.code);
        EXPECT_EQ(end.waitErrno, 0);

        // The child is already reaped, so this wait fails with ECHILD. Passing the same `end`
        // again shows that the earlier outcome is cleared.
        EXPECT_FALSE(child.WaitForChildFinished(end));
        ASSERT_EQ(log.reports().size(), 2u);
        ExpectWaitReport(log.reports()[1], "error in waitpid", 1, ECHILD, 110);
        EXPECT_FALSE(end.exited || end.signaled);
        EXPECT_EQ(end.waitErrno, ECHILD);
    }
}

TEST(ChildCommunicationTest, SetupParentTwiceKeepsTheParentsEnds) {
    ChildCommunication child;
    ASSERT_TRUE(child.valid);
    ASSERT_GT(child.StartChild(kChild), 0);
    EXPECT_TRUE(child.SetupParent());
    // The child's ends are already -1, so a second call has nothing to close and must leave the
    // parent's ends alone.
    EXPECT_TRUE(child.SetupParent());
    const ProcessPipe::PipePair* pairs[] = {&child.fromChild, &child.toChild, &child.childStdout, &child.childStderr};
    for (const ProcessPipe::PipePair* pair : pairs) EXPECT_TRUE(pair->valid);
    EXPECT_EQ(child.toChild.readFd, -1);
    EXPECT_EQ(child.fromChild.writeFd, -1);
    EXPECT_EQ(child.childStdout.writeFd, -1);
    EXPECT_EQ(child.childStderr.writeFd, -1);
    Do(child, "out still talking");  // the kept ends still reach the child
    EndInput(child);
    std::string out;
    ASSERT_TRUE(ReadToEnd(child.childStdout.readFd, &out));
    EXPECT_EQ(out, "still talking\n");
    EXPECT_TRUE(child.WaitForChildFinished());
}

// A parent started with its standard output closed gets descriptor 1 from
// pipe(); copying that end onto itself must still leave it open in the child.
TEST(ChildCommunicationTest, OutputPipeAlreadyOnDescriptorOneReachesTheChild) {
    ChildCommunication child;
    ASSERT_TRUE(child.valid);
    const int savedStdout = dup(1);
    ASSERT_GE(savedStdout, 0);
    // Empties the stdio buffer while descriptor 1 is still the real output, so that no buffered
    // test text ends up in the pipe.
    fflush(stdout);
    // From here to the restore no assertion may print: stdout is the pipe.
    bool moved = dup2(child.childStdout.writeFd, 1) == 1 && fcntl(1, F_SETFD, FD_CLOEXEC) == 0;
    // dup2 leaves the new descriptor without close-on-exec, so the flag was set again to match a
    // pipe end made by the library. The pair now takes over descriptor 1 in place of its old
    // number.
    if (moved) {
        close(child.childStdout.writeFd);
        child.childStdout.writeFd = 1;
    }
    const pid_t pid = moved ? child.StartChild(kChild) : -1;
    const bool parentSetUp = pid > 0 && child.SetupParent();  // closes descriptor 1 here
    // Restores the real output before the assertions, which may print.
    dup2(savedStdout, 1);
    close(savedStdout);
    ASSERT_TRUE(moved);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(parentSetUp);

    Do(child, "out through descriptor one");
    EndInput(child);
    std::string out;
    ASSERT_TRUE(ReadToEnd(child.childStdout.readFd, &out));
    EXPECT_EQ(out, "through descriptor one\n");
    EXPECT_TRUE(child.WaitForChildFinished());
}

// After a failed fork there is no child; the wait must not take another one.
TEST(ChildCommunicationTest, WaitWithoutAChildLeavesOtherChildrenAlone) {
    ChildCommunication other;
    ASSERT_GT(other.StartChild(kChild), 0);
    ASSERT_TRUE(other.SetupParent());
    EndInput(other);
    std::string rest;
    ASSERT_TRUE(ReadToEnd(other.fromChild.readFd, &rest));  // it has ended, not yet reaped

    LogCapture log;
    ChildCommunication unstarted;
    // To waitpid, a pid of -1 means any child, so passing this value on would reap `other`. The
    // successful wait on `other` below proves that it did not.
    unstarted.childPid = -1;
    EXPECT_FALSE(unstarted.WaitForChildFinished());
    ASSERT_EQ(log.reports().size(), 1u);
    ExpectWaitReport(log.reports()[0], "error in waitpid", 1, ECHILD, 110);

    EXPECT_TRUE(other.WaitForChildFinished());
    ASSERT_EQ(log.reports().size(), 2u);
    ExpectWaitReport(log.reports()[1], "pipe process exited normally", 5, 0, 114);
}

// A child must not hold the pipes of its siblings: when the first child ends,
// its pipes reach end of file although a second child still runs.
TEST(ChildCommunicationTest, FirstChildsPipesEndWhileASecondChildRuns) {
    struct Case {
        const char* name;
        bool secondMadeFirst;  // both objects exist before either child starts
    };
    const Case cases[] = {{"second made before the first starts", true},
                          {"second made after the first is set up", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildCommunication> second;
        if (c.secondMadeFirst) second.reset(new ChildCommunication);
        ChildCommunication first;
        ASSERT_GT(first.StartChild(kChild), 0);
        if (!c.secondMadeFirst) {
            ASSERT_TRUE(first.SetupParent());
            second.reset(new ChildCommunication);
        }
        // This fork copies the parent's open ends of the first child's pipes, in both cases the
        // write end of its input. With the second object made first, the first child's own ends
        // are still open here too. Close-on-exec must drop them all.
        ASSERT_GT(second->StartChild(kChild), 0);
        if (c.secondMadeFirst) {
            ASSERT_TRUE(first.SetupParent());
        }
        ASSERT_TRUE(second->SetupParent());
        // The acknowledgement shows that the second program is running, so its exec has already
        // closed the inherited ends.
        Do(*second, "out second runs");

        Do(first, "out first runs");
        EndInput(first);  // the first child ends on end of input
        std::string out, err, messages;
        ASSERT_TRUE(ReadToEnd(first.childStdout.readFd, &out));
        ASSERT_TRUE(ReadToEnd(first.childStderr.readFd, &err));
        ASSERT_TRUE(ReadToEnd(first.fromChild.readFd, &messages));
        EXPECT_EQ(out, "first runs\n");
        EXPECT_TRUE(first.WaitForChildFinished());

        // With WNOHANG, 0 means running and not reaped, so the later wait still finds this child.
        EXPECT_EQ(waitpid(second->childPid, nullptr, WNOHANG), 0) << "the second child is still running";
        Do(*second, "out second still runs");
        EndInput(*second);
        ASSERT_TRUE(ReadToEnd(second->childStdout.readFd, &out));
        EXPECT_EQ(out, "second runs\nsecond still runs\n");
        EXPECT_TRUE(second->WaitForChildFinished());
    }
}

}  // namespace
