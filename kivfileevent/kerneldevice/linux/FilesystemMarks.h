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

// A directory of a filesystem that is mounted somewhere: paths of what lies
// below it begin with the mount's path.
struct MountRoot {
    FileHandleKey key;
    std::string path;
};

struct MarkedFilesystem {
    FilesystemId fsid;
    dev_t device = 0;
    int mountId = 0;         // the mount it was marked through
    std::string mountPoint;  // that mount's path, for open_by_handle_at
    FileHandleKey rootKey;   // the directory mounted there
    // The mount of the filesystem's own root when there is one, else every
    // mounted subdirectory, so that each bind-mounted part gets its own path.
    std::vector<MountRoot> roots;
    std::set<int> rootsFrom;  // the mounts that the roots were taken from
    bool mounted = true;      // false once no mount of it is left in the table
    int64_t unmountedAt = 0;  // monotonic nanoseconds
};

// What one look at the mount table changed, to be applied in this order.
struct FilesystemChanges {
    std::vector<FilesystemId> forgotten;    // gone for good: drop what is known of them
    std::vector<FileHandleKey> rootsUnset;  // no longer mounted there
    std::vector<MountRoot> rootsSet;        // now mounted there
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

    // A descriptor on the index-th mount root of the filesystem, for
    // open_by_handle_at, and that mount's path; false past the last one. The
    // descriptor is opened on first use and kept until ReleaseMountDescriptors:
    // holding one for longer would keep the filesystem from being unmounted.
    // It is -1 when the mount cannot be opened now.
    bool MountDescriptor(const FilesystemId& fsid, size_t index, int& fd, std::string& mountPath);
    void ReleaseMountDescriptors();

private:
    bool TryMark(const MountEntry& mount, MarkedFilesystem& marked);
    void UpdateRoots(MarkedFilesystem& marked, const std::vector<MountEntry>& mounts, FilesystemChanges& changes);

    int fanotifyFd_;
    uint64_t eventMask_;
    std::vector<MarkedFilesystem> filesystems_;
    std::set<std::pair<int, dev_t>> refused_;  // (mount id, device) that would not take a mark
    std::map<std::pair<FilesystemId, size_t>, int> openMounts_;
    int lastMarkError_ = 0;
};

}  // namespace KivFileEvent
