#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "KernelEventDevice.h"
#include "UniqueFd.h"

// The macOS kernel's file-system event device. Only open, one ioctl and read
// are used, so plain POSIX calls suffice.
namespace KivFileEvent {

namespace {

// The kernel's clone argument block in the process's own layout: the kernel
// reads it with the sizes of the caller's pointers, so a 64-bit process hands
// over 24 bytes and a 32-bit one 16.
struct NativeCloneBlock {
    int8_t* eventList;
    int32_t eventCount;
    int32_t queueDepth;
    int32_t* descriptorOut;
};

static_assert(sizeof(void*) != 8 || sizeof(NativeCloneBlock) == 24, "64-bit clone block is 24 bytes");
static_assert(sizeof(void*) != 4 || sizeof(NativeCloneBlock) == 16, "32-bit clone block is 16 bytes");

// An ioctl request carries the direction, the argument's size, a group letter
// and a number; the kernel refuses a clone request whose size is not the
// caller's block size. The clone is 's' number 1, argument passed in.
constexpr unsigned long REQUEST_ARGUMENT_IN = 0x80000000ul;
constexpr unsigned long REQUEST_SIZE_MASK = 0x1fff;
constexpr unsigned long CLONE_REQUEST = REQUEST_ARGUMENT_IN | ((sizeof(NativeCloneBlock) & REQUEST_SIZE_MASK) << 16) |
                                        (static_cast<unsigned long>('s') << 8) | 1ul;

static_assert(sizeof(void*) != 8 || CLONE_REQUEST == 0x80187301ul, "64-bit clone request");
static_assert(sizeof(void*) != 4 || CLONE_REQUEST == 0x80107301ul, "32-bit clone request");

}  // namespace

int OpenEventDevice() {
    return open("/dev/fsevents", O_RDONLY);
}

struct EventDeviceClone::State {
    KivCore::UniqueFd clone;
};

void EventDeviceClone::DeleteState::operator()(State* state) const {
    delete state;
}

bool EventDeviceClone::Clone(int deviceDescriptor, const EventDeviceCloneRequest& request) {
    if (state_ || request.descriptorOut == nullptr) {
        errno = EINVAL;
        return false;
    }
    NativeCloneBlock block;
    block.eventList = request.eventList;
    block.eventCount = request.eventCount;
    block.queueDepth = request.queueDepth;
    block.descriptorOut = request.descriptorOut;
    if (ioctl(deviceDescriptor, CLONE_REQUEST, &block) < 0) return false;
    state_.reset(new State{KivCore::UniqueFd(*request.descriptorOut)});
    return true;
}

int EventDeviceClone::Descriptor() const {
    return state_ ? state_->clone.get() : -1;
}

std::string EventDeviceClone::Listening() const {
    return std::string();
}

size_t EventDeviceClone::QueuedBytes() const {
    return 0;
}

ssize_t EventDeviceClone::Read(char* buffer, size_t size) {
    if (!state_) {
        errno = EBADF;
        return -1;
    }
    return read(state_->clone.get(), buffer, size);
}

// The kernel device offers no filter of its own: every record is read and
// the watch list alone sorts them.
WatchOutcome EventDeviceClone::AddWatchedDirectory(const std::string&, bool) {
    return WatchOutcome();
}
void EventDeviceClone::RemoveWatchedDirectory(const std::string&, bool) {}

}  // namespace KivFileEvent
