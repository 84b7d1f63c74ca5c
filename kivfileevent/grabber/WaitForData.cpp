#include "WaitForData.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>

namespace {

void Add(pollfd* entries, nfds_t& count, int descriptor) {
    if (descriptor == -1) return;
    entries[count].fd = descriptor;
    entries[count].events = POLLIN;
    entries[count].revents = 0;
    ++count;
}

// poll() with a limit in microseconds, where the system takes one that fine.
int Poll(pollfd* entries, nfds_t count, int timeoutUs) {
#if defined(__linux__)
    if (timeoutUs >= 0) {
        const timespec limit = {timeoutUs / 1000000, static_cast<long>(timeoutUs % 1000000) * 1000};
        return ppoll(entries, count, &limit, nullptr);
    }
    return ppoll(entries, count, nullptr, nullptr);
#else
    return poll(entries, count, timeoutUs < 0 ? -1 : (timeoutUs + 999) / 1000);
#endif
}

}  // namespace

bool WaitForData(const WaitSet& set, Readiness& ready) {
    ready = Readiness();

    pollfd entries[5];
    nfds_t count = 0;
    Add(entries, count, set.control);
    Add(entries, count, set.kernel);
    Add(entries, count, set.parent);
    Add(entries, count, set.signals);
    if (set.output != -1) {
        Add(entries, count, set.output);
        entries[count - 1].events = POLLOUT;
    }

    const int result = Poll(entries, count, set.timeoutUs);
    // The parent-death signal's handler returns when the parent lives on
    // (a thread of it ended): nothing is ready, and the loop turns again.
    if (result == -1 && errno == EINTR) return true;
    if (result == -1) {
        const int error = errno;
        printf("error in poll(): %s (%d)\n", strerror(error), error);
        return false;
    }
    if (result == 0 && set.timeoutUs >= 0) return true;
    if (result < 1) {
        printf("unexpected return value in poll(): %d\n", result);
        return false;
    }

    for (nfds_t i = 0; i < count; ++i) {
        const int descriptor = entries[i].fd;
        const short events = entries[i].revents;
        if (descriptor == set.control) {
            // A closed pipe may report POLLHUP alone (Linux does); left unread it
            // would be reported again at once, turning the loop without end.
            if ((events & (POLLIN | POLLHUP)) != 0) ready.control = true;
            if ((events & POLLERR) != 0) puts("poll() returned error for pipe fd");
        } else if (descriptor == set.kernel) {
            if ((events & POLLIN) != 0) ready.kernel = true;
            if ((events & POLLERR) != 0) puts("poll() returned error for fsevent fd");
        } else if (descriptor == set.output) {
            if ((events & (POLLOUT | POLLERR | POLLHUP)) != 0) ready.output = true;
        } else if (descriptor == set.signals) {
            if ((events & POLLIN) != 0) ready.stopSignal = true;
        } else if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // A process descriptor that reports anything at all stands for a parent that has gone.
            ready.parentEnded = true;
        }
    }
    return true;
}
