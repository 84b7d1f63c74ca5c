#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "DirectoryMap.h"
#include "FileHandleKey.h"
#include "KernelEventDevice.h"
#include "MountTable.h"
#include "UniqueFd.h"
#include "WatchedPaths.h"

// The filesystems that one fanotify group has marked: those that hold a
// watched directory (the one its path leads to, and for a recursive watch
// every filesystem mounted below it), one mark per filesystem whatever the
// number of its mounts. For each, the directories its mounts show and where.
namespace KivFileEvent {

struct MountRoot {
    FileHandleKey key;  // the directory the mount shows at its mount point
    DirectoryMap::MountPath at;
};

struct MarkedFilesystem {
    FilesystemId fsid;
    dev_t device = 0;
    std::vector<MountRoot> roots;  // one per mount that is not hidden under another
    bool mounted = true;           // false once no mount of it is left in the table
    int64_t unmountedAt = 0;       // monotonic nanoseconds
};

// What one look at the mount table changed, to be applied in this order.
struct FilesystemChanges {
    std::vector<FilesystemId> forgotten;  // no longer marked: drop what is known of them
    // Mount roots whose mount paths changed, with all of their paths now
    // (none: no longer mounted), and whether their whole filesystem went.
    struct MountPaths {
        FileHandleKey key;
        std::vector<DirectoryMap::MountPath> paths;
        bool filesystemGone = false;
    };
    std::vector<MountPaths> mountPaths;
    std::vector<FileHandleKey> shown;        // roots shown at a new path: their trees are to be learned
    std::vector<std::string> changedPoints;  // mount points that came or went
};

// Runs in either of the clone's threads (the owner's, and the one that watches
// the mount table), always under the clone's lock.
class FilesystemMarks {
public:
    // Owns neither: the group and its mask belong to the caller.
    FilesystemMarks(int fanotifyFd, uint64_t eventMask);
    ~FilesystemMarks();
    FilesystemMarks(const FilesystemMarks&) = delete;
    FilesystemMarks& operator=(const FilesystemMarks&) = delete;

    // Marks the filesystems the watches need and not marked yet, and
    // unmarks those no watch needs any more; filesystems that refuse a mark
    // (proc, sysfs, overlay, ...) are remembered and skipped. An unmounted
    // filesystem stays known for `forgetAfter` nanoseconds, so that its
    // events still in the queue can be placed.
    FilesystemChanges Update(const std::vector<MountEntry>& mounts, const WatchedPaths& watches, int64_t now,
                             int64_t forgetAfter);

    // Whether the changes at `path` (a normal watch path) reach the group as
    // the table stands after the last Update, and if not, why.
    WatchOutcome Hearing(const std::vector<MountEntry>& mounts, const std::string& path) const;

    const MarkedFilesystem* Find(const FilesystemId& fsid) const;
    // Whether the filesystem with that device number is marked.
    bool Marks(dev_t device) const;
    std::vector<FileHandleKey> RootKeys() const;

    // A descriptor on the index-th mount of the filesystem, for
    // open_by_handle_at, and that mount's path; false past the last one. The
    // descriptor is opened on first use and kept until ReleaseMountDescriptors:
    // holding one for longer would keep the filesystem from being unmounted.
    // It is -1 when the mount cannot be opened now.
    bool MountDescriptor(const FilesystemId& fsid, size_t index, int& fd, std::string& mountPath);
    void ReleaseMountDescriptors();

private:
    bool TryMark(const MountEntry& mount, MarkedFilesystem& marked);
    void Unmark(const MarkedFilesystem& marked, const std::vector<MountEntry>& mounts);
    void UpdateRoots(MarkedFilesystem& marked, const std::vector<MountEntry>& mounts, FilesystemChanges& changes);

    int fanotifyFd_;
    uint64_t eventMask_;
    std::vector<MarkedFilesystem> filesystems_;
    std::map<std::pair<int, dev_t>, int> refused_;  // (mount id, device) that would not take a mark: errno
    std::map<std::pair<int, dev_t>, int> failed_;   // the same that could not be opened at the last try: errno
    std::map<std::pair<FilesystemId, size_t>, KivCore::UniqueFd> openMounts_;
};

// Filesystems whose contents the kernel makes up (proc, sysfs, ...): no
// change in them is ever a file event, whatever mark they take.
bool ShowsKernelState(const std::string& type);

// Adds the devices of the filesystems that one watch needs: the one its path
// leads to and, for a recursive watch, those mounted below it.
void AddDevicesNeeded(const std::vector<MountEntry>& mounts, const std::string& path, bool recursive,
                      std::set<dev_t>& devices);

// The mounts of the table that a path leads through to its last component:
// the index of the one whose mount shows the path (the deepest mount point on
// it, the last of several on one point), or -1.
int MountShowing(const std::vector<MountEntry>& mounts, const std::string& path);

}  // namespace KivFileEvent
