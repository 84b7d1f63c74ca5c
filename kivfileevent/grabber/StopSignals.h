#pragma once

#include <csignal>
#include <sys/types.h>

#include "UniqueFd.h"

// The signals that end the grabber. SIGTERM and SIGINT end it as a quit
// message does, with status 0: they are blocked and taken from a descriptor
// that the loop waits on, so that they arrive only between turns. A signal
// that the parent left ignored stays ignored (a parent that answers Ctrl-C
// for both starts the grabber so).
//
// Runs in the grabber's only thread.
class StopSignals {
public:
    StopSignals();

    // Readable while a stop signal is pending; -1 when none could be had (the
    // signals then keep their default action, which ends the process).
    int Descriptor() const { return descriptor_.get(); }
    // Takes every pending stop signal; true when there was one.
    bool Take();

private:
    KivCore::UniqueFd descriptor_;
};

// The parent's end as a signal, for the states in which the loop waits on
// nothing: a write to a pipe the parent no longer reads (a child it forked
// may hold its end), a diagnostic line, anything that blocks. The kernel
// sends PARENT_DEATH_SIGNAL when the thread that forked the grabber ends,
// which is not always the end of the parent: the handler looks at whether
// the grabber has been handed to another parent, and only then ends it at
// once. Set after every change of the grabber's credentials, which clears it.
// False when `parentPid` is no longer the parent once it is set: the parent
// ended before.
constexpr int PARENT_DEATH_SIGNAL = SIGHUP;
bool EndWithParent(pid_t parentPid);
