#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "FileHandleKey.h"
#include "MountTable.h"

// The filesystems that one fanotify group has marked, one mark per filesystem
// (by fsid) whatever the number of its mounts, and the mount through which
// each one's paths are built.
namespace KivFileEvent {

struct MarkedFilesystem {
    FilesystemId fsid;
    dev_t device = 0;
    int mountId = 0;
    std::string mountPoint;   // where its paths begin
    FileHandleKey rootKey;    // the directory mounted at mountPoint
    bool mounted = true;      // false once no mount of it is left in the table
    int64_t unmountedAt = 0;  // monotonic nanoseconds
};

// What one look at the mount table changed.
struct FilesystemChanges {
    std::vector<MarkedFilesystem> added;   // newly marked, or now reached through another mount
    std::vector<FilesystemId> forgotten;   // gone for good: drop what is known of them
};

class FilesystemMarks {
public:
    // Owns neither descriptor: the group and its mask belong to the caller.
    FilesystemMarks(int fanotifyFd, uint64_t eventMask);
    ~FilesystemMarks();
    FilesystemMarks(const FilesystemMarks&) = delete;
    FilesystemMarks& operator=(const FilesystemMarks&) = delete;

    // Marks every filesystem of the table not marked yet; filesystems that
    // refuse a mark (proc, sysfs, overlay, ...) are remembered and skipped.
    // An unmounted filesystem stays known for `forgetAfter` nanoseconds, so
    // that its events still in the queue can be placed.
    FilesystemChanges Update(const std::vector<MountEntry>& mounts, int64_t now, int64_t forgetAfter);

    const MarkedFilesystem* Find(const FilesystemId& fsid) const;
    size_t MountedCount() const;
    int LastMarkError() const { return lastMarkError_; }

    // A descriptor on the filesystem for open_by_handle_at, opened on first
    // use and kept until ReleaseMountDescriptors: holding one for longer would
    // keep the filesystem from being unmounted. -1 when it is not mounted.
    int MountDescriptor(const FilesystemId& fsid);
    void ReleaseMountDescriptors();

private:
    bool TryMark(const MountEntry& mount, MarkedFilesystem& marked);

    int fanotifyFd_;
    uint64_t eventMask_;
    std::vector<MarkedFilesystem> filesystems_;
    std::set<std::pair<int, dev_t>> refused_;  // (mount id, device) that would not take a mark
    std::map<FilesystemId, int> openMounts_;
    int lastMarkError_ = 0;
};

}  // namespace KivFileEvent
