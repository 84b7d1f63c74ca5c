#include "FilesystemMarks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MountRootOpen.h"
#include "UniqueFd.h"

namespace KivFileEvent {

namespace {

// Opening an automount point mounts it, and a stuck FUSE daemon would hang
// the open; neither kind can carry a filesystem mark worth having.
bool NeverMarked(const std::string& type) {
    return type == "autofs" || type.compare(0, 4, "fuse") == 0 || ShowsKernelState(type);
}

// A mount hidden under a later mount on the same point cannot be reached by its path.
bool IsShadowed(const std::vector<MountEntry>& mounts, size_t index) {
    for (size_t later = index + 1; later < mounts.size(); ++later)
        if (mounts[later].mountPoint == mounts[index].mountPoint) return true;
    return false;
}

// `path` is `prefix` or lies below it.
bool AtOrBelow(const std::string& path, const std::string& prefix) {
    if (prefix == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool Usable(const std::vector<MountEntry>& mounts, size_t index) {
    return !NeverMarked(mounts[index].filesystemType) && !IsShadowed(mounts, index);
}

// The devices whose filesystems hold what the watches need.
std::set<dev_t> WantedDevices(const std::vector<MountEntry>& mounts, const WatchedPaths& watches) {
    std::set<dev_t> wanted;
    for (const auto& tree : watches.Trees()) AddDevicesNeeded(mounts, tree.first, true, wanted);
    for (const auto& flat : watches.Flats()) AddDevicesNeeded(mounts, flat.first, false, wanted);
    return wanted;
}

bool SameMountPaths(const std::vector<DirectoryMap::MountPath>& a, const std::vector<DirectoryMap::MountPath>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].covered != b[i].covered || a[i].mountId != b[i].mountId) return false;
    return true;
}

std::vector<DirectoryMap::MountPath> PathsOfKey(const std::vector<MountRoot>& roots, const FileHandleKey& key) {
    std::vector<DirectoryMap::MountPath> paths;
    for (const MountRoot& root : roots)
        if (root.key == key) paths.push_back(root.at);
    return paths;
}

}  // namespace

bool ShowsKernelState(const std::string& type) {
    // The kernel makes up what these hold as they are read; some even take a
    // mark, which then never hears a thing.
    static const char* const kTypes[] = {"proc",   "sysfs",    "debugfs",    "tracefs",     "securityfs",
                                         "cgroup", "cgroup2",  "devpts",     "pstore",      "efivarfs",
                                         "bpf",    "configfs", "fusectl",    "binfmt_misc", "selinuxfs",
                                         "mqueue", "nsfs",     "rpc_pipefs", "hugetlbfs"};
    for (const char* known : kTypes)
        if (type == known) return true;
    return false;
}

void AddDevicesNeeded(const std::vector<MountEntry>& mounts, const std::string& path, bool recursive,
                      std::set<dev_t>& devices) {
    int showing = MountShowing(mounts, path);
    if (showing >= 0 && Usable(mounts, static_cast<size_t>(showing)))
        devices.insert(mounts[static_cast<size_t>(showing)].device);
    if (!recursive) return;
    for (size_t i = 0; i < mounts.size(); ++i)
        if (mounts[i].mountPoint != path && AtOrBelow(mounts[i].mountPoint, path) && Usable(mounts, i))
            devices.insert(mounts[i].device);
}

bool FilesystemMarks::Marks(dev_t device) const {
    for (const MarkedFilesystem& marked : filesystems_)
        if (marked.mounted && marked.device == device) return true;
    return false;
}

int MountShowing(const std::vector<MountEntry>& mounts, const std::string& path) {
    int best = -1;
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (!AtOrBelow(path, mounts[i].mountPoint)) continue;
        if (best < 0 || mounts[i].mountPoint.size() >= mounts[static_cast<size_t>(best)].mountPoint.size())
            best = static_cast<int>(i);
    }
    return best;
}

FilesystemMarks::FilesystemMarks(int fanotifyFd, uint64_t eventMask) : fanotifyFd_(fanotifyFd), eventMask_(eventMask) {}

FilesystemMarks::~FilesystemMarks() {
    ReleaseMountDescriptors();
}

