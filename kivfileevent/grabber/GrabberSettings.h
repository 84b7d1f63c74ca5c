#pragma once

#include <cstddef>

#include "ReadPacing.h"

// What a parent may choose about its grabber, on the command line before the
// two descriptor numbers (GrabberCommandLine.h has the words).
struct GrabberSettings {
    // The longest a change is held back to go out with others of a burst,
    // in microseconds; 0 sends each at once.
    int latencyBoundUs = ReadPacing::DEFAULT_LATENCY_US;
};
