#include "ParentWatch.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace {

// The parent counts as gone once this process has been handed to another
// parent, or once nothing answers to the noted pid. A kill() refused with
// EPERM still proves that the process exists (a parent of another user), and
// a pid reused by a stranger is caught by the getppid() test.
bool ParentIsGone(pid_t parentPid) {
    if (getppid() != parentPid) return true;
    return kill(parentPid, 0) == -1 && errno == ESRCH;
}

int OpenProcessDescriptor(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

ParentWatch::ParentWatch(pid_t parentPid) : parentPid_(parentPid), lastLook_(std::chrono::steady_clock::now()) {
    descriptor_.reset(OpenProcessDescriptor(parentPid));
    // The parent may have ended before its descriptor was had, and its pid
    // gone to somebody else: only a parent that is still ours counts.
    if (descriptor_ && getppid() != parentPid) goneAtStart_ = true;
}

int ParentWatch::WaitLimitUs() const {
    if (descriptor_) return -1;
    const auto left = std::chrono::milliseconds(CHECK_INTERVAL_MS) - (std::chrono::steady_clock::now() - lastLook_);
    const auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    return leftUs > 0 ? static_cast<int>(leftUs) : 0;
}

bool ParentWatch::Gone(bool descriptorReady) {
    if (goneAtStart_) return true;
    if (descriptor_) return descriptorReady;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook_ < std::chrono::milliseconds(CHECK_INTERVAL_MS)) return false;
    lastLook_ = now;
    return ParentIsGone(parentPid_);
}
