#include "FilesystemMarks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "MountRootOpen.h"
#include "UniqueFd.h"

namespace KivFileEvent {

namespace {

// Compares the prefix only, so "fuseblk" and types of the form "fuse.name" count as well.
bool IsFuse(const std::string& type) {
    return type.compare(0, 4, "fuse") == 0;
}

// Opening an automount point mounts it. A FUSE mount is opened only for a
// watch whose own directory lies on it, never because it is mounted below
// one: a daemon that hangs would hang the grabber.
bool Usable(const std::vector<MountEntry>& mounts, size_t index, bool ownDirectory) {
    const std::string& type = mounts[index].filesystemType;
    if (type == "autofs" || ShowsKernelState(type) || (IsFuse(type) && !ownDirectory)) return false;
    // A mount hidden under a later mount on the same point cannot be reached by its path.
    for (size_t later = index + 1; later < mounts.size(); ++later)
        if (mounts[later].mountPoint == mounts[index].mountPoint) return false;
    return true;
}

// `path` is `prefix` or lies below it.
bool AtOrBelow(const std::string& path, const std::string& prefix) {
    // The root needs its own case because its prefix already ends in the slash that the general
    // test looks for after the prefix. That test keeps "/data2" from counting as below "/data":
    // the character after the prefix is '2'.
    if (prefix == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Trees also pull in the mounts below them, flat watches only the mount that shows their
// directory. The set keeps a mount needed by several watches from being listed twice.
std::set<size_t> WantedMounts(const std::vector<MountEntry>& mounts, const WatchedPaths& watches) {
    std::set<size_t> wanted;
    for (const auto& tree : watches.Trees()) AddMountsNeeded(mounts, tree.first, true, wanted);
    for (const auto& flat : watches.Flats()) AddMountsNeeded(mounts, flat.first, false, wanted);
    return wanted;
}

// The comparison depends on order, so the same paths in another order count as a change.
bool SameMountPaths(const std::vector<DirectoryMap::MountPath>& a, const std::vector<DirectoryMap::MountPath>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].covered != b[i].covered || a[i].mountId != b[i].mountId) return false;
    return true;
}

// One root can be mounted at several places, as with bind mounts, so a key may yield more than one
// path.
std::vector<DirectoryMap::MountPath> PathsOfKey(const std::vector<MountRoot>& roots, const FileHandleKey& key) {
    std::vector<DirectoryMap::MountPath> paths;
    for (const MountRoot& root : roots)
        if (root.key == key) paths.push_back(root.at);
    return paths;
}

// The fsid of a mount's root, which OpenMountRoot has checked to be that mount's.
bool MountFilesystemId(const MountEntry& mount, FilesystemId& fsid) {
    KivCore::UniqueFd root = OpenMountRoot(mount, O_PATH);
    return root && FilesystemIdOfMount(mount, root.get(), fsid);
}

// Whether open_by_handle_at opens what name_to_handle_at names (overlayfs
// without nfs_export, for one, hands out handles it cannot open).
bool Decodable(int rootFd, const FilesystemId& fsid) {
    // Tries the round trip on the root itself: name it, then open it by that name. rootFd must be
    // a real read-only descriptor, since it also serves as the mount argument of the open.
    FileHandleKey key;
    if (!FileHandleKeyAt(rootFd, "", fsid, key, nullptr)) return false;
    KivCore::UniqueFd opened(OpenFileHandleKey(rootFd, key, O_PATH | O_DIRECTORY));
    return opened.valid();
}

}  // namespace

// An unset variable and an unknown value both mean Automatic; the comparison is exact, including
// case.
MarkPolicy MarkPolicyFromEnvironment() {
    const char* asked = std::getenv("KIVFILEEVENT_MARKS");
    if (asked == nullptr) return MarkPolicy::Automatic;
    if (std::strcmp(asked, "filesystem") == 0) return MarkPolicy::Filesystem;
    if (std::strcmp(asked, "directories") == 0) return MarkPolicy::Directories;
    return MarkPolicy::Automatic;
}

bool ShowsKernelState(const std::string& type) {
    // The kernel makes up what these hold as they are read; some even take a
    // mark, which then never hears a thing.
    static const char* const kTypes[] = {"proc",    "sysfs",       "debugfs",   "tracefs",  "securityfs", "cgroup",
                                         "cgroup2", "devpts",      "pstore",    "efivarfs", "bpf",        "configfs",
                                         "fusectl", "binfmt_misc", "selinuxfs", "mqueue",   "nsfs",       "rpc_pipefs"};
    for (const char* known : kTypes)
        if (type == known) return true;
    return false;
}

bool FilesystemIdOfMount(const MountEntry& mount, int rootFd, FilesystemId& fsid) {
    // A FUSE mount skips fstatfs, which its daemon would have to answer, and goes straight to the
    // made-up id. Other filesystems get there only when they report an fsid of zero.
    if (!IsFuse(mount.filesystemType)) {
        if (!FilesystemIdOfDescriptor(rootFd, fsid)) return false;
        if (fsid != FilesystemId()) return true;
    }
    // Marked as made up by its top bit, which the kernel's own fsids of
    // such filesystems (0) never have.
    uint64_t made = (uint64_t{1} << 63) | static_cast<uint64_t>(mount.device);
    fsid = FilesystemId(std::string_view(reinterpret_cast<const char*>(&made), kFilesystemIdBytes));
    return true;
}

// The mount showing `path` counts as the watch's own and may be FUSE; mounts below it may not.
// With mounts at "/", "/data" and "/data/usb", a recursive watch on "/data/" without its slash
// needs the last two, a flat one just "/data". Indices are added to `needed`, which is not cleared
// first.
void AddMountsNeeded(const std::vector<MountEntry>& mounts, const std::string& path, bool recursive,
                     std::set<size_t>& needed) {
    int showing = MountShowing(mounts, path);
    if (showing >= 0 && Usable(mounts, static_cast<size_t>(showing), true)) needed.insert(static_cast<size_t>(showing));
    if (!recursive) return;
    for (size_t i = 0; i < mounts.size(); ++i)
        if (mounts[i].mountPoint != path && AtOrBelow(mounts[i].mountPoint, path) && Usable(mounts, i, false))
            needed.insert(i);
}

// Several mounts of one device collapse into a single entry here.
void AddDevicesNeeded(const std::vector<MountEntry>& mounts, const std::string& path, bool recursive,
                      std::set<dev_t>& devices) {
    std::set<size_t> needed;
    AddMountsNeeded(mounts, path, recursive, needed);
    for (size_t index : needed) devices.insert(mounts[index].device);
}

int MountShowing(const std::vector<MountEntry>& mounts, const std::string& path) {
    int best = -1;
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (!AtOrBelow(path, mounts[i].mountPoint)) continue;
        // The longest mount point wins. For "/data/a" with mounts at "/" and "/data" that is
        // "/data". The >= lets the later of two equal mount points win, which is the one lying on
        // top. The result stays -1 when no mount contains the path.
        if (best < 0 || mounts[i].mountPoint.size() >= mounts[static_cast<size_t>(best)].mountPoint.size())
            best = static_cast<int>(i);
    }
    return best;
}

