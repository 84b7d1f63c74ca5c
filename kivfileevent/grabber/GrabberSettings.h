#pragma once

#include <cstddef>

#include "ReadPacing.h"

// What a parent may choose about its grabber, on the command line before the
// two descriptor numbers (GrabberCommandLine.h has the words).
struct GrabberSettings {
    // The longest a change is held back to go out with others of a burst,
    // in microseconds; 0 sends each at once.
    int latencyBoundUs = ReadPacing::DEFAULT_LATENCY_US;
    // The most that waits for the parent, in bytes, in each of two places:
    // the messages that the events pipe has not taken, kept by the grabber,
    // and the records that the kernel has queued and the grabber not read
    // (asleep, stopped, or slower than a burst; there at least 1 MiB, about
    // what the kernel's own queue holds). Past it, one events-dropped
    // message.
    size_t backlogBytes = DEFAULT_BACKLOG_BYTES;
    // Says once the device is set up how it hears changes and what that
    // costs (GrabberLines::kListening).
    bool sayListening = false;
    static constexpr size_t DEFAULT_BACKLOG_BYTES = 64u * 1024 * 1024;
};
