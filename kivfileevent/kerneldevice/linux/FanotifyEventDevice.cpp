#include "KernelEventDevice.h"

#include <cerrno>

// Placeholder until the fanotify backend lands: the device is missing.
namespace KivFileEvent {

int OpenEventDevice() {
    errno = ENOENT;
    return -1;
}

int CloneEventDevice(int, const EventDeviceCloneRequest&) {
    errno = ENODEV;
    return -1;
}

ssize_t ReadEventDevice(int, char*, size_t) {
    errno = EBADF;
    return -1;
}

}  // namespace KivFileEvent
