#include "KernelEventDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Capabilities.h"
#include "ChangeTranslator.h"
#include "DirectoryMap.h"
#include "DiskTrees.h"
#include "FanotifyEventParser.h"
#include "FilesystemMarks.h"
#include "KernelRecordBuffer.h"
#include "MountRootOpen.h"
#include "MountTable.h"
#include "Mutex.h"
#include "SystemError.h"
#include "ThreadAnnotations.h"
#include "UniqueFd.h"
#include "WatchedPaths.h"

// The Linux device: fanotify marks on each filesystem that holds a watched
// directory, a filesystem mark or marks on the watched directories
// (FilesystemMarks), and a model of the watched trees (DirectoryMap) that
// gives each event the paths of its time. The clone is an epoll descriptor
// over the groups, a timer for events held back, and an event counter
// that stays readable while records wait that did not fit the caller's
// buffer. A thread of the clone watches the mount table and marks new
// filesystems at once: the grabber does not read while it sleeps, and events
// on a filesystem are only queued from its mark on.
//
// Without CAP_SYS_ADMIN (an ordinary user watching a tree of its own) the
// kernel gives a group that reports handles, marks on directories its user
// may read, a bounded queue, and no open_by_handle_at: every filesystem is
// then heard by its directories, reached by path from the mount, and a watch
// that would pass the user's limit of marks is refused before it starts.
//
// The clone request's queue depth is not applied: fanotify has no per-group
// depth, only the system's /proc/sys/fs/fanotify/max_queued_events (16384 by
// default) or an unlimited queue (request.unlimitedQueue: the reader then
// keeps what waits bounded, by QueuedBytes; it needs CAP_SYS_ADMIN, which
// the clone still holds when it makes its group). An overflow of the
// kernel's bound reads as one events-dropped record. The event list is not applied
// either: every change kind this backend produces is one the grabber asks for.
//
// Words the backend uses:
// - tree: a recursive watch's directory and all below it; flat: a
//   non-recursive watch, which covers its directory's own entries only.
// - the way: the directories on the path to a watched directory; only the
//   names that lead on count there (Relevance::Ancestor).
// - top: a directory a walk starts from (a mount root, a watched directory,
//   a directory moved in); unwalked: tops shown by a mount whose trees are
//   still to be walked.
// - walked, sighted, firm (DirectoryMap): a walk sees the disk as it is now,
//   ahead of the events still queued, so what it learns is provisional. The
//   first held event that tells where such a directory was "sights" it, and
//   wins over the walk; once the queue has been read past the walk, the map
//   "settles": what was walked or sighted becomes firm, as events make it.
// - hold: the events kept back after a walk until then (ChangeTranslator).
namespace KivFileEvent {

namespace {

constexpr unsigned kInitFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET;
constexpr uint64_t kEventMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ONDIR;
constexpr size_t kKernelReadBytes = 64 * 1024;
// A batch is kept small: no record of it reaches the grabber before the whole
// batch is translated, so a large one delays its first events (measured). A
// process that writes without pause never lets the queue run dry either.
constexpr int kKernelReadsPerBatch = 1;
// While events are held behind a walk, reading goes on until the queue runs
// dry; this bounds one call even when it never does.
constexpr int kKernelReadsWhileHolding = 64;
// Metadata, three handle records and two names of at most NAME_MAX bytes.
constexpr size_t kLargestKernelEvent = 4096;
// How long an unmounted filesystem stays known, for its events still queued.
constexpr int64_t kForgetUnmountedAfter = 10LL * 1000 * 1000 * 1000;
constexpr const char* kMountTablePath = "/proc/self/mountinfo";

// These two run in any thread and touch no state of a clone.
int64_t Now(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A number from a file of /proc/sys; `otherwise` when it cannot be read.
size_t KernelSetting(const char* path, size_t otherwise) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return otherwise;
    char text[32] = {};
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    long value = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<size_t>(value) : otherwise;
}

constexpr const char* kMaxQueuedEvents = "/proc/sys/fs/fanotify/max_queued_events";
constexpr const char* kMaxUserMarks = "/proc/sys/fs/fanotify/max_user_marks";

size_t KernelQueueLimit() {
    return KernelSetting(kMaxQueuedEvents, 16384);
}

// The events a group holds now (the kernel counts FAN_EVENT_METADATA_LEN for
// each); `otherwise` when it does not say.
size_t QueuedEvents(int group, size_t otherwise) {
    int waiting = 0;
    return ioctl(group, FIONREAD, &waiting) == 0 && waiting >= 0 ? static_cast<size_t>(waiting) / FAN_EVENT_METADATA_LEN
                                                                 : otherwise;
}

// The marks this user may hold: the system's limit, or a user namespace's
// own when it is lower (the kernel checks every level).
size_t UserMarkLimit() {
    size_t limit = KernelSetting(kMaxUserMarks, 8192);
    return std::min(limit, KernelSetting("/proc/sys/user/max_fanotify_marks", limit));
}

}  // namespace

// Two threads enter it: the owner's (Read, the watch changes) and the mount
// watcher's. The descriptors are set once in Clone, before the watcher starts,
// and never change; `lock` guards everything below it.
struct EventDeviceClone::State {
    KivCore::UniqueFd epollFd;
    KivCore::UniqueFd fanotifyFd;
    KivCore::UniqueFd mountWakeFd;   // the watcher thread's; a change notice is used up by whoever polls it first
    KivCore::UniqueFd mountCheckFd;  // polled only by Read, so that it still tells of the change
    KivCore::UniqueFd stopRead;      // hangs up when stopWrite closes: the watcher thread ends
    KivCore::UniqueFd stopWrite;
    KivCore::UniqueFd timerFd;
    KivCore::UniqueFd pendingFd;
    std::thread watcher;
    KivCore::Mutex lock;
    bool pendingSignalled KIV_GUARDED_BY(lock) = false;
    int64_t armedDeadline KIV_GUARDED_BY(lock) = 0;  // what the timer is set to; 0 when disarmed

