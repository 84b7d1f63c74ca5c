/*
 * Runs the log handler in a forked child whose standard output and standard error are pipes, then
 * compares what arrives on each pipe with the messages expected there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "GrabberLogHandler.h"

namespace {

// Returns at end of file, which comes only once every write end is closed; a failed read also ends
// it, with the text so far.
std::string ReadAll(int descriptor) {
    std::string text;
    char piece[256];
    ssize_t got;
    while ((got = read(descriptor, piece, sizeof piece)) > 0) {
        text.append(piece, static_cast<size_t>(got));
    }
    return text;
}

// Errors go where the parent reads the grabber's diagnostics, everything
// else to standard error; only the message is shown.
TEST(GrabberLogHandler, RoutesByLevelAndShowsOnlyTheMessage) {
    int outputPipe[2], errorPipe[2];
    ASSERT_EQ(pipe2(outputPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(errorPipe, O_CLOEXEC), 0);
    // Text still buffered here would be copied by fork and flushed by the child into the pipes.
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(outputPipe[1], 1);
        dup2(errorPipe[1], 2);
        // The levels straddle the boundary: -3, 0 and 1 go to standard output, 2 and 5 to standard
        // error.
        const struct {
            int level;
            const char* message;
        } reports[] = {{-3, "below"}, {0, "zero"}, {1, "error"}, {2, "two"}, {5, "information"}};
        for (const auto& report : reports) {
            FSEventGrabberLogHandler(report.level, 32, "ProcessPipeCommunication", report.message, "file.cpp", 12,
                                     "read", nullptr);
        }
        // _exit doesn't flush stdio, so buffered messages would be lost without this.
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    // With its own write ends open, the parent would wait forever in ReadAll.
    close(outputPipe[1]);
    close(errorPipe[1]);
    EXPECT_EQ(ReadAll(outputPipe[0]), "below\nzero\nerror\n");
    EXPECT_EQ(ReadAll(errorPipe[0]), "two\ninformation\n");
    close(outputPipe[0]);
    close(errorPipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
