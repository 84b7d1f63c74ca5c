#include "ChangeTranslator.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KivFileEvent {

namespace {

constexpr uint64_t kEntryChanges = FAN_CREATE | FAN_MODIFY | FAN_DELETE;

bool IsDirectory(const KernelChange& change) {
    return (change.mask & FAN_ONDIR) != 0;
}

}  // namespace

ChangeTranslator::ChangeTranslator(DirectoryMap& directories, FilesystemMarks& filesystems, KernelRecordBuffer& records,
                                   int32_t ownPid, HoldLimits limits)
    : directories_(directories),
      filesystems_(filesystems),
      records_(records),
      mounts_([this](const FilesystemId& fsid, size_t index, int& fd, std::string& mountPath) {
          return filesystems_.MountDescriptor(fsid, index, fd, mountPath);
      }),
      ownPid_(ownPid),
      limits_(limits) {}

void ChangeTranslator::BeginBatch() {
    haveLastModify_ = false;
    lastModifyPath_.clear();
}

void ChangeTranslator::EndBatch() {
    for (auto& directory : batchDirectories_)
        if (directory.second >= 0) close(directory.second);
    batchDirectories_.clear();
}

void ChangeTranslator::Add(KernelChange change) {
    if (change.mask & FAN_Q_OVERFLOW) {
        Overflow();
        return;
    }
    if (change.pid == ownPid_) {
        ++counts_.ownEvents;
        return;
    }
    // Where a directory was is learned as soon as an event names it, so that
    // events held for its children can be placed; moves and removals apply
    // only in turn, so that earlier events keep the paths of their time.
    if (IsDirectory(change) && !change.target.empty()) {
        if (change.mask & FAN_RENAME) {
            if (!change.oldDirectory.empty()) directories_.Learn(change.target, change.oldDirectory, change.oldName);
        } else if (!change.directory.empty() && !change.name.empty()) {
            directories_.Learn(change.target, change.directory, change.name);
        }
    }
    int64_t receivedAt = change.receivedAt;
    held_.push_back(std::move(change));
    Flush();
    Expire(receivedAt);
}

void ChangeTranslator::Flush() {
    while (!held_.empty() && TryWrite(held_.front())) held_.pop_front();
}

void ChangeTranslator::Expire(int64_t now) {
    while (!held_.empty() &&
           (held_.size() > limits_.maxHeld || now - held_.front().receivedAt >= limits_.maxHoldNanoseconds)) {
        if (!TryWrite(held_.front())) {
            ++counts_.unplaced;
            records_.AppendEventsDropped();
        }
        held_.pop_front();
        Flush();
    }
}

int64_t ChangeTranslator::NextDeadline() const {
    return held_.empty() ? 0 : held_.front().receivedAt + limits_.maxHoldNanoseconds;
}

void ChangeTranslator::Overflow() {
    ++counts_.overflows;
    // Whatever was held before the loss goes now if it can; the rest is part of the loss.
    while (!held_.empty()) {
        if (!TryWrite(held_.front())) ++counts_.unplaced;
        held_.pop_front();
    }
    // Directories may have moved or gone unseen while events were lost.
    directories_.ClearExceptRoots();
    records_.AppendEventsDropped();
}

void ChangeTranslator::WriteOrReportTooLong(bool written) {
    if (written) return;
    ++counts_.pathsTooLong;
    records_.AppendEventsDropped();
}

