#include "DiskTrees.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "UniqueFd.h"

namespace KivFileEvent {

namespace {

// The directory at the path the map gives it, below the mount of that path,
// if it still is the same directory there. Else errno tells why: EACCES for
// one this user may not read, ESTALE for another directory at that path.
KivCore::UniqueFd OpenDirectoryByPath(FilesystemMarks& filesystems, DirectoryMap& directories,
                                      const FileHandleKey& directory, int flags, int* mountId) {
    FilesystemId fsid = FilesystemIdOfKey(directory);
    const MarkedFilesystem* marked = filesystems.Find(fsid);
    std::vector<DirectoryMap::BuiltPath> paths;
    Relevance ignored;
    if (!marked || directories.PathsOf(directory, paths, ignored) != DirectoryMap::Placed::Paths) {
        errno = ENOENT;
        return {};
    }
    int error = ENOENT;
    for (const DirectoryMap::BuiltPath& built : paths) {
        int mountFd = -1;
        std::string mountPath;
        for (size_t index = 0; filesystems.MountDescriptor(fsid, index, mountFd, mountPath); ++index) {
            if (mountFd < 0 || marked->roots[index].at.mountId != built.mountId) continue;
            if (built.path.compare(0, mountPath.size(), mountPath) != 0) continue;
            std::string below = built.path.substr(mountPath.size());
            while (!below.empty() && below[0] == '/') below.erase(0, 1);
            open_how how{};
            how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
            KivCore::UniqueFd fd(
                static_cast<int>(syscall(SYS_openat2, mountFd, below.empty() ? "." : below.c_str(), &how, sizeof how)));
            if (!fd) {
                error = errno;
                continue;
            }
            FileHandleKey own;
            int foundMount = 0;
            if (FileHandleKeyAt(fd.get(), "", fsid, own, &foundMount) && own == directory) {
                if (mountId) *mountId = foundMount;
                return fd;
            }
            error = ESTALE;
        }
    }
    errno = error;
    return {};
}

// The directory as it is now, wherever it has moved. Invalid when it cannot
// be opened; `gone` then tells whether that is because it no longer exists.
KivCore::UniqueFd OpenDirectoryNow(FilesystemMarks& filesystems, DirectoryMap& directories,
                                   const FileHandleKey& directory, int flags, bool& gone, int* mountId = nullptr) {
    gone = false;
    int mountFd = -1;
    std::string mountPath;
    FilesystemId fsid = FilesystemIdOfKey(directory);
    const MarkedFilesystem* marked = filesystems.Find(fsid);
    if (marked && !marked->decodable) return OpenDirectoryByPath(filesystems, directories, directory, flags, mountId);
    for (size_t index = 0; filesystems.MountDescriptor(fsid, index, mountFd, mountPath); ++index) {
        if (mountFd < 0) continue;
        int fd = OpenFileHandleKey(mountFd, directory, flags | O_DIRECTORY);
        if (fd >= 0) {
            FileHandleKey own;
            if (mountId && !FileHandleKeyAt(fd, "", fsid, own, mountId)) *mountId = -1;
            return KivCore::UniqueFd(fd);
        }
        if (errno == ESTALE) {
            gone = true;
            break;
        }
    }
    return KivCore::UniqueFd();
}

// As OpenDirectoryNow, for a question that must be answered now: under
// memory pressure open_by_handle_at fails now and then with ENOMEM, which a
// second try gets past.
KivCore::UniqueFd OpenDirectoryAgain(FilesystemMarks& filesystems, DirectoryMap& directories,
                                     const FileHandleKey& directory, bool& gone) {
    KivCore::UniqueFd fd;
    for (int attempt = 0; attempt < 3 && !fd && !gone; ++attempt)
        fd = OpenDirectoryNow(filesystems, directories, directory, O_PATH, gone);
    return fd;
}

}  // namespace

void DiskTrees::Walk(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches) {
    WalkTree(top, directories, watches, nullptr, nullptr);
}

bool DiskTrees::WalkAndList(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches,
                            const FoundEntries& found, std::vector<FileHandleKey>& leftToRename) {
    return WalkTree(top, directories, watches, &found, &leftToRename);
}

bool DiskTrees::WalkTree(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches,
                         const FoundEntries* found, std::vector<FileHandleKey>* leftToRename) {
    WalkFront front;
    front.pending.push_back({top, false});
    return WalkSlice(front, directories, watches, found, leftToRename, SIZE_MAX);
}

void DiskTrees::WalkOn(WalkFront& front, DirectoryMap& directories, const WatchedPaths& watches, size_t budget) {
    WalkSlice(front, directories, watches, nullptr, nullptr, budget);
}

bool DiskTrees::WalkSlice(WalkFront& front, DirectoryMap& directories, const WatchedPaths& watches,
                          const FoundEntries* found, std::vector<FileHandleKey>* leftToRename, size_t budget) {
    bool whole = true;
    // Below a directory in a recursive watch's tree every directory counts,
    // and no path needs to be built to know it; above one, only the names
    // on the way to a watch do, and those are looked up, not listed.
    std::vector<WalkFront::Directory>& pending = front.pending;
    FilesystemId fsid;
    std::vector<DirectoryMap::BuiltPath> paths;
    std::vector<std::string> names;
    std::vector<FoundEntry> entries;
    auto learn = [&](int dirFd, const FileHandleKey& parent, int walkMount, const char* name, bool inTree) {
        FileHandleKey child;
        int childMount = 0;
        // Moved on or removed since it was listed: what it held is not known.
        if (!FileHandleKeyAt(dirFd, name, fsid, child, &childMount)) {
            whole = false;
            return false;
        }
        // A directory with another mount on it shows that mount's root here.
        if (childMount != walkMount) return false;
        if (found) {
            // Moved in from elsewhere in the watched trees after the tree
            // arrived: the reader has it there, and its own rename tells.
            if (directories.ElsewhereInWatch(child, parent, name)) {
                if (leftToRename) leftToRename->push_back(std::move(child));
                return true;
            }
            // What is told is where the directory is now.
            directories.Place(child, parent, name);
            entries.push_back({name, true, child});
        } else {
            directories.LearnWalked(child, parent, name);
        }
        pending.push_back({std::move(child), inTree});
        return true;
    };
    for (size_t listed = 0; listed < budget && !pending.empty();) {
        WalkFront::Directory at = std::move(pending.back());
        pending.pop_back();
        if (front.once && !directories.FirstListing(at.key)) continue;
        fsid = FilesystemIdOfKey(at.key);
        bool inTree = at.inTree;
        names.clear();
        entries.clear();
        if (!inTree) {
            Relevance relevance;
            directories.PathsOf(at.key, paths, relevance);
            for (const DirectoryMap::BuiltPath& built : paths) {
                inTree = inTree || watches.InTree(built.path);
                if (const auto* next = watches.NextNames(built.path))
                    for (const auto& name : *next) names.push_back(name.first);
            }
            // A non-recursive watch's own directory leads nowhere, yet a
            // filesystem heard by its directories hears it only once marked.
            if (!inTree && names.empty() && (relevance != Relevance::Inside || !filesystems_.HearsByDirectory(fsid)))
                continue;
        }
        ++listed;
        bool gone = false;
        int walkMount = -1;
        // open_by_handle_at fails now and then with ENOMEM under load, as
        // OpenDirectoryAgain knows; a second try gets past it.
        KivCore::UniqueFd fd;
        for (int attempt = 0; attempt < 3 && !fd && !gone; ++attempt) {
            fd = OpenDirectoryNow(filesystems_, directories, at.key, O_RDONLY, gone, &walkMount);
            if (!fd && errno != ENOMEM) break;
        }
        if (!fd) {
            int error = errno;
            if (error == EACCES || error == EPERM) {
                Unhear(at.key, directories, watches, error);
                continue;
            }
            if (!gone) whole = false;
            if (!gone && filesystems_.HearsByDirectory(fsid)) {
                // Heard only once marked: one that moved (reached by path)
                // or could not be opened now goes unheard, and what it holds
                // unknown, until a walk reaches it again.
                missed_.push_back(at.key);
            }
            continue;
        }
        // Marked before it is listed: what is made in it from now on is heard.
        if (int refused = filesystems_.MarkDirectory(fsid, fd.get())) {
            // Without the right to a filesystem mark, a directory past the
            // limit stays unheard for good; learning the trees again would
            // only meet the limit again.
            if (refused == ENOSPC && !filesystems_.MayMarkFilesystems())
                Unhear(at.key, directories, watches, refused);
            else
                markFailed_ = true;
        }
        if (!inTree) {
            struct stat status;
            for (const std::string& name : names)
                if (fstatat(fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
                    learn(fd.get(), at.key, walkMount, name.c_str(), false);
            if (found && !entries.empty()) (*found)(at.key, entries);
            continue;
        }
        // Listed through a descriptor opened after the mark: btrfs lists only
        // what a directory held when the descriptor was opened, and a name
        // made between that open and the mark would be neither heard nor listed.
        KivCore::UniqueFd listing(openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listing ? fdopendir(listing.get()) : nullptr;
        if (!dir) {
            whole = false;
            continue;
        }
        listing.release();  // the stream owns it now
        while (dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            bool directory = entry->d_type == DT_DIR;
            struct stat status;
            if (entry->d_type == DT_UNKNOWN)
                directory = fstatat(dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
            if (directory && learn(dirfd(dir), at.key, walkMount, name, true)) continue;
            // A file, or a mount point, which is told as what it is and not gone into.
            if (found) entries.push_back({name, directory, FileHandleKey()});
        }
        closedir(dir);
        if (found && !entries.empty()) (*found)(at.key, entries);
    }
    return whole;
}

void DiskTrees::WalkAll(DirectoryMap& directories, const WatchedPaths& watches) {
    for (const FileHandleKey& root : filesystems_.RootKeys()) Walk(root, directories, watches);
}

std::vector<FileHandleKey> DiskTrees::MountRoots() {
    return filesystems_.RootKeys();
}

PlaceFound DiskTrees::LearnPlace(const FileHandleKey& directory, DirectoryMap& directories, const WatchedPaths& watches,
                                 std::vector<FileHandleKey>& learned) {
    // A step that no longer holds what the path named was renamed meanwhile:
    // the path is asked for again.
    PlaceFound found = PlaceFound::Unsure;
    for (int attempt = 0; attempt < 3 && found == PlaceFound::Unsure; ++attempt)
        found = LearnPlaceOnce(directory, directories, watches, learned);
    return found;
}

PlaceFound DiskTrees::LearnPlaceOnce(const FileHandleKey& directory, DirectoryMap& directories,
                                     const WatchedPaths& watches, std::vector<FileHandleKey>& learned) {
    FilesystemId fsid = FilesystemIdOfKey(directory);
    const MarkedFilesystem* marked = filesystems_.Find(fsid);
    // Reached by path alone, a directory cannot be followed to where it moved.
    if (marked && !marked->decodable) return PlaceFound::Unsure;
    int mountFd = -1;
    std::string mountPath;
    for (size_t index = 0; filesystems_.MountDescriptor(fsid, index, mountFd, mountPath); ++index) {
        if (mountFd < 0) continue;
        KivCore::UniqueFd fd(OpenFileHandleKey(mountFd, directory, O_PATH | O_DIRECTORY));
        if (!fd) {
            if (errno == ESTALE) return PlaceFound::Nowhere;
            continue;
        }
        // Where the kernel finds it now, through this mount: a name for each
        // step down from the mount's top, each step checked by its handle.
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
        std::string path(4096, '\0');
        ssize_t length = readlink(link, &path[0], path.size());
        if (length <= 0 || static_cast<size_t>(length) >= path.size()) continue;
        path.resize(static_cast<size_t>(length));
        std::string top = mountPath == "/" ? "" : mountPath;
        if (path.compare(0, top.size(), top) != 0 || (path.size() > top.size() && path[top.size()] != '/')) continue;
        if (watches.Of(path) == Relevance::Outside) return PlaceFound::Nowhere;
        FileHandleKey parent;
        int walkMount = -1;
        if (!FileHandleKeyAt(mountFd, "", fsid, parent, &walkMount)) continue;
        KivCore::UniqueFd at(fcntl(mountFd, F_DUPFD_CLOEXEC, 0));
        for (size_t start = top.size() + 1; start < path.size() + 1;) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            std::string name = path.substr(start, end - start);
            start = end + 1;
            if (name.empty()) continue;
            // Never through a link: a name that someone has just made one
            // ends the search.
            at.reset(openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            FileHandleKey child;
            int childMount = 0;
            if (!at || !FileHandleKeyAt(at.get(), "", fsid, child, &childMount) || childMount != walkMount)
                return PlaceFound::Unsure;
            if (!directories.Knows(child)) learned.push_back(child);
            directories.LearnWalked(child, parent, name);
            parent = std::move(child);
        }
        return parent == directory ? PlaceFound::Learned : PlaceFound::Unsure;
    }
    return PlaceFound::Unsure;
}

uint64_t DiskTrees::DeviceOf(const FilesystemId& fsid) {
    const MarkedFilesystem* filesystem = filesystems_.Find(fsid);
    return filesystem ? filesystem->device : 0;
}

bool DiskTrees::HearsByDirectory(const FilesystemId& fsid) {
    return filesystems_.HearsByDirectory(fsid);
}

void DiskTrees::Unhear(const FileHandleKey& directory, DirectoryMap& directories, const WatchedPaths& watches,
                       int error) {
    std::vector<DirectoryMap::BuiltPath> paths;
    Relevance relevance;
    if (directories.PathsOf(directory, paths, relevance) != DirectoryMap::Placed::Paths) return;
    for (const DirectoryMap::BuiltPath& built : paths)
        if (watches.Of(built.path) == Relevance::Inside) unheard_.push_back({built.path, error});
}

std::vector<DiskTrees::Unheard> DiskTrees::TakeUnheard() {
    std::vector<Unheard> taken;
    taken.swap(unheard_);
    return taken;
}

std::vector<FileHandleKey> DiskTrees::TakeMissed() {
    std::vector<FileHandleKey> taken;
    taken.swap(missed_);
    return taken;
}

bool DiskTrees::TakeMarkFailure() {
    bool failed = markFailed_;
    markFailed_ = false;
    return failed;
}

bool DiskTrees::EntryHolds(const FileHandleKey& directory, const std::string& name, const FileHandleKey& object) {
    bool gone = false;
    KivCore::UniqueFd fd = OpenDirectoryAgain(filesystems_, directories_, directory, gone);
    FileHandleKey now;
    return fd && FileHandleKeyAt(fd.get(), name.c_str(), FilesystemIdOfKey(object), now, nullptr) && now == object;
}

bool DiskTrees::EntryMissing(const FileHandleKey& directory, const std::string& name) {
    bool gone = false;
    KivCore::UniqueFd fd = OpenDirectoryAgain(filesystems_, directories_, directory, gone);
    // A directory that cannot be opened is taken to hold nothing: a write
    // through the name then waits for what follows, rather than being
    // reported under a name that may never have been.
    struct stat status;
    return !fd || (fstatat(fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
}

}  // namespace KivFileEvent
