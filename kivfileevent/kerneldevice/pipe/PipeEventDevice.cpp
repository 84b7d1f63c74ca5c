#include "PipeEventDevice.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "KernelEventDevice.h"
#include "UniqueFd.h"

namespace KivFileEvent {

namespace {

// Reads exactly size bytes unless the pipe ends or fails first; a writer may
// hand a large batch over in several pieces. Returns the bytes read, or -1.
ssize_t ReadWhole(int descriptor, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(descriptor, buffer + done, size - done);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

int OpenEventDevice() {
    // The caller closes what it gets, so it gets a copy: the parent's
    // descriptor stays in place for the clone to take.
    const int device = dup(PIPE_DEVICE_DESCRIPTOR);
    if (device == -1) {
        errno = ENOENT;
    }
    return device;
}

struct EventDeviceClone::State {
    KivCore::UniqueFd clone;
};

void EventDeviceClone::DeleteState::operator()(State* state) const {
    delete state;
}

bool EventDeviceClone::Clone(int deviceDescriptor, const EventDeviceCloneRequest& request) {
    if (state_ || request.eventList == nullptr || request.eventCount < 1 || request.queueDepth < 1 ||
        request.descriptorOut == nullptr) {
        errno = EINVAL;
        return false;
    }
    struct stat status;
    if (fstat(deviceDescriptor, &status) == -1) {
        return false;
    }
    if (!S_ISFIFO(status.st_mode)) {
        errno = ENOTTY;
        return false;
    }
    // A descriptor of its own, so that closing the opened device leaves it alive.
    KivCore::UniqueFd clone(dup(deviceDescriptor));
    if (!clone) {
        return false;
    }
    state_.reset(new State{std::move(clone)});
    *request.descriptorOut = state_->clone.get();
    return true;
}

int EventDeviceClone::Descriptor() const {
    return state_ ? state_->clone.get() : -1;
}

// The test parent decides what the records say; interest changes nothing here.
WatchOutcome EventDeviceClone::AddWatchedDirectory(const std::string&, bool) {
    return WatchOutcome();
}
void EventDeviceClone::RemoveWatchedDirectory(const std::string&, bool) {}

std::string EventDeviceClone::Listening() const {
    return std::string();
}

size_t EventDeviceClone::QueuedBytes() const {
    int waiting = 0;
    if (!state_ || ioctl(state_->clone.get(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<size_t>(waiting);
}

ssize_t EventDeviceClone::Read(char* buffer, size_t size) {
    if (!state_) {
        errno = EBADF;
        return -1;
    }
    const int cloneDescriptor = state_->clone.get();
    PipeDeviceBatchLength length = 0;
    const ssize_t header = ReadWhole(cloneDescriptor, reinterpret_cast<char*>(&length), sizeof length);
    if (header == -1) {
        return -1;
    }
    if (header == 0) {
        return 0;
    }
    if (static_cast<size_t>(header) < sizeof length) {
        errno = EIO;
        return -1;
    }
    if (length > size) {
        // Skip the batch so that the next read starts on a header again.
        char scrap[4096];
        size_t left = length;
        while (left > 0) {
            const size_t piece = left < sizeof scrap ? left : sizeof scrap;
            const ssize_t got = ReadWhole(cloneDescriptor, scrap, piece);
            if (got == -1) {
                return -1;
            }
            if (static_cast<size_t>(got) < piece) {
                errno = EIO;
                return -1;
            }
            left -= piece;
        }
        errno = EMSGSIZE;
        return -1;
    }
    const ssize_t got = ReadWhole(cloneDescriptor, buffer, length);
    if (got == -1) {
        return -1;
    }
    if (static_cast<size_t>(got) < length) {
        errno = EIO;
        return -1;
    }
    return got;
}

}  // namespace KivFileEvent
