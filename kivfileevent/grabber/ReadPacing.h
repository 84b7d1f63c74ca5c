#pragma once

#include <cstdint>

// How long the kernel is left alone after each read. Reading the moment
// records wait gives each change its shortest way out, and costs a wake-up
// per change; leaving the queue to fill for a while lets a burst go out in
// batches, for a fraction of the cost per change, and holds each change back
// by up to that while. A hold also lets the kernel merge identical changes
// that are still queued, so it lasts only while a burst does.
//
// A hold begins only when a read finds records coming faster than one every
// BURST_GAP_US (two or more since the last read, at that rate), starts at
// FIRST_HOLD_US and doubles with each read that finds the burst still going,
// up to the latency bound. A read that finds the rate below that ends it: a
// steady trickle, however fast its changes come one by one, is never held.
// A read that filled a large part of the buffer found a backlog, which is
// read on at once: holding it would only cap the rate.
class ReadPacing {
public:
    // The default bound on how long a change is held back, in microseconds.
    static constexpr int DEFAULT_LATENCY_US = 1000;
    static constexpr int FIRST_HOLD_US = 100;
    static constexpr int BURST_GAP_US = 50;
    static constexpr int BACKLOG_RECORDS = 256;

    // `latencyBoundUs` 0: never hold.
    explicit ReadPacing(int latencyBoundUs = DEFAULT_LATENCY_US) : boundUs_(latencyBoundUs < 0 ? 0 : latencyBoundUs) {}

    // After a read at `nowUs` (any steady clock) that found `records`: how
    // long to leave the kernel alone from now, in microseconds; 0 for not at
    // all.
    int AfterRead(int records, int64_t nowUs);

    int BoundUs() const { return boundUs_; }

private:
    int boundUs_;
    int holdUs_ = 0;  // the hold in force, 0 while none is
    int64_t lastReadUs_ = INT64_MIN / 2;
};
