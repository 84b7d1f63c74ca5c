#pragma once

// Interrupts a thread that is blocked in a system call with a signal whose
// handler was installed without SA_RESTART, as a parent program's own handler
// may be: the call then returns early (EINTR, or a short count).

#include <sys/syscall.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "WaitUntil.h"

namespace KivTest {

struct Interruption {
    bool blocked = false;       // the thread was seen waiting in the call
    bool interrupted = false;   // the handler ran while it waited
    bool blockedAgain = false;  // afterwards it waited in the same call again
};

namespace InterruptedCallDetail {

inline std::atomic<int>& HandlerRuns() {
    static std::atomic<int> runs{0};
    return runs;
}

inline void CountRun(int) {
    HandlerRuns().fetch_add(1);
}

// The number of the system call thread `tid` waits in, or -1 while it runs.
inline long WaitingIn(long tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number)) return -1;
    return number;
}

}  // namespace InterruptedCallDetail

// Runs `call` on a thread of its own and waits until that thread is blocked in
// system call `number` (SYS_read, SYS_writev, ...). Sends it SIGUSR1, then
// waits until it is blocked in that call again or `call` has returned. Then
// runs `release`, which must let the call finish, and joins the thread.
inline Interruption InterruptBlockedCall(const std::function<void()>& call, long number,
                                         const std::function<void()>& release) {
    using namespace InterruptedCallDetail;
    struct sigaction handler {};
    struct sigaction saved {};
    handler.sa_handler = CountRun;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGUSR1, &handler, &saved);

    std::atomic<long> tid{0};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        tid = syscall(SYS_gettid);
        call();
        returned = true;
    });
    Interruption result;
    result.blocked = WaitUntil([&] { return tid != 0 && WaitingIn(tid) == number; });
    if (result.blocked) {
        const int before = HandlerRuns().load();
        pthread_kill(worker.native_handle(), SIGUSR1);
        result.interrupted = WaitUntil([&] { return HandlerRuns().load() > before; });
        // The handler runs once the interrupted call has left the kernel, so a
        // wait seen now is a new call.
        if (result.interrupted) {
            WaitUntil([&] { return returned || WaitingIn(tid) == number; });
            result.blockedAgain = !returned && WaitingIn(tid) == number;
        }
    }
    release();
    worker.join();
    sigaction(SIGUSR1, &saved, nullptr);
    return result;
}

}  // namespace KivTest
