#include "KernelEventDevice.h"

#include <cerrno>

// Placeholder until the pipe-fed test device lands.
namespace KivFileEvent {
int OpenEventDevice() { errno = ENOENT; return -1; }
int CloneEventDevice(int, const EventDeviceCloneRequest&) { errno = ENODEV; return -1; }
ssize_t ReadEventDevice(int, char*, size_t) { errno = EBADF; return -1; }
}  // namespace KivFileEvent
