#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace KivTest {

// Runs `body` in a child process and waits for it; returns the child's pid,
// or -1 when it did not exit with status 0. The child leaves by _exit so that
// nothing of the test framework runs twice. A child that has not ended after
// `seconds` is killed, so that a stuck step fails the test instead of hanging
// it; the bound is wide, as a loaded machine makes a long step slow.
inline pid_t RunInChild(const std::function<bool()>& body, int seconds = 120) {
    pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    if (child < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    if (done == 0) {
        std::fprintf(stderr, "child %d did not end within %d s: killed\n", static_cast<int>(child), seconds);
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    if (done != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return child;
}

}  // namespace KivTest