FilesystemMarks::FilesystemMarks(int epollFd, unsigned initFlags, uint64_t eventMask, MarkPolicy policy,
                                 bool mayMarkFilesystems)
    : epollFd_(epollFd),
      initFlags_(initFlags),
      eventMask_(eventMask),
      policy_(mayMarkFilesystems ? policy : MarkPolicy::Directories),
      mayMarkFilesystems_(mayMarkFilesystems) {}

FilesystemMarks::~FilesystemMarks() {
    ReleaseMountDescriptors();
}

// Entries kept for a while after an unmount do not count, since their device number may by then
// belong to something else.
bool FilesystemMarks::Marks(dev_t device) const {
    for (const MarkedFilesystem& marked : filesystems_)
        if (marked.mounted && marked.device == device) return true;
    return false;
}

// The result points into filesystems_ and must not be held across an Update, which adds and erases
// entries.
MarkedFilesystem* FilesystemMarks::Covering(const MountEntry& mount, const FilesystemId& fsid) {
    // A filesystem mark on btrfs hears every subvolume, each of which has an fsid of its own.
    for (MarkedFilesystem& marked : filesystems_)
        if (marked.mounted && marked.device == mount.device && (marked.whole || marked.fsid == fsid)) return &marked;
    return nullptr;
}

