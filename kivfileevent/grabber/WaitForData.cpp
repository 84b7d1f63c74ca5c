#include "WaitForData.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>

bool WaitForData(ProcessPipe::PipePair& inputPair, int kernelDescriptor, bool& pipeReady, bool& kernelReady) {
    kernelReady = false;
    pipeReady = false;

    pollfd set[2];
    nfds_t count = 0;
    if (inputPair.valid) {
        set[count].fd = inputPair.readFd;
        set[count].events = POLLIN;
        set[count].revents = 0;
        ++count;
    }
    if (kernelDescriptor != -1) {
        set[count].fd = kernelDescriptor;
        set[count].events = POLLIN;
        set[count].revents = 0;
        ++count;
    }

    const int result = poll(set, count, -1);
    if (result == -1) {
        const int error = errno;
        printf("error in poll(): %s (%d)\n", strerror(error), error);
        return false;
    }
    if (result < 1) {
        printf("unexpected return value in poll(): %d\n", result);
        return false;
    }

    for (nfds_t i = 0; i < count; ++i) {
        const int descriptor = set[i].fd;
        const bool isPipe = inputPair.valid && descriptor == inputPair.readFd;
        // A closed pipe may report POLLHUP alone (Linux does); left unread it
        // would be reported again at once, turning the loop without end.
        const short readable = isPipe ? static_cast<short>(POLLIN | POLLHUP) : static_cast<short>(POLLIN);
        if ((set[i].revents & readable) != 0) {
            if (isPipe) {
                pipeReady = true;
            } else if (descriptor == kernelDescriptor) {
                kernelReady = true;
            } else {
                printf("unknown descriptor %d returned by poll()\n", descriptor);
            }
        }
        if ((set[i].revents & POLLERR) != 0) {
            if (isPipe) {
                puts("poll() returned error for pipe fd");
            } else if (descriptor == kernelDescriptor) {
                puts("poll() returned error for fsevent fd");
            } else {
                printf("poll() returned error unknown descriptor %d\n", descriptor);
            }
        }
    }
    return true;
}
