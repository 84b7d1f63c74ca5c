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

// The filesystems that hold a watched directory (the one its path leads to,
// and for a recursive watch every filesystem mounted below it), each heard
// one way or the other:
//
//  - a filesystem mark, which hears every change on it, whatever the number
//    of its mounts and directories;
//  - marks on the directories themselves (inode marks), where the kernel
//    takes no filesystem mark (overlayfs, FUSE, a btrfs subvolume mounted on
//    its own), or everywhere when asked to: then changes elsewhere on the
//    filesystem cost nothing at all, but a directory made in a watched tree
//    is heard only from the moment the device has read of it and marked it.
//
// The filesystem marks share one group, so that their events keep one order.
// A filesystem heard by its directories has a group of its own: the kernel
// refuses to mix inode marks of a filesystem whose fsid is not unique (FUSE,
// btrfs subvolumes) with marks of any other in one group (EXDEV); its marks
// all go when the group is closed; and once its directory marks reach the
// kernel's limit it takes a filesystem mark in the same group, and drops its
// directory marks, without losing or doubling an event. For each filesystem,
// the directories its mounts show and where.
namespace KivFileEvent {

// Which kind of mark a filesystem gets.
enum class MarkPolicy {
    Automatic,    // a filesystem mark where one is taken, else directory marks
    Filesystem,   // a filesystem mark, or the watch is refused
    Directories,  // directory marks, until the kernel's limit of them (then as Automatic)
};

// The policy the environment asks for (KIVFILEEVENT_MARKS: "filesystem",
// "directories"); Automatic when unset or unknown.
MarkPolicy MarkPolicyFromEnvironment();

struct MountRoot {
    FileHandleKey key;  // the directory the mount shows at its mount point
    DirectoryMap::MountPath at;
};

struct MarkedFilesystem {
    FilesystemId fsid;
    dev_t device = 0;
    std::string type;
    std::vector<MountRoot> roots;  // one per mount that is not hidden under another
    bool mounted = true;           // false once no mount of it is left in the table
    int64_t unmountedAt = 0;       // monotonic nanoseconds
    KivCore::UniqueFd group;       // its own fanotify group, unless it has a filesystem mark in the shared one
    bool whole = false;            // a filesystem mark; else marks on its directories
    bool wholeRefused = false;     // the kernel takes no filesystem mark here
    bool decodable = true;         // its directories may be opened by handle
    size_t directoryMarks = 0;
    // A btrfs subvolume inside one mounted on its own has an fsid of its
    // own, whose directory marks the kernel keeps out of the outer's group
    // (EXDEV): a group each, read as this filesystem's.
    std::vector<std::pair<FilesystemId, KivCore::UniqueFd>> innerGroups;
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
    // The groups are made with `initFlags` and `eventMask` and polled through
    // `epollFd`, which the caller owns. Without `mayMarkFilesystems` (no
    // CAP_SYS_ADMIN) every filesystem is heard by its directories, whatever
    // the policy, and a directory past the limit of marks goes unheard.
    FilesystemMarks(int epollFd, unsigned initFlags, uint64_t eventMask, MarkPolicy policy,
                    bool mayMarkFilesystems = true);
    ~FilesystemMarks();
    FilesystemMarks(const FilesystemMarks&) = delete;
    FilesystemMarks& operator=(const FilesystemMarks&) = delete;

    // Marks the filesystems the watches need and not marked yet, and
    // unmarks those no watch needs any more; filesystems that refuse a mark
    // (proc, sysfs, ...) are remembered and skipped. An unmounted
    // filesystem stays known for `forgetAfter` nanoseconds, so that its
    // events still in the queue can be placed.
    FilesystemChanges Update(const std::vector<MountEntry>& mounts, const WatchedPaths& watches, int64_t now,
                             int64_t forgetAfter);

    // Whether the changes at `path` (a normal watch path) reach a group as
    // the table stands after the last Update, and if not, why.
    WatchOutcome Hearing(const std::vector<MountEntry>& mounts, const std::string& path) const;

    // Marks a directory opened for reading (not O_PATH) on a filesystem
    // heard by its directories; nothing to do on one with a filesystem mark.
    // 0, or the errno of the kernel's refusal: that directory's changes are
    // not heard.
    int MarkDirectory(const FilesystemId& fsid, int directoryFd);
    // The directory marks held in all groups.
    size_t DirectoryMarks() const;
    bool MayMarkFilesystems() const { return mayMarkFilesystems_; }
    // Whether the filesystem is heard by marks on its directories, so that a
    // directory made in a watched tree has to be marked (and walked) to be heard.
    bool HearsByDirectory(const FilesystemId& fsid) const;

    // The groups to read, and the filesystem each one hears (null for the
    // shared group of the filesystem marks).
    std::vector<std::pair<int, const MarkedFilesystem*>> Groups() const;

    const MarkedFilesystem* Find(const FilesystemId& fsid) const;
    // Whether a mount with that device number is heard by some group.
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
    bool TryMark(const MountEntry& mount, const FilesystemId& fsid, MarkedFilesystem& marked);
    bool TakeWholeMark(MarkedFilesystem& marked, int fd);
    int MarkInner(MarkedFilesystem& marked, int directoryFd);
    int NewGroup();
    void Unmark(const MarkedFilesystem& marked, const std::vector<MountEntry>& mounts);
    int SharedGroup();
    void UpdateRoots(MarkedFilesystem& marked, const std::vector<MountEntry>& mounts, FilesystemChanges& changes);
    MarkedFilesystem* Covering(const MountEntry& mount, const FilesystemId& fsid);

    int epollFd_;
    unsigned initFlags_;
    uint64_t eventMask_;
    MarkPolicy policy_;
    bool mayMarkFilesystems_;
    KivCore::UniqueFd shared_;  // the group of the filesystem marks, made when first needed
    std::vector<MarkedFilesystem> filesystems_;
    std::map<std::pair<int, dev_t>, int> refused_;  // (mount id, device) that would not take a mark: errno
    std::map<std::pair<int, dev_t>, int> failed_;   // the same that could not be opened at the last try: errno
    std::map<std::pair<FilesystemId, size_t>, KivCore::UniqueFd> openMounts_;
};

// Filesystems whose contents the kernel makes up (proc, sysfs, ...): no
// change in them is ever a file event, whatever mark they take.
bool ShowsKernelState(const std::string& type);

// The fsid by which the device knows the filesystem of a mount's root: the
// kernel's, or for a filesystem that reports none (FUSE gives 0) one made of
// the device number. FUSE is never asked, as a daemon that hangs would hang
// the call. False with errno set.
bool FilesystemIdOfMount(const MountEntry& mount, int rootFd, FilesystemId& fsid);

// Adds the mounts (indexes into the table) that one watch needs: the one its
// path leads to and, for a recursive watch, those mounted below it.
void AddMountsNeeded(const std::vector<MountEntry>& mounts, const std::string& path, bool recursive,
                     std::set<size_t>& needed);
// The devices of those mounts.
void AddDevicesNeeded(const std::vector<MountEntry>& mounts, const std::string& path, bool recursive,
                      std::set<dev_t>& devices);

// The mounts of the table that a path leads through to its last component:
// the index of the one whose mount shows the path (the deepest mount point on
// it, the last of several on one point), or -1.
int MountShowing(const std::vector<MountEntry>& mounts, const std::string& path);

}  // namespace KivFileEvent