// The group is created on first use and kept only if epoll has accepted it too. Otherwise it
// closes on return and the next call tries again. Callers take a negative result as failure.
int FilesystemMarks::SharedGroup() {
    if (shared_) return shared_.get();
    KivCore::UniqueFd group(fanotify_init(initFlags_, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = group.get();
    if (group && epoll_ctl(epollFd_, EPOLL_CTL_ADD, group.get(), &event) == 0) shared_ = std::move(group);
    return shared_.get();
}

bool FilesystemMarks::TryMark(const MountEntry& mount, const FilesystemId& fsid, MarkedFilesystem& marked) {
    std::pair<int, dev_t> id{mount.mountId, mount.device};
    if (refused_.count(id)) return false;
    // A plain read-only open: fanotify_mark does not accept O_PATH descriptors.
    KivCore::UniqueFd fd = OpenMountRoot(mount, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        failed_[id] = errno;
        return false;
    }
    marked = MarkedFilesystem();
    marked.fsid = fsid;
    marked.device = mount.device;
    marked.type = mount.filesystemType;
    // A FUSE handle is the daemon's node number: opening one of a directory
    // being removed has the kernel ask the daemon for its "..", which libfuse 2
    // (bindfs) answers by crashing, and the mount is gone for everyone. Its
    // directories are reached by path instead.
    marked.decodable = !IsFuse(marked.type);
    // Without the right to one, no filesystem mark is there to fall back on.
    marked.wholeRefused = !mayMarkFilesystems_;
    if (policy_ != MarkPolicy::Directories) {
        int shared = SharedGroup();
        if (shared < 0) {
            failed_[id] = errno;
            return false;
        }
        if (fanotify_mark(shared, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, eventMask_, fd.get(), nullptr) == 0) {
            marked.whole = true;
            failed_.erase(id);
            return true;
        }
        if (policy_ == MarkPolicy::Filesystem) {
            refused_[id] = errno;
            return false;
        }
        marked.wholeRefused = true;
    }
    KivCore::UniqueFd group(fanotify_init(initFlags_, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group) {
        failed_[id] = errno;
        return false;
    }
    // Its root's own mark shows that the kernel takes marks on its directories.
    if (fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, eventMask_ | FAN_EVENT_ON_CHILD, fd.get(),
                      nullptr) != 0) {
        refused_[id] = errno;
        return false;
    }
    marked.directoryMarks = 1;
    marked.decodable = marked.decodable && Decodable(fd.get(), fsid);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = group.get();
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, group.get(), &event) != 0) {
        failed_[id] = errno;
        return false;
    }
    marked.group = std::move(group);
    failed_.erase(id);
    return true;
}

// False for an unknown fsid as well as for one marked whole: in neither case are there directories
// to mark one by one.
bool FilesystemMarks::HearsByDirectory(const FilesystemId& fsid) const {
    const MarkedFilesystem* marked = Find(fsid);
    return marked != nullptr && !marked->whole;
}

