#pragma once

// What one readiness wait watches. A descriptor of -1 is left out; the
// caller keeps the set from being empty unless it gives a time limit.
struct WaitSet {
    int control = -1;    // the control pipe; a hang-up counts as readable
    int kernel = -1;     // the kernel clone
    int parent = -1;     // a process descriptor of the parent, readable once it has ended
    int signals = -1;    // readable while a stop signal is pending
    int output = -1;     // the events pipe, watched for room (POLLOUT)
    int timeoutUs = -1;  // microseconds; -1: no time limit
};

// What the wait found readable.
struct Readiness {
    bool control = false;
    bool kernel = false;
    bool parentEnded = false;
    bool stopSignal = false;
    bool output = false;  // room, or the reader gone: a write tells which
};

// Blocks until a descriptor of the set can be read or the time limit has
// passed (then nothing is ready). Returns false when poll() failed (printed).
// An error bit on the control or kernel descriptor is printed and sets nothing.
bool WaitForData(const WaitSet& set, Readiness& ready);
