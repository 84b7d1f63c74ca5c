/*
 * Turns each read's record count and spacing into the next hold.
 */
#include "ReadPacing.h"

#include <algorithm>

int ReadPacing::AfterRead(int records, int64_t nowUs) {
    const int64_t sinceLast = nowUs - lastReadUs_;
    lastReadUs_ = nowUs;
    // holdUs_ is kept: after a 400 hold, then a backlog, the next burst holds 800 under the
    // default bound.
    if (records >= BACKLOG_RECORDS) return 0;
    const bool burst = boundUs_ > 0 && records >= 2 && static_cast<int64_t>(records) * BURST_GAP_US >= sinceLast;
    if (!burst) {
        holdUs_ = 0;
        return 0;
    }
    holdUs_ = std::min(boundUs_, holdUs_ == 0 ? FIRST_HOLD_US : holdUs_ * 2);
    return holdUs_;
}