int FilesystemMarks::MarkDirectory(const FilesystemId& fsid, int directoryFd) {
    MarkedFilesystem* marked = nullptr;
    for (MarkedFilesystem& each : filesystems_)
        if (each.fsid == fsid) marked = &each;
    if (marked == nullptr || marked->whole) return 0;
    if (fanotify_mark(marked->group.get(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, eventMask_ | FAN_EVENT_ON_CHILD,
                      directoryFd, nullptr) == 0) {
        ++marked->directoryMarks;
        return 0;
    }
    int refused = errno;
    if (refused == EXDEV) return MarkInner(*marked, directoryFd);
    // The kernel's limit of marks (max_user_marks) is reached: a filesystem
    // mark hears this directory and every other.
    if (refused == ENOSPC && !marked->wholeRefused && TakeWholeMark(*marked, directoryFd)) return 0;
    return refused;
}

size_t FilesystemMarks::DirectoryMarks() const {
    size_t marks = 0;
    for (const MarkedFilesystem& marked : filesystems_) marks += marked.directoryMarks;
    return marks;
}

int FilesystemMarks::NewGroup() {
    KivCore::UniqueFd group(fanotify_init(initFlags_, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = group.get();
    if (!group || epoll_ctl(epollFd_, EPOLL_CTL_ADD, group.get(), &event) != 0) return -1;
    return group.release();
}

int FilesystemMarks::MarkInner(MarkedFilesystem& marked, int directoryFd) {
    FilesystemId own;
    if (!FilesystemIdOfDescriptor(directoryFd, own)) return errno;
    if (own == marked.fsid) return EXDEV;
    int group = -1;
    for (const auto& inner : marked.innerGroups)
        if (inner.first == own) group = inner.second.get();
    if (group < 0) {
        group = NewGroup();
        if (group < 0) return errno;
        marked.innerGroups.emplace_back(own, KivCore::UniqueFd(group));
    }
    if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_ONLYDIR, eventMask_ | FAN_EVENT_ON_CHILD, directoryFd,
                      nullptr) != 0)
        return errno;
    ++marked.directoryMarks;
    return 0;
}

bool FilesystemMarks::TakeWholeMark(MarkedFilesystem& marked, int fd) {
    // A btrfs filesystem takes its mark only through a directory of the
    // subvolume whose fsid it reports, which its mount root is.
    int rootFd = -1;
    std::string ignored;
    // MountDescriptor may succeed and still hand out an invalid descriptor for a mount it could
    // not open, so both results are checked. The directory that was to be marked is the fallback.
    if (!MountDescriptor(marked.fsid, 0, rootFd, ignored) || rootFd < 0) rootFd = fd;
    if (fanotify_mark(marked.group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, eventMask_, rootFd, nullptr) != 0) {
        // Keeps each further directory that hits the limit from repeating the attempt.
        marked.wholeRefused = true;
        return false;
    }
    // The same group hears on through the new mark, so nothing is lost or
    // heard twice; the directory marks only cost memory now.
    fanotify_mark(marked.group.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    // A flush without a mount or filesystem flag removes only the directory marks, so the new
    // filesystem mark survives it. The entry keeps its own group even though it is now whole.
    marked.whole = true;
    marked.directoryMarks = 0;
    return true;
}

FilesystemChanges FilesystemMarks::Update(const std::vector<MountEntry>& mounts, const WatchedPaths& watches,
                                          int64_t now, int64_t forgetAfter) {
    FilesystemChanges changes;
    ReleaseMountDescriptors();
    std::vector<std::pair<size_t, FilesystemId>> wanted;
    // A wanted mount whose root cannot be looked at now may have left since
    // the table was read: what is marked on its device is kept, and its
    // roots, which cannot be found either, count as changed.
    std::set<dev_t> unsure;
    for (size_t index : WantedMounts(mounts, watches)) {
        FilesystemId fsid;
        if (MountFilesystemId(mounts[index], fsid)) {
            wanted.push_back({index, fsid});
        } else {
            failed_[{mounts[index].mountId, mounts[index].device}] = errno;
            unsure.insert(mounts[index].device);
        }
    }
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
        } else {
            bool needed = false;
            for (const auto& each : wanted)
                needed =
                    needed || (mounts[each.first].device == known.device && (known.whole || each.second == known.fsid));
            forget = !needed && !unsure.count(known.device);
            if (forget) {
                Unmark(known, mounts);
                // Still mounted, but no longer where a watch needs it (moved
                // away, say): what its mount points show changed.
                for (const MountRoot& root : known.roots) changes.changedPoints.push_back(root.at.path);
            }
        }
        if (forget) {
            changes.forgotten.push_back(known.fsid);
            it = filesystems_.erase(it);
        } else {
            ++it;
        }
    }

    for (const auto& each : wanted) {
        const MountEntry& mount = mounts[each.first];
        if (Covering(mount, each.second)) continue;
        MarkedFilesystem marked;
        if (!TryMark(mount, each.second, marked)) continue;
        for (auto it = filesystems_.begin(); it != filesystems_.end(); ++it) {
            if (it->fsid != marked.fsid) continue;
            // A new filesystem that reuses a departed one's fsid, or the
            // same one under another device number: known afresh.
            changes.forgotten.push_back(it->fsid);
            filesystems_.erase(it);
            break;
        }
        filesystems_.push_back(std::move(marked));
    }

    for (MarkedFilesystem& marked : filesystems_)
        if (marked.mounted) UpdateRoots(marked, mounts, changes);
    return changes;
}

