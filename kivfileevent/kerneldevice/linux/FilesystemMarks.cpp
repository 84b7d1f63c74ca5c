#include "FilesystemMarks.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KivFileEvent {

namespace {

// Opening an automount point mounts it, and a stuck FUSE daemon would hang
// the open; neither kind can carry a filesystem mark worth having.
bool NeverMarked(const std::string& type) {
    return type == "autofs" || type.compare(0, 4, "fuse") == 0;
}

// A mount hidden under a later mount on the same point cannot be reached by its path.
bool IsShadowed(const std::vector<MountEntry>& mounts, size_t index) {
    for (size_t later = index + 1; later < mounts.size(); ++later)
        if (mounts[later].mountPoint == mounts[index].mountPoint) return true;
    return false;
}

// Paths are built from a mount of the filesystem's own root when there is one.
std::vector<size_t> CandidatesFor(const std::vector<MountEntry>& mounts, dev_t device) {
    std::vector<size_t> rootMounts, otherMounts;
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (mounts[i].device != device || NeverMarked(mounts[i].filesystemType) || IsShadowed(mounts, i)) continue;
        (mounts[i].root == "/" ? rootMounts : otherMounts).push_back(i);
    }
    rootMounts.insert(rootMounts.end(), otherMounts.begin(), otherMounts.end());
    return rootMounts;
}

bool TableHasMount(const std::vector<MountEntry>& mounts, int mountId, dev_t device) {
    for (const MountEntry& mount : mounts)
        if (mount.mountId == mountId && mount.device == device) return true;
    return false;
}

}  // namespace

FilesystemMarks::FilesystemMarks(int fanotifyFd, uint64_t eventMask) : fanotifyFd_(fanotifyFd), eventMask_(eventMask) {}

FilesystemMarks::~FilesystemMarks() {
    ReleaseMountDescriptors();
}

bool FilesystemMarks::TryMark(const MountEntry& mount, MarkedFilesystem& marked) {
    if (refused_.count({mount.mountId, mount.device})) return false;
    // A plain read-only open: fanotify_mark does not accept O_PATH descriptors.
    int fd = open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    FilesystemId fsid;
    bool ok = fstat(fd, &info) == 0 && info.st_dev == mount.device && FilesystemIdOfDescriptor(fd, fsid);
    if (ok && fanotify_mark(fanotifyFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, eventMask_, fd, nullptr) != 0) {
        lastMarkError_ = errno;
        refused_.insert({mount.mountId, mount.device});
        ok = false;
    }
    int mountId = 0;
    ok = ok && FileHandleKeyAt(fd, "", fsid, marked.rootKey, &mountId);
    close(fd);
    if (!ok) return false;
    marked.fsid = fsid;
    marked.device = mount.device;
    marked.mountId = mount.mountId;
    marked.mountPoint = mount.mountPoint;
    marked.mounted = true;
    marked.unmountedAt = 0;
    return true;
}

FilesystemChanges FilesystemMarks::Update(const std::vector<MountEntry>& mounts, int64_t now, int64_t forgetAfter) {
    FilesystemChanges changes;
    ReleaseMountDescriptors();

    // Filesystems whose chosen mount went away: reach them through another
    // mount, or note when the last one went.
    for (MarkedFilesystem& known : filesystems_) {
        if (!known.mounted || TableHasMount(mounts, known.mountId, known.device)) continue;
        bool moved = false;
        for (size_t index : CandidatesFor(mounts, known.device)) {
            MarkedFilesystem again;
            if (TryMark(mounts[index], again) && again.fsid == known.fsid) {
                // Directories known so far may belong to a filesystem that was
                // replaced under the same number; they are learned again.
                changes.forgotten.push_back(known.fsid);
                known = again;
                moved = true;
                break;
            }
        }
        if (!moved) {
            known.mounted = false;
            known.unmountedAt = now;
        }
    }

    for (auto it = filesystems_.begin(); it != filesystems_.end();) {
        if (!it->mounted && now - it->unmountedAt >= forgetAfter) {
            changes.forgotten.push_back(it->fsid);
            it = filesystems_.erase(it);
        } else {
            ++it;
        }
    }

    std::set<dev_t> tried;
    for (const MountEntry& mount : mounts) {
        if (!tried.insert(mount.device).second) continue;
        bool known = false;
        for (const MarkedFilesystem& marked : filesystems_)
            if (marked.mounted && marked.device == mount.device) known = true;
        if (known) continue;
        for (size_t index : CandidatesFor(mounts, mount.device)) {
            MarkedFilesystem marked;
            if (!TryMark(mounts[index], marked)) continue;
            bool sameFsid = false;
            for (auto it = filesystems_.begin(); it != filesystems_.end(); ++it) {
                if (it->fsid != marked.fsid) continue;
                sameFsid = true;
                if (!it->mounted) {
                    // A new filesystem that reuses a departed one's fsid.
                    changes.forgotten.push_back(it->fsid);
                    filesystems_.erase(it);
                    sameFsid = false;
                }
                break;
            }
            if (sameFsid) break;  // another device of a filesystem already marked
            filesystems_.push_back(marked);
            break;
        }
    }

    for (MarkedFilesystem& marked : filesystems_)
        if (marked.mounted) UpdateRoots(marked, mounts, changes);
    return changes;
}

