#include "TreeScan.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "PathWalk.h"

namespace KivFileEvent {

bool ReadEntryState(SnapshotTree& tree, int directoryFd, const char* name, EntryState& state) {
    // The birth time tells a renamed inode from a new file that got the
    // number of a deleted one, as filesystems soon hand numbers out again.
    struct statx status;
    if (statx(directoryFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return false;
    state.inode = status.stx_ino;
    state.size = static_cast<int64_t>(status.stx_size);
    state.mtime = static_cast<int64_t>(status.stx_mtime.tv_sec) * 1000000000 + status.stx_mtime.tv_nsec;
    state.birth = (status.stx_mask & STATX_BTIME) != 0
                      ? static_cast<int64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec
                      : 0;
    state.device = tree.DeviceOrdinal(makedev(status.stx_dev_major, status.stx_dev_minor));
    state.directory = S_ISDIR(status.stx_mode);
    return true;
}

TreeScan::TreeScan(SnapshotTree& tree, uint32_t entry, const std::string& path, bool recursive)
    : tree_(tree), recursive_(recursive), replaceExisting_(tree.FirstChild(entry) != SnapshotTree::kNone) {
    pending_.push_back(Pending{entry, path, nullptr, std::string()});
}

bool TreeScan::Step(size_t budget) {
    size_t done = 0;
    while (!pending_.empty() && done < budget) {
        Pending next = std::move(pending_.back());
        pending_.pop_back();
        done += ScanDirectory(next);
    }
    return !pending_.empty();
}

size_t TreeScan::ScanDirectory(const Pending& directory) {
    // The watched root is canonical, so a link anywhere on its way is a
    // change that leads out of the tree, as one below it would.
    int fd = directory.parent ? openat(directory.parent->get(), directory.name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : OpenDirectoryNoFollow(directory.path);
    if (fd < 0) {
        ScanTrouble trouble;
        trouble.path = directory.path.empty() ? "/" : directory.path;
        trouble.error = errno;
        trouble.vanished = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
        troubles_.push_back(trouble);
        if (trouble.vanished && directory.entry != tree_.Root()) {
            tree_.Remove(directory.entry);
        } else {
            tree_.SetFlag(directory.entry, SnapshotTree::kUnreadable);
            unreadable_.push_back(directory.entry);
        }
        return 1;
    }
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return 1;
    }
    // Kept for the subdirectories found here, while any of them waits.
    std::shared_ptr<KivCore::UniqueFd> self;
    size_t seen = 0;
    int statTrouble = 0;
    EntryState state;
    int listError = 0;
    for (;;) {
        // readdir keeps errno at the end of the listing and sets it only on failure.
        errno = 0;
        dirent* item = readdir(listing);
        if (item == nullptr) {
            listError = errno;
            break;
        }
        const char* name = item->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        const bool hidden = name[0] == '.';
        // A hidden name matters only as a directory to go through.
        if (hidden && (!recursive_ || (item->d_type != DT_DIR && item->d_type != DT_UNKNOWN))) continue;
        if (!ReadEntryState(tree_, fd, name, state)) {
            // Gone since the listing: its removal is for the events to tell.
            if (errno != ENOENT) statTrouble = errno;
            continue;
        }
        const bool isDirectory = state.directory;
        if (hidden && !isDirectory) continue;
        const size_t length = strlen(name);
        uint32_t child = replaceExisting_ ? tree_.Add(directory.entry, name, length, state)
                                          : tree_.AddNew(directory.entry, name, length, state);
        ++seen;
        if (isDirectory && recursive_) {
            if (!self) self = std::make_shared<KivCore::UniqueFd>(fcntl(fd, F_DUPFD_CLOEXEC, 0));
            // Out of descriptors, the child's path is walked instead.
            pending_.push_back(Pending{child, directory.path + "/" + name, self->valid() ? self : nullptr, name});
        }
    }
    if (listError != 0 || statTrouble != 0) {
        ScanTrouble trouble;
        trouble.path = directory.path.empty() ? "/" : directory.path;
        trouble.error = listError != 0 ? listError : statTrouble;
        troubles_.push_back(trouble);
    }
    closedir(listing);
    entries_ += seen;
    return seen + 1;
}

}  // namespace KivFileEvent