// Rebuilds the list of places where this filesystem's roots are mounted and reports the
// differences from the previous list. Mounts that cannot be opened or identified are left out, so
// they look the same as unmounted ones.
void FilesystemMarks::UpdateRoots(MarkedFilesystem& marked, const std::vector<MountEntry>& mounts,
                                  FilesystemChanges& changes) {
    std::vector<MountRoot> roots;
    for (size_t i = 0; i < mounts.size(); ++i) {
        const MountEntry& mount = mounts[i];
        if (mount.device != marked.device || !Usable(mounts, i, true)) continue;
        MountRoot root;
        int mountId = 0;
        FilesystemId fsid;
        KivCore::UniqueFd named = OpenMountRoot(mount, O_PATH);
        // A mount of another subvolume is skipped unless the mark covers the whole filesystem. The
        // key is then made with the entry's fsid, not the mount's own, so all roots of one entry
        // share it. Comparing the mount ids confirms that the handle was taken on the mount listed
        // in the table.
        if (!named || !FilesystemIdOfMount(mount, named.get(), fsid) || (!marked.whole && fsid != marked.fsid) ||
            !FileHandleKeyAt(named.get(), "", marked.fsid, root.key, &mountId) || mountId != mount.mountId)
            continue;
        root.at.path = mount.mountPoint;
        root.at.mountId = mount.mountId;
        // Collects mount points at any depth below this one: for "/" with mounts at "/home" and
        // "/home/a/disk", both are listed.
        for (const MountEntry& other : mounts)
            if (other.mountPoint != mount.mountPoint && AtOrBelow(other.mountPoint, mount.mountPoint))
                root.at.covered.push_back(other.mountPoint);
        roots.push_back(root);
    }
    // Taking the keys of both lists lets a root that has vanished come up too, with an empty
    // `after`.
    std::set<FileHandleKey> keys;
    for (const MountRoot& root : marked.roots) keys.insert(root.key);
    for (const MountRoot& root : roots) keys.insert(root.key);
    for (const FileHandleKey& key : keys) {
        std::vector<DirectoryMap::MountPath> before = PathsOfKey(marked.roots, key), after = PathsOfKey(roots, key);
        if (SameMountPaths(before, after)) continue;
        changes.mountPaths.push_back({key, after, false});
        // If a root was at "/a" and is now at "/a" and "/b", then "/b" is a changed point and the
        // key is reported as shown. If it is left with no path, "/a" is a changed point and
        // nothing is shown. A difference only in the covered paths or the mount id reaches
        // mountPaths alone.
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
    // Replaced only now, because the comparison above needs the old list.
    marked.roots = roots;
}

std::vector<std::pair<int, const MarkedFilesystem*>> FilesystemMarks::Groups() const {
    std::vector<std::pair<int, const MarkedFilesystem*>> groups;
    if (shared_) groups.push_back({shared_.get(), nullptr});
    for (const MarkedFilesystem& marked : filesystems_) {
        if (marked.group) groups.push_back({marked.group.get(), &marked});
        for (const auto& inner : marked.innerGroups) groups.push_back({inner.second.get(), &marked});
    }
    return groups;
}

// Also finds entries that are unmounted but not yet forgotten.
const MarkedFilesystem* FilesystemMarks::Find(const FilesystemId& fsid) const {
    for (const MarkedFilesystem& marked : filesystems_)
        if (marked.fsid == fsid) return &marked;
    return nullptr;
}

// A root mounted at several places appears once for each of them.
std::vector<FileHandleKey> FilesystemMarks::RootKeys() const {
    std::vector<FileHandleKey> keys;
    for (const MarkedFilesystem& marked : filesystems_)
        for (const MountRoot& root : marked.roots) keys.push_back(root.key);
    return keys;
}

// `index` counts the places where the filesystem is mounted, so a caller can step through them
// until the result is false. True does not promise a usable descriptor: `fd` is invalid when the
// mount could not be opened. The descriptor belongs to openMounts_ and must not be closed by the
// caller; it lasts until ReleaseMountDescriptors.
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
    // The mount id, checked on the way, tells that it is still that mount.
    MountEntry mount;
    mount.mountId = marked->roots[index].at.mountId;
    mount.mountPoint = mountPath;
    KivCore::UniqueFd opened = OpenMountRoot(mount, O_RDONLY | O_NONBLOCK);
    // Read before the move below empties `opened`.
    fd = opened.get();
    // A failure is remembered too, so that one pass does not retry it per event.
    openMounts_[{fsid, index}] = std::move(opened);
    return true;
}