void FilesystemMarks::UpdateRoots(MarkedFilesystem& marked, const std::vector<MountEntry>& mounts,
                                  FilesystemChanges& changes) {
    std::vector<size_t> candidates = CandidatesFor(mounts, marked.device);
    std::set<int> from;
    for (size_t index : candidates) from.insert(mounts[index].mountId);
    if (from == marked.rootsFrom && !marked.roots.empty()) return;

    std::vector<MountRoot> roots;
    bool rootMounted = !candidates.empty() && mounts[candidates.front()].root == "/";
    for (size_t index : candidates) {
        const MountEntry& mount = mounts[index];
        if (rootMounted && mount.root != "/") break;
        MountRoot root;
        int mountId = 0;
        // The mount id tells that the path still leads to this mount.
        if (!FileHandleKeyAt(AT_FDCWD, mount.mountPoint.c_str(), marked.fsid, root.key, &mountId) ||
            mountId != mount.mountId)
            continue;
        bool seen = false;
        for (const MountRoot& other : roots) seen = seen || other.key == root.key;
        if (seen) continue;
        root.path = mount.mountPoint;
        roots.push_back(root);
        // With the filesystem's own root mounted, its path is the one.
        if (rootMounted) break;
    }
    for (const MountRoot& old : marked.roots) {
        bool kept = false;
        for (const MountRoot& root : roots) kept = kept || root.key == old.key;
        if (!kept) changes.rootsUnset.push_back(old.key);
    }
    changes.rootsSet.insert(changes.rootsSet.end(), roots.begin(), roots.end());
    marked.roots = roots;
    marked.rootsFrom = from;
}

const MarkedFilesystem* FilesystemMarks::Find(const FilesystemId& fsid) const {
    for (const MarkedFilesystem& marked : filesystems_)
        if (marked.fsid == fsid) return &marked;
    return nullptr;
}

size_t FilesystemMarks::MountedCount() const {
    size_t count = 0;
    for (const MarkedFilesystem& marked : filesystems_)
        if (marked.mounted) ++count;
    return count;
}

bool FilesystemMarks::MountDescriptor(const FilesystemId& fsid, size_t index, int& fd, std::string& mountPath) {
    const MarkedFilesystem* marked = Find(fsid);
    if (!marked || index >= marked->roots.size()) return false;
    mountPath = marked->roots[index].path;
    auto open = openMounts_.find({fsid, index});
    if (open != openMounts_.end()) {
        fd = open->second;
        return true;
    }
    fd = -1;
    if (marked->mounted) {
        // open_by_handle_at refuses O_PATH descriptors as its mount argument.
        fd = ::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        FilesystemId found;
        if (fd >= 0 && (!FilesystemIdOfDescriptor(fd, found) || found != fsid)) {
            close(fd);
            fd = -1;
        }
    }
    // A failure is remembered too, so that one pass does not retry it per event.
    openMounts_[{fsid, index}] = fd;
    return true;
}

void FilesystemMarks::ReleaseMountDescriptors() {
    for (auto& entry : openMounts_)
        if (entry.second >= 0) close(entry.second);
    openMounts_.clear();
}

}  // namespace KivFileEvent