bool ChangeTranslator::StatInDirectory(const FileHandleKey& directory, const std::string& directoryPath,
                                       const std::string& name, struct stat& status) {
    constexpr size_t kMaxOpenPerBatch = 64;
    auto found = batchDirectories_.find(directory);
    if (found == batchDirectories_.end()) {
        if (batchDirectories_.size() < kMaxOpenPerBatch) batchDirectories_.emplace(directory, -1);
        return fstatat(AT_FDCWD, JoinPath(directoryPath, name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (found->second == -1) {
        int fd = open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        found->second = fd >= 0 ? fd : -2;
    }
    if (found->second < 0)
        return fstatat(AT_FDCWD, JoinPath(directoryPath, name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    return fstatat(found->second, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

RecordFileInfo ChangeTranslator::InfoOf(const KernelChange& change, const FileHandleKey& directory,
                                        const std::string& directoryPath, const std::string& name, bool objectExists) {
    RecordFileInfo info;
    if (const MarkedFilesystem* filesystem = filesystems_.Find(FilesystemIdOfKey(directory)))
        info.dev = filesystem->device;
    // The type is the event's own: directory or not, whatever the name holds by now.
    uint32_t type = IsDirectory(change) ? S_IFDIR : S_IFREG;
    info.mode = type;
    // By name rather than by handle: no descriptor on the filesystem is
    // needed. The name may have moved on since the change; what it holds now
    // is what is described.
    struct stat status;
    if (objectExists && StatInDirectory(directory, directoryPath, name, status)) {
        info.dev = status.st_dev;
        info.ino = status.st_ino;
        info.mode = type | (status.st_mode & 07777);
        info.uid = status.st_uid;
        info.gid = status.st_gid;
    }
    return info;
}

bool ChangeTranslator::TryWrite(const KernelChange& change) {
    bool directory = IsDirectory(change);
    if (change.mask & FAN_RENAME) {
        std::string source, destination;
        if (change.oldDirectory.empty() || change.newDirectory.empty()) {
            records_.AppendEventsDropped();  // nothing to place it by, ever
            return true;
        }
        if (!directories_.PathOf(change.oldDirectory, mounts_, source) ||
            !directories_.PathOf(change.newDirectory, mounts_, destination))
            return false;
        RecordFileInfo info = InfoOf(change, change.newDirectory, destination, change.newName, true);
        WriteOrReportTooLong(records_.AppendRename(change.pid, JoinPath(source, change.oldName),
                                                   JoinPath(destination, change.newName), info, change.timestamp));
        if (directory && !change.target.empty()) directories_.Place(change.target, change.newDirectory, change.newName);
        return true;
    }

    uint64_t kinds = change.mask & kEntryChanges;
    if (kinds == 0) return true;
    if (change.directory.empty() || change.name.empty()) {
        records_.AppendEventsDropped();
        return true;
    }
    std::string parent;
    if (!directories_.PathOf(change.directory, mounts_, parent)) return false;
    std::string path = JoinPath(parent, change.name);
    RecordFileInfo info = InfoOf(change, change.directory, parent, change.name, (kinds & FAN_DELETE) == 0);

    // The kernel merges a create, a write and a removal of one name by one
    // process into one event; they can only have happened in this order.
    if (kinds & FAN_CREATE)
        WriteOrReportTooLong(records_.AppendChange(directory ? FSE_CREATE_DIR : FSE_CREATE_FILE, change.pid, path, info,
                                                   change.timestamp));
    if ((kinds & FAN_MODIFY) && !directory) {
        bool repeat = haveLastModify_ && lastModifyPid_ == change.pid && lastModifyPath_ == path;
        if (!repeat) {
            WriteOrReportTooLong(records_.AppendChange(FSE_CONTENT_MODIFIED, change.pid, path, info, change.timestamp));
            haveLastModify_ = true;
            lastModifyPid_ = change.pid;
            lastModifyPath_ = path;
        }
    }
    if (kinds & FAN_DELETE)
        WriteOrReportTooLong(records_.AppendChange(FSE_DELETE, change.pid, path, info, change.timestamp));

    if (directory && !change.target.empty()) {
        if (kinds & FAN_CREATE) directories_.Place(change.target, change.directory, change.name);
        if (kinds & FAN_DELETE) directories_.MarkRemoved(change.target);
    }
    return true;
}

}  // namespace KivFileEvent