bool FilesystemMarks::TryMark(const MountEntry& mount, MarkedFilesystem& marked) {
    std::pair<int, dev_t> id{mount.mountId, mount.device};
    if (refused_.count(id)) return false;
    // A plain read-only open: fanotify_mark does not accept O_PATH descriptors.
    // The mount id, not st_dev, tells that the path still leads to the mount:
    // btrfs gives each subvolume a device number of its own, which the mount
    // table does not show.
    KivCore::UniqueFd fd = OpenMountRoot(mount, O_RDONLY | O_NONBLOCK);
    FilesystemId fsid;
    if (!fd || !FilesystemIdOfDescriptor(fd.get(), fsid)) {
        failed_[id] = errno;
        return false;
    }
    if (fanotify_mark(fanotifyFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, eventMask_, fd.get(), nullptr) != 0) {
        refused_[id] = errno;
        return false;
    }
    failed_.erase(id);
    marked = MarkedFilesystem();
    marked.fsid = fsid;
    marked.device = mount.device;
    return true;
}

void FilesystemMarks::Unmark(const MarkedFilesystem& marked, const std::vector<MountEntry>& mounts) {
    for (const MountEntry& mount : mounts) {
        if (mount.device != marked.device) continue;
        KivCore::UniqueFd fd = OpenMountRoot(mount, O_RDONLY | O_NONBLOCK);
        FilesystemId fsid;
        if (!fd || !FilesystemIdOfDescriptor(fd.get(), fsid) || fsid != marked.fsid) continue;
        if (fanotify_mark(fanotifyFd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, eventMask_, fd.get(), nullptr) == 0)
            return;
    }
}

