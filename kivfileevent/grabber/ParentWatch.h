#pragma once

#include <chrono>
#include <sys/types.h>

#include "UniqueFd.h"

// Tells the grabber when its parent has ended, without a system call per
// wait. Where the system hands out process descriptors (pidfd_open), the
// parent's is waited on beside the pipes and turns readable when it ends.
// Elsewhere the parent is looked at every CHECK_INTERVAL_MS, on the first
// wake-up once that long has passed since the last look, and no wait blocks
// past that time. Either way the grabber learns of the end within
// CHECK_INTERVAL_MS of it, or sooner.
//
// Runs in the grabber's only thread.
class ParentWatch {
public:
    static constexpr int CHECK_INTERVAL_MS = 50;

    explicit ParentWatch(pid_t parentPid);

    // The descriptor to wait on for the parent's end, or -1 without one.
    int Descriptor() const { return descriptor_.get(); }
    // The longest the next wait may block, in microseconds, so that an end
    // is still noticed in time; -1 for no limit.
    int WaitLimitUs() const;
    // After a wait: whether the parent is gone. `descriptorReady` is what the
    // wait reported for Descriptor().
    bool Gone(bool descriptorReady);

private:
    pid_t parentPid_;
    KivCore::UniqueFd descriptor_;
    bool goneAtStart_ = false;
    std::chrono::steady_clock::time_point lastLook_;
};