    WatchedPaths watches KIV_GUARDED_BY(lock);
    DirectoryMap directories KIV_GUARDED_BY(lock){watches};
    KernelRecordBuffer records KIV_GUARDED_BY(lock);
    std::unique_ptr<FilesystemMarks> filesystems KIV_GUARDED_BY(lock) KIV_PT_GUARDED_BY(lock);
    std::unique_ptr<DiskTrees> disk KIV_GUARDED_BY(lock) KIV_PT_GUARDED_BY(lock);
    std::unique_ptr<ChangeTranslator> translator KIV_GUARDED_BY(lock) KIV_PT_GUARDED_BY(lock);
    // mount roots newly shown, whose trees are still to be learned
    std::vector<FileHandleKey> unwalked KIV_GUARDED_BY(lock);
    std::vector<MountEntry> mounts KIV_GUARDED_BY(lock);  // the table as last read
    // How many watches need each filesystem, as the table stood at their
    // adding: a count that falls to 0 unmarks at once, and any other change
    // of the watches waits for the next read (marksStale).
    std::map<dev_t, size_t> watchesNeeding KIV_GUARDED_BY(lock);
    bool marksStale KIV_GUARDED_BY(lock) = false;
    std::vector<char> kernelBuffer KIV_GUARDED_BY(lock);
    std::vector<KernelChange> changes KIV_GUARDED_BY(lock);
    // Whether the group was made with CAP_SYS_ADMIN: filesystem marks, an
    // unbounded queue and directories opened by handle.
    bool privileged = true;
    // Directories a walk by path did not find where the map put them: a
    // loss once the queue reads empty, unless their deletion came by then.
    std::vector<FileHandleKey> missedWalks KIV_GUARDED_BY(lock);
    uint64_t relearnings KIV_GUARDED_BY(lock) = 0;  // the translator's count when missedWalks was last judged
    // What an event has taken in the reads so far (QueuedBytes). The owner's
    // thread alone reads the queue, so only it writes and reads this.
    size_t bytesPerEvent = 96;

