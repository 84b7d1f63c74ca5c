#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace KivTest {

// How a child ended.
struct ChildEnd {
    bool reaped = false;  // it ended and was reaped, by itself or after the kill
    bool killed = false;  // the deadline passed first and it got SIGKILL
    int status = 0;       // as waitpid gives it, once reaped
};

// Waits for the child `pid` until `deadline`, so that a child that hangs
// fails its test rather than hanging it too; then kills it with SIGKILL and
// reaps it. A pid that is not this process's child yet (ECHILD: a process
// between them still holds it) is waited for as well, and is killed but not
// reaped.
inline ChildEnd WaitOrKill(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    ChildEnd end;
    if (pid <= 0) return end;
    for (;;) {
        pid_t done = waitpid(pid, &end.status, WNOHANG);
        if (done == pid) {
            end.reaped = true;
            return end;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        usleep(1000);
    }
    end.killed = true;
    kill(pid, SIGKILL);
    end.reaped = waitpid(pid, &end.status, 0) == pid;
    return end;
}

inline ChildEnd WaitOrKill(pid_t pid, std::chrono::steady_clock::duration patience) {
    return WaitOrKill(pid, std::chrono::steady_clock::now() + patience);
}

}  // namespace KivTest