FilesystemChanges FilesystemMarks::Update(const std::vector<MountEntry>& mounts, const WatchedPaths& watches,
                                          int64_t now, int64_t forgetAfter) {
    FilesystemChanges changes;
    ReleaseMountDescriptors();
    std::set<dev_t> wanted = WantedDevices(mounts, watches);
    std::set<dev_t> present;
    for (const MountEntry& mount : mounts) present.insert(mount.device);

    for (auto it = filesystems_.begin(); it != filesystems_.end();) {
        MarkedFilesystem& known = *it;
        bool forget = false;
        if (!present.count(known.device)) {
            if (known.mounted) {
                known.mounted = false;
                known.unmountedAt = now;
                for (const MountRoot& root : known.roots) {
                    changes.mountPaths.push_back({root.key, {}, true});
                    changes.changedPoints.push_back(root.at.path);
                }
                known.roots.clear();
            }
            forget = now - known.unmountedAt >= forgetAfter;
        } else if (!wanted.count(known.device)) {
            Unmark(known, mounts);
            forget = true;
        }
        if (forget) {
            changes.forgotten.push_back(known.fsid);
            it = filesystems_.erase(it);
        } else {
            ++it;
        }
    }

    for (dev_t device : wanted) {
        bool known = false;
        for (const MarkedFilesystem& marked : filesystems_)
            known = known || (marked.mounted && marked.device == device);
        if (known) continue;
        for (size_t i = 0; i < mounts.size(); ++i) {
            if (mounts[i].device != device || !Usable(mounts, i)) continue;
            MarkedFilesystem marked;
            if (!TryMark(mounts[i], marked)) continue;
            for (auto it = filesystems_.begin(); it != filesystems_.end(); ++it) {
                if (it->fsid != marked.fsid) continue;
                // A new filesystem that reuses a departed one's fsid, or the
                // same one under another device number: known afresh.
                changes.forgotten.push_back(it->fsid);
                filesystems_.erase(it);
                break;
            }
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
    std::vector<MountRoot> roots;
    for (size_t i = 0; i < mounts.size(); ++i) {
        const MountEntry& mount = mounts[i];
        if (mount.device != marked.device || !Usable(mounts, i)) continue;
        MountRoot root;
        int mountId = 0;
        KivCore::UniqueFd named = OpenMountRoot(mount, O_PATH);
        if (!named || !FileHandleKeyAt(named.get(), "", marked.fsid, root.key, &mountId) || mountId != mount.mountId)
            continue;
        root.at.path = mount.mountPoint;
        root.at.mountId = mount.mountId;
        for (const MountEntry& other : mounts)
            if (other.mountPoint != mount.mountPoint && AtOrBelow(other.mountPoint, mount.mountPoint))
                root.at.covered.push_back(other.mountPoint);
        roots.push_back(root);
    }
    std::set<FileHandleKey> keys;
    for (const MountRoot& root : marked.roots) keys.insert(root.key);
    for (const MountRoot& root : roots) keys.insert(root.key);
    for (const FileHandleKey& key : keys) {
        std::vector<DirectoryMap::MountPath> before = PathsOfKey(marked.roots, key), after = PathsOfKey(roots, key);
        if (SameMountPaths(before, after)) continue;
        changes.mountPaths.push_back({key, after, false});
        bool gained = false;
        for (const DirectoryMap::MountPath& path : after) {
            bool old = false;
            for (const DirectoryMap::MountPath& was : before) old = old || was.path == path.path;
            gained = gained || !old;
            if (!old) changes.changedPoints.push_back(path.path);
        }
        for (const DirectoryMap::MountPath& was : before) {
            bool kept = false;
            for (const DirectoryMap::MountPath& path : after) kept = kept || was.path == path.path;
            if (!kept) changes.changedPoints.push_back(was.path);
        }
        if (gained) changes.shown.push_back(key);
    }
    marked.roots = roots;
}

const MarkedFilesystem* FilesystemMarks::Find(const FilesystemId& fsid) const {
    for (const MarkedFilesystem& marked : filesystems_)
        if (marked.fsid == fsid) return &marked;
    return nullptr;
}

std::vector<FileHandleKey> FilesystemMarks::RootKeys() const {
    std::vector<FileHandleKey> keys;
    for (const MarkedFilesystem& marked : filesystems_)
        for (const MountRoot& root : marked.roots) keys.push_back(root.key);
    return keys;
}

bool FilesystemMarks::MountDescriptor(const FilesystemId& fsid, size_t index, int& fd, std::string& mountPath) {
    const MarkedFilesystem* marked = Find(fsid);
    if (!marked || index >= marked->roots.size()) return false;
    mountPath = marked->roots[index].at.path;
    auto open = openMounts_.find({fsid, index});
    if (open != openMounts_.end()) {
        fd = open->second.get();
        return true;
    }
    // open_by_handle_at refuses O_PATH descriptors as its mount argument.
    MountEntry mount;
    mount.mountId = marked->roots[index].at.mountId;
    mount.mountPoint = mountPath;
    KivCore::UniqueFd opened = OpenMountRoot(mount, O_RDONLY | O_NONBLOCK);
    FilesystemId found;
    if (opened && (!FilesystemIdOfDescriptor(opened.get(), found) || found != fsid)) opened.reset();
    fd = opened.get();
    // A failure is remembered too, so that one pass does not retry it per event.
    openMounts_[{fsid, index}] = std::move(opened);
    return true;
}

void FilesystemMarks::ReleaseMountDescriptors() {
    openMounts_.clear();
}

}  // namespace KivFileEvent

namespace KivFileEvent {

WatchOutcome FilesystemMarks::Hearing(const std::vector<MountEntry>& mounts, const std::string& path) const {
    WatchOutcome outcome;
    int showing = MountShowing(mounts, path);
    if (showing < 0) return outcome;  // no table to judge by: nothing is known to be wrong
    const MountEntry& mount = mounts[static_cast<size_t>(showing)];
    if (Marks(mount.device)) return outcome;
    outcome.taken = false;
    outcome.filesystemType = mount.filesystemType;
    std::string where = "the " + mount.filesystemType + " filesystem mounted at " + mount.mountPoint;
    std::pair<int, dev_t> id{mount.mountId, mount.device};
    if (ShowsKernelState(mount.filesystemType)) {
        outcome.reason = where + " shows the kernel's own state, which changes without any file event";
    } else if (mount.filesystemType == "autofs") {
        outcome.reason = where + " is an automount point, which only mounts what it stands for when opened";
    } else if (mount.filesystemType.compare(0, 4, "fuse") == 0) {
        outcome.reason = where + " takes no fanotify filesystem mark: " + std::strerror(ENODEV);
    } else if (refused_.count(id)) {
        outcome.reason = where + " takes no fanotify mark: " + std::strerror(refused_.at(id));
    } else if (failed_.count(id)) {
        outcome.reason = where + " cannot be opened: " + std::strerror(failed_.at(id));
    } else {
        outcome.reason = where + " cannot be marked";
    }
    return outcome;
}

}  // namespace KivFileEvent
