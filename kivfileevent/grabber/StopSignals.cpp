#include "StopSignals.h"

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <sys/signalfd.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

volatile pid_t gParentPid = 0;

void ParentMayBeGone(int) {
    // Only async-signal-safe calls here; errno is not touched by either.
    if (getppid() != gParentPid) _exit(0);
}

// The stop signals the parent did not leave ignored.
sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT}) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = StopSet();
    // Blocked first: one that comes before the descriptor waits for it.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return;
    descriptor_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!descriptor_) sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool StopSignals::Take() {
    bool taken = false;
    signalfd_siginfo info;
    while (descriptor_ && read(descriptor_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        taken = true;
    }
    return taken;
}

bool EndWithParent(pid_t parentPid) {
    gParentPid = parentPid;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = ParentMayBeGone;
    sigemptyset(&action.sa_mask);
    // A blocked call that the signal interrupts for nothing goes on.
    action.sa_flags = SA_RESTART;
    sigaction(PARENT_DEATH_SIGNAL, &action, nullptr);
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, PARENT_DEATH_SIGNAL);
#endif
    // A parent that ended before the call sent nothing.
    return getppid() == parentPid;
}
