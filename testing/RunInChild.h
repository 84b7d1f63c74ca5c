#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "WaitOrKill.h"

namespace KivTest {

// Whether another thread of this process is running now (state R in its
// /proc stat).
inline bool OtherThreadRunning() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    const long self = syscall(SYS_gettid);
    bool running = false;
    while (dirent* entry = readdir(tasks)) {
        long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid <= 0 || tid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[512];
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0) continue;
        text[got] = '\0';
        // The state follows the command name, which is in parentheses and may hold anything.
        const char* name = std::strrchr(text, ')');
        if (name != nullptr && name[1] == ' ' && name[2] == 'R') running = true;
    }
    closedir(tasks);
    return running;
}

// Runs `body` in a child process and waits for it; returns the child's pid,
// or -1 when it did not exit with status 0. The child leaves by _exit so that
// nothing of the test framework runs twice. A child that has not ended after
// `seconds` is killed, so that a stuck step fails the test instead of hanging
// it; the bound is wide, as a loaded machine makes a long step slow.
inline pid_t RunInChild(const std::function<bool()>& body, int seconds = 120) {
    // A thread that is running may hold a lock of the allocator, and the
    // sanitizers' allocator has no fork handler: a child forked then would
    // wait for that lock for ever. The device's mount watcher runs briefly
    // after each mount; its end is waited for (for a while).
    for (int turn = 0; turn < 1000 && OtherThreadRunning(); ++turn) usleep(1000);
    pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    if (child < 0) return -1;
    ChildEnd end = WaitOrKill(child, std::chrono::seconds(seconds));
    if (end.killed) {
        std::fprintf(stderr, "child %d did not end within %d s: killed\n", static_cast<int>(child), seconds);
        return -1;
    }
    if (!end.reaped || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) return -1;
    return child;
}

}  // namespace KivTest
