#include "KernelEventDevice.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "ChangeTranslator.h"
#include "DirectoryMap.h"
#include "FanotifyEventParser.h"
#include "FilesystemMarks.h"
#include "KernelRecordWriter.h"
#include "MountTable.h"

// The Linux device: fanotify filesystem marks on every mounted filesystem
// that takes one. The clone is an epoll descriptor over the fanotify group, a
// timer for events held back, and an event counter that stays readable while
// records wait that did not fit the caller's buffer. A thread of the clone
// watches the mount table and marks new filesystems at once: the grabber does
// not read while it sleeps, and events on a filesystem are only queued from
// its mark on.
//
// The clone request's queue depth is not applied: fanotify has no per-group
// depth, only the system's /proc/sys/fs/fanotify/max_queued_events (16384 by
// default) or an unlimited queue, and an unlimited queue would grow without
// bound while the grabber sleeps. The kernel's bound stands, and an overflow
// of it reads as one events-dropped record. The event list is not applied
// either: every change kind this backend produces is one the grabber asks for.
namespace KivFileEvent {

namespace {

constexpr unsigned kInitFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET;
constexpr uint64_t kEventMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ONDIR;
constexpr size_t kKernelReadBytes = 64 * 1024;
// A batch is kept small: no record of it reaches the grabber before the whole
// batch is translated, so a large one delays its first events (measured). A
// process that writes without pause never lets the queue run dry either.
constexpr int kKernelReadsPerBatch = 1;
// Metadata, three handle records and two names of at most NAME_MAX bytes.
constexpr size_t kLargestKernelEvent = 4096;
// How long an unmounted filesystem stays known, for its events still queued.
constexpr int64_t kForgetUnmountedAfter = 10LL * 1000 * 1000 * 1000;
constexpr const char* kMountTablePath = "/proc/self/mountinfo";

// capget(2)'s argument blocks, version 3 (two 32-bit words per set).
struct CapabilityHeader {
    uint32_t version;
    int pid;
};
struct CapabilitySet {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;
};
constexpr uint32_t kCapabilityVersion3 = 0x20080522;
constexpr int kCapSysAdmin = 21;

bool HasSysAdmin() {
    CapabilityHeader header{kCapabilityVersion3, 0};
    CapabilitySet sets[2] = {};
    if (syscall(SYS_capget, &header, sets) != 0) return false;
    return (sets[kCapSysAdmin / 32].effective >> (kCapSysAdmin % 32)) & 1u;
}

int64_t Now(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

size_t KernelQueueLimit() {
    int fd = open("/proc/sys/fs/fanotify/max_queued_events", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 16384;
    char text[32] = {};
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    long value = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<size_t>(value) : 16384;
}

void CloseIfOpen(int fd) {
    if (fd >= 0) close(fd);
}

struct Clone {
    int epollFd = -1;
    int fanotifyFd = -1;
    int mountWakeFd = -1;   // the watcher thread's; a change notice is used up by whoever polls it first
    int mountCheckFd = -1;  // polled only by Read, so that it still tells of the change
    int stopFd = -1;        // tells the watcher thread to end
    std::thread watcher;
    int timerFd = -1;
    int pendingFd = -1;
    bool pendingSignalled = false;
    int64_t armedDeadline = 0;  // what the timer is set to; 0 when disarmed
    int32_t queueDepth = 0;

    DirectoryMap directories;
    KernelRecordBuffer records;
    std::unique_ptr<FilesystemMarks> filesystems;
    std::unique_ptr<ChangeTranslator> translator;
    std::vector<char> kernelBuffer;
    std::vector<KernelChange> changes;

    ~Clone() {
        if (watcher.joinable()) {
            uint64_t one = 1;
            if (write(stopFd, &one, sizeof one) == sizeof one)
                watcher.join();
            else
                watcher.detach();
        }
        translator.reset();
        filesystems.reset();
        for (int fd : {epollFd, fanotifyFd, mountWakeFd, mountCheckFd, timerFd, pendingFd, stopFd}) CloseIfOpen(fd);
    }
};

std::mutex registryMutex;
// Clones by descriptor. A clone whose descriptor was closed by its owner is
// replaced when the number comes back for a new clone.
std::unordered_map<int, std::unique_ptr<Clone>>& Registry() {
    static auto* registry = new std::unordered_map<int, std::unique_ptr<Clone>>();
    return *registry;
}

void ApplyFilesystemChanges(Clone& clone, const FilesystemChanges& changes) {
    for (const FilesystemId& fsid : changes.forgotten) clone.directories.ForgetFilesystem(fsid);
    for (const FileHandleKey& key : changes.rootsUnset) clone.directories.UnsetRoot(key);
    for (const MountRoot& root : changes.rootsSet) clone.directories.SetRoot(root.key, root.path);
}

bool RescanMounts(Clone& clone, int mountinfoFd, int64_t forgetAfter) {
    std::vector<MountEntry> mounts;
    if (!ReadMountTable(mountinfoFd, mounts)) return false;
    ApplyFilesystemChanges(clone, clone.filesystems->Update(mounts, Now(CLOCK_MONOTONIC), forgetAfter));
    return true;
}

// Marks what gets mounted, as soon as it is. Forgetting what was unmounted is
// left to Read, after it has taken that filesystem's queued events.
void WatchMounts(Clone* clone) {
    for (;;) {
        pollfd entries[2] = {{clone->mountWakeFd, POLLPRI, 0}, {clone->stopFd, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents) return;
        if (entries[0].revents & (POLLPRI | POLLERR)) {
            std::lock_guard<std::mutex> lock(registryMutex);
            RescanMounts(*clone, clone->mountWakeFd, std::numeric_limits<int64_t>::max());
            clone->filesystems->ReleaseMountDescriptors();
        }
    }
}

// Read looks for itself rather than waiting for the watcher thread, so that
// the read after a mount has marked the new filesystem.
bool MountTableChanged(int fd) {
    pollfd entry{fd, POLLPRI, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLPRI | POLLERR));
}

void ArmTimer(Clone& clone) {
    int64_t deadline = clone.translator->NextDeadline();
    if (deadline == clone.armedDeadline) return;
    uint64_t expirations;
    while (read(clone.timerFd, &expirations, sizeof expirations) > 0) {
    }
    itimerspec when{};
    if (deadline > 0) {
        when.it_value.tv_sec = deadline / 1000000000;
        when.it_value.tv_nsec = deadline % 1000000000;
    }
    if (timerfd_settime(clone.timerFd, TFD_TIMER_ABSTIME, &when, nullptr) == 0) clone.armedDeadline = deadline;
}

void SignalPending(Clone& clone) {
    bool pending = !clone.records.Empty();
    if (pending == clone.pendingSignalled) return;
    uint64_t value = 1;
    if (pending) {
        if (write(clone.pendingFd, &value, sizeof value) == sizeof value) clone.pendingSignalled = true;
    } else {
        if (read(clone.pendingFd, &value, sizeof value) == sizeof value || errno == EAGAIN)
            clone.pendingSignalled = false;
    }
}

// Reads what the kernel has queued, up to about `wanted` bytes of records.
void Produce(Clone& clone, size_t wanted) {
    bool mountsChanged = MountTableChanged(clone.mountCheckFd);
    clone.translator->BeginBatch();
    for (int turn = 0; turn < kKernelReadsPerBatch; ++turn) {
        ssize_t got = read(clone.fanotifyFd, clone.kernelBuffer.data(), clone.kernelBuffer.size());
        if (got <= 0) break;  // EAGAIN: the queue is empty
        int64_t receivedAt = Now(CLOCK_MONOTONIC);
        int64_t timestamp = Now(CLOCK_REALTIME);
        clone.changes.clear();
        ParseFanotifyEvents(clone.kernelBuffer.data(), static_cast<size_t>(got), clone.changes);
        for (KernelChange& change : clone.changes) {
            change.receivedAt = receivedAt;
            change.timestamp = timestamp;
            clone.translator->Add(std::move(change));
        }
        // A read that left room for more found the queue empty at that moment.
        if (clone.records.PendingBytes() >= wanted ||
            static_cast<size_t>(got) + kLargestKernelEvent < clone.kernelBuffer.size())
            break;
    }
    clone.translator->Expire(Now(CLOCK_MONOTONIC));
    // The queue is read first, so that events of a filesystem that just went
    // away are still placed through what is known of it.
    if (mountsChanged) RescanMounts(clone, clone.mountCheckFd, kForgetUnmountedAfter);
    ArmTimer(clone);
    clone.translator->EndBatch();
    clone.filesystems->ReleaseMountDescriptors();
}

bool AddToEpoll(int epollFd, int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

int OpenEventDevice() {
    // Filesystem marks need CAP_SYS_ADMIN; without it fanotify_init may still
    // succeed, and the failure would only show at the first mark.
    if (!HasSysAdmin()) {
        errno = EPERM;
        return -1;
    }
    return fanotify_init(kInitFlags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
}

int CloneEventDevice(int deviceDescriptor, const EventDeviceCloneRequest& request) {
    if (request.descriptorOut == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (fcntl(deviceDescriptor, F_GETFD) < 0) return -1;

    // Each clone is a group of its own, with its own queue, as on the
    // original device; the opened one only proved that fanotify is there.
    auto clone = std::make_unique<Clone>();
    clone->queueDepth = request.queueDepth;
    clone->fanotifyFd = fanotify_init(kInitFlags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    clone->epollFd = epoll_create1(EPOLL_CLOEXEC);
    clone->mountWakeFd = open(kMountTablePath, O_RDONLY | O_CLOEXEC);
    clone->mountCheckFd = open(kMountTablePath, O_RDONLY | O_CLOEXEC);
    clone->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    clone->pendingFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    clone->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int fd : {clone->fanotifyFd, clone->epollFd, clone->mountWakeFd, clone->mountCheckFd, clone->timerFd,
                   clone->pendingFd, clone->stopFd})
        if (fd < 0) return -1;
    if (!AddToEpoll(clone->epollFd, clone->fanotifyFd, EPOLLIN) ||
        !AddToEpoll(clone->epollFd, clone->timerFd, EPOLLIN) || !AddToEpoll(clone->epollFd, clone->pendingFd, EPOLLIN))
        return -1;

    clone->kernelBuffer.resize(kKernelReadBytes);
    clone->filesystems = std::make_unique<FilesystemMarks>(clone->fanotifyFd, kEventMask);
    HoldLimits limits;
    limits.maxHeld = KernelQueueLimit();
    clone->translator = std::make_unique<ChangeTranslator>(clone->directories, *clone->filesystems, clone->records,
                                                           static_cast<int32_t>(getpid()), limits);
    if (!RescanMounts(*clone, clone->mountCheckFd, kForgetUnmountedAfter)) return -1;
    if (clone->filesystems->MountedCount() == 0) {
        errno = clone->filesystems->LastMarkError() ? clone->filesystems->LastMarkError() : ENODEV;
        return -1;
    }

    int descriptor = clone->epollFd;
    std::unique_ptr<Clone> replaced;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        Clone* started = clone.get();
        started->watcher = std::thread(WatchMounts, started);
        std::unique_ptr<Clone>& slot = Registry()[descriptor];
        // The clone that had this number before was closed by its owner; the
        // number is the new clone's now and must not be closed again.
        replaced = std::move(slot);
        if (replaced) replaced->epollFd = -1;
        slot = std::move(clone);
    }
    replaced.reset();  // joins its watcher, which takes the registry lock
    *request.descriptorOut = descriptor;
    return 0;
}

ssize_t ReadEventDevice(int cloneDescriptor, char* buffer, size_t size) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto found = Registry().find(cloneDescriptor);
    if (found == Registry().end()) {
        errno = EBADF;
        return -1;
    }
    Clone& clone = *found->second;
    if (clone.records.Empty()) Produce(clone, size);
    bool tooSmall = false;
    size_t taken = clone.records.Take(buffer, size, tooSmall);
    SignalPending(clone);
    if (tooSmall) {
        // As fanotify itself does: the buffer cannot hold the next record.
        errno = EINVAL;
        return -1;
    }
    return static_cast<ssize_t>(taken);
}

}  // namespace KivFileEvent