    ~State() {
        // Closing the write end always wakes the watcher, so it can always be joined.
        stopWrite.reset();
        if (watcher.joinable()) watcher.join();
    }
};

namespace {

using State = EventDeviceClone::State;

// Runs in either thread.
void ApplyFilesystemChanges(State& clone, const FilesystemChanges& changes, bool whileWatching)
    KIV_REQUIRES(clone.lock) {
    for (const FilesystemId& fsid : changes.forgotten) clone.directories.ForgetFilesystem(fsid);
    for (const FilesystemChanges::MountPaths& root : changes.mountPaths)
        clone.directories.SetMountPaths(root.key, root.paths, root.filesystemGone);
    clone.unwalked.insert(clone.unwalked.end(), changes.shown.begin(), changes.shown.end());
    // What a mount shows comes or goes in a watched tree without an event
    // for any of it: a reader has to look again, as after a loss.
    bool watchedChanged = false;
    for (const std::string& point : changes.changedPoints)
        watchedChanged = watchedChanged || clone.watches.Of(point) != Relevance::Outside;
    if (whileWatching && watchedChanged) clone.translator->NoteLoss();
}

// Marks and unmarks filesystems for the watches as the mount table stands,
// and gives the map the mount paths. Runs in three places: the watcher
// thread on a mount-table change, Read in the owner's thread (which may
// notice the change first), and the owner's thread when the watches change.
// Walks are left to the owner's thread (LearnUnwalked). A table that cannot
// be read may hide a mount in a watched tree: that reads as a loss, and the
// next read tries again.
KivCore::SystemError RescanMounts(State& clone, int mountinfoFd, int64_t forgetAfter, bool whileWatching = true)
    KIV_REQUIRES(clone.lock) {
    std::vector<MountEntry> mounts;
    if (!ReadMountTable(mountinfoFd, mounts)) {
        KivCore::SystemError error = KivCore::SystemError::FromErrno("read of the mount table");
        clone.marksStale = true;
        if (whileWatching) clone.translator->NoteLoss();
        return error;
    }
    ApplyFilesystemChanges(clone, clone.filesystems->Update(mounts, clone.watches, Now(CLOCK_MONOTONIC), forgetAfter),
                           whileWatching);
    clone.mounts = std::move(mounts);
    clone.marksStale = false;
    return KivCore::SystemError();
}

// Runs in the owner's thread.
void LearnUnwalked(State& clone) KIV_REQUIRES(clone.lock) {
    std::vector<FileHandleKey> tops;
    tops.swap(clone.unwalked);
    clone.translator->LearnTrees(tops, clone.watches, Now(CLOCK_MONOTONIC));
}

void SignalPending(State& clone) KIV_REQUIRES(clone.lock);

// Marks what gets mounted, as soon as it is. Runs in the watcher thread.
void WatchMounts(State* clone) {
    for (;;) {
        pollfd entries[2] = {{clone->mountWakeFd.get(), POLLPRI, 0}, {clone->stopRead.get(), POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents) return;
        if (entries[0].revents & (POLLPRI | POLLERR)) {
            KivCore::MutexLock hold(clone->lock);
            RescanMounts(*clone, clone->mountWakeFd.get(), kForgetUnmountedAfter);
            clone->filesystems->ReleaseMountDescriptors();
            SignalPending(*clone);
        }
    }
}

// Read looks for itself rather than waiting for the watcher thread, so that
// the read after a mount has marked the new filesystem. Runs in the owner's
// thread; the descriptor is Read's own.
bool MountTableChanged(int fd) {
    pollfd entry{fd, POLLPRI, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLPRI | POLLERR));
}

// Runs in the owner's thread.
void ArmTimer(State& clone) KIV_REQUIRES(clone.lock) {
    int64_t deadline = clone.translator->NextDeadline();
    if (deadline == clone.armedDeadline) return;
    uint64_t expirations;
    while (read(clone.timerFd.get(), &expirations, sizeof expirations) > 0) {
    }
    itimerspec when{};
    if (deadline > 0) {
        when.it_value.tv_sec = deadline / 1000000000;
        when.it_value.tv_nsec = deadline % 1000000000;
    }
    if (timerfd_settime(clone.timerFd.get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0) clone.armedDeadline = deadline;
}

// Runs in either thread: the watcher's marks may leave records to tell of.
void SignalPending(State& clone) KIV_REQUIRES(clone.lock) {
    // A walk still to be finished is work too: the owner's next Read does a slice of it.
    bool pending = !clone.records.Empty() || clone.translator->Walking();
    if (pending == clone.pendingSignalled) return;
    uint64_t value = 1;
    if (pending) {
        if (write(clone.pendingFd.get(), &value, sizeof value) == sizeof value) clone.pendingSignalled = true;
    } else {
        if (read(clone.pendingFd.get(), &value, sizeof value) == sizeof value || errno == EAGAIN)
            clone.pendingSignalled = false;
    }
}

// A group hears one filesystem, so its events are that filesystem's, under
// the fsid the device knows it by: the kernel reports the same fsid (0) for
// every FUSE filesystem.
void StampFilesystem(KernelChange& change, const FilesystemId& fsid) {
    for (FileHandleKey* key : {&change.directory, &change.oldDirectory, &change.newDirectory, &change.target})
        if (key->bytes().size() >= kFilesystemIdBytes) {
            std::string bytes = key->bytes();
            bytes.replace(0, kFilesystemIdBytes, fsid.bytes().data(), kFilesystemIdBytes);
            *key = FileHandleKey(std::move(bytes));
        }
}

// A directory that would not take its mark goes unheard: a reader has to
// look again, as after a loss. One the walk could not hear for good is told
// to the parent by its path. Runs in the owner's thread, holding `lock`.
void NoteWalkTrouble(State& clone) KIV_REQUIRES(clone.lock) {
    for (const DiskTrees::Unheard& unheard : clone.disk->TakeUnheard())
        clone.records.AppendUnheard(unheard.path, unheard.error);
    // The trees learned again since reach what the walks before had missed.
    if (clone.translator->Relearnings() != clone.relearnings) {
        clone.relearnings = clone.translator->Relearnings();
        clone.missedWalks.clear();
    }
    for (FileHandleKey& missed : clone.disk->TakeMissed()) clone.missedWalks.push_back(std::move(missed));
}

void NoteMarkFailures(State& clone) KIV_REQUIRES(clone.lock) {
    if (clone.disk->TakeMarkFailure()) clone.translator->NoteLoss();
    NoteWalkTrouble(clone);
}

// A directory deleted before its walk holds nothing to miss.
void NoteDeletion(State& clone, const KernelChange& change) KIV_REQUIRES(clone.lock) {
    if (clone.missedWalks.empty() || (change.mask & FAN_DELETE) == 0 || (change.mask & FAN_ONDIR) == 0) return;
    auto& missed = clone.missedWalks;
    missed.erase(std::remove(missed.begin(), missed.end(), change.target), missed.end());
}

// A directory a walk missed and that was not deleted since is unheard: a
// loss, and the trees are walked again, which marks it where it is now.
// Runs in the owner's thread, once the queue has read empty.
void NoteMissedWalks(State& clone) KIV_REQUIRES(clone.lock) {
    NoteWalkTrouble(clone);
    if (clone.missedWalks.empty()) return;
    clone.missedWalks.clear();
    clone.translator->LearnAgain();
}

// Reads what the kernel has queued, up to about `wanted` bytes of records.
// A read that fails other than for an empty queue ends the batch and is
// returned. Runs in the owner's thread.
KivCore::SystemError Produce(State& clone, size_t wanted) KIV_REQUIRES(clone.lock) {
    // Filesystems mounted since the last look are marked and their trees
    // learned before their events are read.
    if (MountTableChanged(clone.mountCheckFd.get()) || clone.marksStale)
        RescanMounts(clone, clone.mountCheckFd.get(), kForgetUnmountedAfter);
    LearnUnwalked(clone);
    NoteMarkFailures(clone);
    ChangeTranslator& translator = *clone.translator;
    translator.ContinueWalk(Now(CLOCK_MONOTONIC));
    translator.BeginBatch();
    KivCore::SystemError failed;
    for (int turn = 0;; ++turn) {
        translator.ReadStarted();
        // One read of each filesystem's group; the queues are drained when
        // every read found its queue empty at that moment.
        size_t total = 0;
        bool drained = true;
        for (const auto& group : clone.filesystems->Groups()) {
            translator.ReadingQueue(group.first);
            ssize_t got = read(group.first, clone.kernelBuffer.data(), clone.kernelBuffer.size());
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                failed = KivCore::SystemError::FromErrno("read of the fanotify queue");
                break;
            }
            if (got <= 0) continue;  // EAGAIN: the queue is empty
            total += static_cast<size_t>(got);
            // A read that left room for more found the queue empty at that moment.
            drained = drained && static_cast<size_t>(got) + kLargestKernelEvent < clone.kernelBuffer.size();
            int64_t receivedAt = Now(CLOCK_MONOTONIC);
            int64_t timestamp = Now(CLOCK_REALTIME);
            clone.changes.clear();
            ParseFanotifyEvents(clone.kernelBuffer.data(), static_cast<size_t>(got), clone.changes);
            if (!clone.changes.empty())
                clone.bytesPerEvent =
                    std::max<size_t>(FAN_EVENT_METADATA_LEN, static_cast<size_t>(got) / clone.changes.size());
            for (KernelChange& change : clone.changes) {
                change.receivedAt = receivedAt;
                change.timestamp = timestamp;
                if (group.second) StampFilesystem(change, group.second->fsid);
                NoteDeletion(clone, change);
                translator.Add(std::move(change));
                // A walk by path may have missed a directory that a later change deletes.
                NoteWalkTrouble(clone);
                if (translator.TakeQueueDiscarded()) break;
            }
        }
        if (!failed.ok()) break;
        NoteMarkFailures(clone);
        if (total == 0) {
            NoteMissedWalks(clone);
            translator.QueueDrained();
            // What the hold let go may have begun another (a tree moved in);
            // one more read ends that one now rather than at its bound.
            // A directory that seemed out of place is looked up once more.
            if ((translator.Holding() || translator.Checking()) && turn + 1 < kKernelReadsWhileHolding) continue;
            break;
        }
        if (drained) {
            NoteMissedWalks(clone);
            translator.QueueDrained();
        }
        if (translator.Holding() || translator.Checking()) {
            if (turn + 1 < kKernelReadsWhileHolding) continue;
            break;
        }
        if (drained || clone.records.PendingBytes() >= wanted || turn + 1 >= kKernelReadsPerBatch) break;
    }
    translator.Expire(Now(CLOCK_MONOTONIC));
    ArmTimer(clone);
    clone.filesystems->ReleaseMountDescriptors();
    return failed;
}

// Reads and lets go of what every group holds now (`maxEvents` each where
// the kernel does not say how much). Runs in the owner's thread, under the
// clone's lock, which the caller holds for the marks.
void DiscardQueued(FilesystemMarks& marks, size_t maxEvents) {
    std::vector<char> buffer(kKernelReadBytes);
    for (const auto& group : marks.Groups()) {
        // As many as wait now: what comes while they are read is newer.
        size_t queued = QueuedEvents(group.first, maxEvents);
        size_t events = 0;
        while (events < queued) {
            ssize_t got = read(group.first, buffer.data(), buffer.size());
            if (got <= 0) break;  // EAGAIN: nothing left
            // Records with names are not aligned: each header is copied out.
            size_t at = 0;
            fanotify_event_metadata event;
            while (at + sizeof event <= static_cast<size_t>(got)) {
                std::memcpy(&event, buffer.data() + at, sizeof event);
                if (event.event_len < sizeof event || at + event.event_len > static_cast<size_t>(got)) break;
                at += event.event_len;
                ++events;
            }
        }
    }
}

// Runs in the owner's thread, within Clone. Whether this process may mark filesystems: one mark on the root
// filesystem, taken away again. Only a refusal for want of rights counts; a
// root filesystem that takes no mark at all (an overlay) proves nothing.
bool MayMark(int fanotifyFd) {
    KivCore::UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return true;
    if (fanotify_mark(fanotifyFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEventMask, root.get(), nullptr) != 0)
        return errno != EPERM;
    fanotify_mark(fanotifyFd, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kEventMask, root.get(), nullptr);
    return true;
}

// Runs in the owner's thread, within Clone.
bool AddToEpoll(int epollFd, int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

// Runs in any thread; holds nothing.
int OpenEventDevice() {
    // Without CAP_SYS_ADMIN too: a group that reports handles is anyone's.
    return fanotify_init(kInitFlags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
}

void EventDeviceClone::DeleteState::operator()(State* state) const {
    delete state;
}

// Runs in the owner's thread, before the watcher thread exists: the lock is
// taken only for the analysis, nobody else can wait for it yet.
bool EventDeviceClone::Clone(int deviceDescriptor, const EventDeviceCloneRequest& request) {
    if (state_ || request.descriptorOut == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (fcntl(deviceDescriptor, F_GETFD) < 0) return false;

    // Each clone is a group of its own, with its own queue, as on the
    // original device; the opened one only proved that fanotify is there.
    auto clone = std::make_unique<State>();
    clone->privileged = HasEffectiveCapability(kCapSysAdmin);
    // The groups that hear the filesystems are made later, by FilesystemMarks,
    // with these flags: each holds a queue of its own.
    const unsigned groupFlags =
        kInitFlags | (request.unlimitedQueue && clone->privileged ? FAN_UNLIMITED_QUEUE : 0u);
    clone->fanotifyFd.reset(fanotify_init(groupFlags, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    clone->epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    clone->mountWakeFd.reset(open(kMountTablePath, O_RDONLY | O_CLOEXEC));
    clone->mountCheckFd.reset(open(kMountTablePath, O_RDONLY | O_CLOEXEC));
    clone->timerFd.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    clone->pendingFd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    int stop[2] = {-1, -1};
    if (pipe2(stop, O_CLOEXEC) == 0) {
        clone->stopRead.reset(stop[0]);
        clone->stopWrite.reset(stop[1]);
    }
    for (const KivCore::UniqueFd* fd : {&clone->fanotifyFd, &clone->epollFd, &clone->mountWakeFd, &clone->mountCheckFd,
                                        &clone->timerFd, &clone->pendingFd, &clone->stopRead})
        if (!fd->valid()) return false;
    // The group itself only proves the rights: each filesystem is heard
    // through a group of its own, which FilesystemMarks adds to the epoll.
    if (!AddToEpoll(clone->epollFd.get(), clone->timerFd.get(), EPOLLIN) ||
        !AddToEpoll(clone->epollFd.get(), clone->pendingFd.get(), EPOLLIN))
        return false;

    if (clone->privileged && !MayMark(clone->fanotifyFd.get())) return false;
    // A user has few groups (128 by default): the proof's goes at once.
    clone->fanotifyFd.reset();

    {
        KivCore::MutexLock hold(clone->lock);
        clone->kernelBuffer.resize(kKernelReadBytes);
        clone->filesystems = std::make_unique<FilesystemMarks>(clone->epollFd.get(), groupFlags, kEventMask,
                                                               MarkPolicyFromEnvironment(), clone->privileged);
        clone->disk = std::make_unique<DiskTrees>(*clone->filesystems, clone->directories);
        HoldLimits limits;
        limits.maxHeld = KernelQueueLimit();
        clone->translator = std::make_unique<ChangeTranslator>(clone->directories, clone->watches, *clone->disk,
                                                               clone->records, static_cast<int32_t>(getpid()), limits);
        // Only the owner's thread, under the lock, leads to these two.
        FilesystemMarks* marks = clone->filesystems.get();
        // An unbounded queue that does not say how much it holds keeps the
        // hold to the queue's running dry, or to its time bound.
        const size_t unsaid = (groupFlags & FAN_UNLIMITED_QUEUE) ? SIZE_MAX : limits.maxHeld;
        clone->translator->SetQueueCount([marks, unsaid] {
            ChangeTranslator::QueueCounts counts;
            for (const auto& group : marks->Groups()) counts[group.first] = QueuedEvents(group.first, unsaid);
            return counts;
        });
        clone->translator->SetQueueDiscard([marks, limit = limits.maxHeld] { DiscardQueued(*marks, limit); });
        // Nothing is watched yet, so nothing is marked; this only proves the table readable.
        KivCore::SystemError table = RescanMounts(*clone, clone->mountCheckFd.get(), kForgetUnmountedAfter, false);
        if (!table.ok()) {
            errno = table.code;
            return false;
        }
    }
    // What is still needed once the group exists: marking the filesystems of
    // watches and mounts to come, and opening directories by handle. The
    // watcher thread starts with what this thread keeps.
    std::string confinement;
    std::vector<int> keep;
    if (clone->privileged) keep = {kCapSysAdmin, kCapDacReadSearch};
    if (!GiveUpCapabilitiesBut(keep, confinement)) return false;
    clone->watcher = std::thread(WatchMounts, clone.get());
    state_.reset(clone.release());
    *request.descriptorOut = state_->epollFd.get();
    return true;
}

// Runs in the owner's thread; reads only what Clone set.
std::string EventDeviceClone::Listening() const {
    if (!state_) return std::string();
    std::string marks = std::to_string(UserMarkLimit()) + " marks this user may hold (" + kMaxUserMarks + ")";
    std::string queue = std::to_string(KernelQueueLimit()) + " events (" + kMaxQueuedEvents + ")";
    if (!state_->privileged)
        return "by marks on the watched directories, without root: each directory takes one of the " + marks +
               ", and a filesystem queues at most " + queue + " while the grabber does not read";
    return "by a filesystem mark on each watched filesystem that takes one, else by marks on its directories (one "
           "each, of the " +
           marks + "); a filesystem queues at most " + queue + " while the grabber does not read";
}

// Runs in the owner's thread; the descriptor never changes after Clone.
int EventDeviceClone::Descriptor() const {
    return state_ ? state_->epollFd.get() : -1;
}

namespace {

// The directories below an open one, on its filesystem, that this user
// may read; links are never followed. Runs in the owner's thread.
size_t CountDirectoriesBelow(int top) {
    struct stat own;
    if (fstat(top, &own) != 0) return 0;
    size_t count = 0;
    std::vector<DIR*> open;
    auto enter = [&](int fd) {
        DIR* dir = fdopendir(fd);
        if (dir)
            open.push_back(dir);
        else
            close(fd);
    };
    enter(fcntl(top, F_DUPFD_CLOEXEC, 0));
    while (!open.empty()) {
        dirent* entry = readdir(open.back());
        if (!entry) {
            closedir(open.back());
            open.pop_back();
            continue;
        }
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        int fd = openat(dirfd(open.back()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (fd < 0) continue;
        if (fstat(fd, &status) != 0 || status.st_dev != own.st_dev) {
            close(fd);
            continue;
        }
        ++count;
        // Deeper than descriptors allow, the count stays short; the walk
        // then meets the limit itself, and says so per directory.
        if (open.size() < 256)
            enter(fd);
        else
            close(fd);
    }
    return count;
}

// Without root a watch is heard only through directories its user may read,
// each taking one of the user's marks (the way from its mount's root to it
// included): refused before it starts when the way cannot be read, or when
// it needs more marks than are left. A directory that does not exist yet
// is judged by the way to it. Runs in the owner's thread.
WatchOutcome JudgeWithoutRoot(State& clone, const std::string& normal, bool recursive) KIV_REQUIRES(clone.lock) {
    WatchOutcome outcome;
    int showing = MountShowing(clone.mounts, normal);
    if (showing < 0) return outcome;
    const MountEntry& mount = clone.mounts[static_cast<size_t>(showing)];
    auto unreadable = [&](const std::string& where) {
        outcome.taken = false;
        outcome.reason = "without root, only directories this user may read can be watched, and " + where +
                         " cannot be read: " + std::strerror(errno);
        return outcome;
    };
    KivCore::UniqueFd at = OpenMountRoot(mount, O_RDONLY | O_NONBLOCK);
    if (!at) return errno == EACCES ? unreadable(mount.mountPoint) : outcome;
    size_t needed = 1;
    std::string reached = mount.mountPoint == "/" ? "" : mount.mountPoint;
    bool exists = true;
    for (size_t start = reached.size() + 1; start <= normal.size() && exists;) {
        size_t end = normal.find('/', start);
        if (end == std::string::npos) end = normal.size();
        std::string name = normal.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        reached += "/" + name;
        KivCore::UniqueFd next(openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && (errno == EACCES || errno == EPERM)) return unreadable(reached);
        exists = next.valid();
        if (exists) {
            at = std::move(next);
            ++needed;
        }
    }
    if (exists && recursive) needed += CountDirectoriesBelow(at.get());
    size_t limit = UserMarkLimit();
    size_t held = clone.filesystems->DirectoryMarks();
    size_t left = limit > held ? limit - held : 0;
    if (needed > left) {
        outcome.taken = false;
        outcome.reason = "without root each directory takes one of this user's marks, and the watch needs " +
                         std::to_string(needed) + " while " + std::to_string(left) + " of " + std::to_string(limit) +
                         " are left (" + kMaxUserMarks + ")";
    }
    return outcome;
}

// A watch changed: the marks follow, and the trees it needs are learned.
// Runs in the owner's thread.
void WatchesChanged(State& clone, const std::string& path, bool recursive, bool added) KIV_REQUIRES(clone.lock) {
    clone.directories.Invalidate();
    std::string normal;
    if (!NormalWatchPath(path, normal)) return;
    // A look at the whole table for each of many watches would cost their
    // number squared; only a filesystem to mark or to let go needs one now.
    std::set<dev_t> needed;
    AddDevicesNeeded(clone.mounts, normal, recursive, needed);
    bool rescan = false;
    for (dev_t device : needed) {
        size_t& count = clone.watchesNeeding[device];
        if (added) {
            ++count;
            rescan = rescan || !clone.filesystems->Marks(device);
        } else {
            if (count > 0) --count;
            rescan = rescan || count == 0;
        }
        if (count == 0) clone.watchesNeeding.erase(device);
    }
    if (!added) clone.marksStale = true;
    size_t alreadyUnwalked = clone.unwalked.size();
    // A watch's own filesystems are no news to it.
    if (rescan) RescanMounts(clone, clone.mountCheckFd.get(), kForgetUnmountedAfter, false);
    if (added) {
        // Roots newly shown are walked for every watch; on a filesystem that
        // was marked already, only the way to this watch and its tree are new.
        std::vector<FileHandleKey> shown(clone.unwalked.begin() + static_cast<std::ptrdiff_t>(alreadyUnwalked),
                                         clone.unwalked.end());
        WatchedPaths only;
        only.Add(normal, recursive);
        std::vector<FileHandleKey> tops;
        for (const FileHandleKey& root : clone.filesystems->RootKeys())
            if (std::find(shown.begin(), shown.end(), root) == shown.end()) tops.push_back(root);
        clone.translator->LearnTrees(tops, only, Now(CLOCK_MONOTONIC));
    }
    LearnUnwalked(clone);
    NoteMarkFailures(clone);
    clone.filesystems->ReleaseMountDescriptors();
    ArmTimer(clone);
}

}  // namespace

// Runs in the owner's thread; takes `lock`.
WatchOutcome EventDeviceClone::AddWatchedDirectory(const std::string& path, bool recursive) {
    if (!state_) return WatchOutcome();
    State& clone = *state_;
    KivCore::MutexLock hold(clone.lock);
    std::string normal;
    if (!clone.privileged && NormalWatchPath(path, normal)) {
        WatchOutcome judged = JudgeWithoutRoot(clone, normal, recursive);
        if (!judged.taken) return judged;
    }
    clone.watches.Add(path, recursive);
    WatchesChanged(clone, path, recursive, true);
    // Judged once the marks have followed: only then is it known whether
    // the directory's filesystem took one.
    WatchOutcome outcome;
    if (NormalWatchPath(path, normal)) outcome = clone.filesystems->Hearing(clone.mounts, normal);
    if (!outcome.taken) {
        clone.watches.Remove(path, recursive);
        WatchesChanged(clone, path, recursive, false);
    }
    return outcome;
}

// Runs in the owner's thread; takes `lock`.
void EventDeviceClone::RemoveWatchedDirectory(const std::string& path, bool recursive) {
    if (!state_) return;
    KivCore::MutexLock hold(state_->lock);
    state_->watches.Remove(path, recursive);
    WatchesChanged(*state_, path, recursive, false);
}

// Runs in the owner's thread; takes `lock`, as the mount-table watcher may
// add or close groups meanwhile.
size_t EventDeviceClone::QueuedBytes() const {
    if (!state_) return 0;
    KivCore::MutexLock hold(state_->lock);
    if (!state_->filesystems) return 0;
    // The records carry handles and names too: the reads so far tell how much.
    size_t events = 0;
    for (const auto& group : state_->filesystems->Groups()) events += QueuedEvents(group.first, 0);
    return events * state_->bytesPerEvent;
}

// Runs in the owner's thread; takes `lock`.
ssize_t EventDeviceClone::Read(char* buffer, size_t size) {
    if (!state_) {
        errno = EBADF;
        return -1;
    }
    State& clone = *state_;
    KivCore::MutexLock hold(clone.lock);
    KivCore::SystemError failed;
    if (clone.records.Empty()) failed = Produce(clone, size);
    bool tooSmall = false;
    size_t taken = clone.records.Take(buffer, size, tooSmall);
    SignalPending(clone);
    if (tooSmall) {
        // As fanotify itself does: the buffer cannot hold the next record.
        errno = EINVAL;
        return -1;
    }
    // The queue's own failure goes to the caller as fanotify's read would
    // give it, once what was read before it has been handed out.
    if (taken == 0 && !failed.ok()) {
        errno = failed.code;
        return -1;
    }
    return static_cast<ssize_t>(taken);
}

}  // namespace KivFileEvent
