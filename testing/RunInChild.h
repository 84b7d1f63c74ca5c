#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace KivTest {

// Runs `body` in a child process and waits for it; returns the child's pid,
// or -1 when it did not exit with status 0. The child leaves by _exit so that
// nothing of the test framework runs twice.
inline pid_t RunInChild(const std::function<bool()>& body) {
    pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return child;
}

}  // namespace KivTest
