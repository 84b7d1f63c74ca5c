// A device for one test build of the grabber, fseventgrabber-syscallprobe:
// each read takes a system call number and its first argument from the pipe
// on PIPE_DEVICE_DESCRIPTOR and makes that call (the other arguments 0), so
// that a
// test can show what the grabber's system call filter does with it. Nothing
// of it is in the grabber that users run.

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

#include "KernelEventDevice.h"
#include "PipeEventDevice.h"
#include "UniqueFd.h"

namespace KivFileEvent {

int OpenEventDevice() {
    return dup(PIPE_DEVICE_DESCRIPTOR);
}

struct EventDeviceClone::State {
    KivCore::UniqueFd numbers;
};

void EventDeviceClone::DeleteState::operator()(State* state) const {
    delete state;
}

bool EventDeviceClone::Clone(int deviceDescriptor, const EventDeviceCloneRequest& request) {
    KivCore::UniqueFd numbers(dup(deviceDescriptor));
    if (!numbers || request.descriptorOut == nullptr) return false;
    state_.reset(new State{std::move(numbers)});
    *request.descriptorOut = state_->numbers.get();
    return true;
}

int EventDeviceClone::Descriptor() const {
    return state_ ? state_->numbers.get() : -1;
}

WatchOutcome EventDeviceClone::AddWatchedDirectory(const std::string&, bool) {
    return WatchOutcome();
}
void EventDeviceClone::RemoveWatchedDirectory(const std::string&, bool) {}

// Reads no records: 0, or -1 when the pipe gave no whole request (the
// number, then the first argument; the rest are 0).
std::string EventDeviceClone::Listening() const {
    return std::string();
}

size_t EventDeviceClone::QueuedBytes() const {
    return 0;
}

ssize_t EventDeviceClone::Read(char*, size_t) {
    long request[2] = {0, 0};
    if (!state_ || read(state_->numbers.get(), request, sizeof request) != sizeof request) {
        errno = EIO;
        return -1;
    }
    syscall(request[0], request[1], 0, 0, 0, 0, 0);
    return 0;
}

}  // namespace KivFileEvent