void FilesystemMarks::Unmark(const MarkedFilesystem& marked, const std::vector<MountEntry>& mounts) {
    // Its own group takes its marks along when it closes.
    if (!marked.whole || marked.group) return;
    // Any mount of the device can serve to remove the mark from the shared group, so the loop ends
    // at the first that works.
    for (const MountEntry& mount : mounts) {
        if (mount.device != marked.device) continue;
        KivCore::UniqueFd fd = OpenMountRoot(mount, O_RDONLY | O_NONBLOCK);
        if (fd &&
            fanotify_mark(shared_.get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, eventMask_, fd.get(), nullptr) == 0)
            return;
    }
}

// An open descriptor on a mount keeps it busy and would stand in the way of an ordinary unmount,
// so the cache should not be held longer than a pass needs it.
void FilesystemMarks::ReleaseMountDescriptors() {
    openMounts_.clear();
}

// Judges by the mount that shows `path`. Returning the outcome untouched means nothing is known to
// be wrong; a reason is filled in only when no marked filesystem answers for that mount.
WatchOutcome FilesystemMarks::Hearing(const std::vector<MountEntry>& mounts, const std::string& path) const {
    WatchOutcome outcome;
    int showing = MountShowing(mounts, path);
    if (showing < 0) return outcome;  // no table to judge by: nothing is known to be wrong
    const MountEntry& mount = mounts[static_cast<size_t>(showing)];
    bool wholeOrOnly = false, any = false;
    for (const MarkedFilesystem& marked : filesystems_) {
        if (!marked.mounted || marked.device != mount.device) continue;
        any = true;
        wholeOrOnly = wholeOrOnly || marked.whole;
    }
    if (any) {
        // The fsid is read only when every entry on this device is marked by directory, because
        // that opens the mount. If it cannot be read, the path gets the benefit of the doubt.
        FilesystemId fsid;
        // Only several subvolumes of one btrfs filesystem need the fsid to tell them apart.
        if (wholeOrOnly || !MountFilesystemId(mount, fsid)) return outcome;
        for (const MarkedFilesystem& marked : filesystems_)
            if (marked.mounted && marked.device == mount.device && marked.fsid == fsid) return outcome;
    }
    outcome.taken = false;
    outcome.filesystemType = mount.filesystemType;
    std::string where = "the " + mount.filesystemType + " filesystem mounted at " + mount.mountPoint;
    // The same pair under which TryMark and Update record their failures. A refusal is looked up
    // before a failure, since it is the lasting one.
    std::pair<int, dev_t> id{mount.mountId, mount.device};
    if (ShowsKernelState(mount.filesystemType)) {
        outcome.reason = where + " shows the kernel's own state, which changes without any file event";
    } else if (mount.filesystemType == "autofs") {
        outcome.reason = where + " is an automount point, which only mounts what it stands for when opened";
    } else if (refused_.count(id)) {
        outcome.reason = where + " takes no fanotify mark: " + std::strerror(refused_.at(id));
    } else if (failed_.count(id)) {
        outcome.reason = where + " cannot be opened: " + std::strerror(failed_.at(id));
    } else {
        // Reached when no cause was recorded, for instance because no Update has tried this mount
        // yet.
        outcome.reason = where + " cannot be marked";
    }
    return outcome;
}

}  // namespace KivFileEvent
