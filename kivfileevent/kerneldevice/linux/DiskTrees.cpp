#include "DiskTrees.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "UniqueFd.h"

namespace KivFileEvent {

namespace {

// The directory as it is now, wherever it has moved. Invalid when it cannot
// be opened; `gone` then tells whether that is because it no longer exists.
KivCore::UniqueFd OpenDirectoryNow(FilesystemMarks& filesystems, const FileHandleKey& directory, int flags, bool& gone,
                                   int* mountId = nullptr) {
    gone = false;
    int mountFd = -1;
    std::string mountPath;
    FilesystemId fsid = FilesystemIdOfKey(directory);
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
KivCore::UniqueFd OpenDirectoryAgain(FilesystemMarks& filesystems, const FileHandleKey& directory, bool& gone) {
    KivCore::UniqueFd fd;
    for (int attempt = 0; attempt < 3 && !fd && !gone; ++attempt)
        fd = OpenDirectoryNow(filesystems, directory, O_PATH, gone);
    return fd;
}

}  // namespace

void DiskTrees::Walk(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches) {
    FilesystemId fsid = FilesystemIdOfKey(top);
    // Below a directory in a recursive watch's tree every directory counts,
    // and no path needs to be built to know it; above one, only the names
    // on the way to a watch do, and those are looked up, not listed.
    struct Pending {
        FileHandleKey key;
        bool inTree;
    };
    std::vector<Pending> pending{{top, false}};
    std::vector<DirectoryMap::BuiltPath> paths;
    std::vector<std::string> names;
    auto learn = [&](int dirFd, const FileHandleKey& parent, int walkMount, const char* name, bool inTree) {
        FileHandleKey child;
        int childMount = 0;
        // A directory with another mount on it shows that mount's root here.
        if (!FileHandleKeyAt(dirFd, name, fsid, child, &childMount) || childMount != walkMount) return;
        directories.LearnWalked(child, parent, name);
        pending.push_back({std::move(child), inTree});
    };
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        bool inTree = at.inTree;
        names.clear();
        if (!inTree) {
            Relevance ignored;
            directories.PathsOf(at.key, paths, ignored);
            for (const DirectoryMap::BuiltPath& built : paths) {
                inTree = inTree || watches.InTree(built.path);
                if (const auto* next = watches.NextNames(built.path))
                    for (const auto& name : *next) names.push_back(name.first);
            }
            if (!inTree && names.empty()) continue;
        }
        bool gone = false;
        int walkMount = -1;
        KivCore::UniqueFd fd = OpenDirectoryNow(filesystems_, at.key, O_RDONLY, gone, &walkMount);
        if (!fd) continue;
        if (!inTree) {
            struct stat status;
            for (const std::string& name : names)
                if (fstatat(fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
                    learn(fd.get(), at.key, walkMount, name.c_str(), false);
            continue;
        }
        DIR* dir = fdopendir(fd.get());
        if (!dir) continue;
        fd.release();  // the stream owns it now
        while (dirent* entry = readdir(dir)) {
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            struct stat status;
            if (entry->d_type == DT_UNKNOWN &&
                (fstatat(dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)))
                continue;
            learn(dirfd(dir), at.key, walkMount, name, true);
        }
        closedir(dir);
    }
}

void DiskTrees::WalkAll(DirectoryMap& directories, const WatchedPaths& watches) {
    for (const FileHandleKey& root : filesystems_.RootKeys()) Walk(root, directories, watches);
}

uint64_t DiskTrees::DeviceOf(const FilesystemId& fsid) {
    const MarkedFilesystem* filesystem = filesystems_.Find(fsid);
    return filesystem ? filesystem->device : 0;
}

bool DiskTrees::EntryHolds(const FileHandleKey& directory, const std::string& name, const FileHandleKey& object) {
    bool gone = false;
    KivCore::UniqueFd fd = OpenDirectoryAgain(filesystems_, directory, gone);
    FileHandleKey now;
    return fd && FileHandleKeyAt(fd.get(), name.c_str(), FilesystemIdOfKey(object), now, nullptr) && now == object;
}

bool DiskTrees::EntryMissing(const FileHandleKey& directory, const std::string& name) {
    bool gone = false;
    KivCore::UniqueFd fd = OpenDirectoryAgain(filesystems_, directory, gone);
    // A directory that cannot be opened is taken to hold nothing: a write
    // through the name then waits for what follows, rather than being
    // reported under a name that may never have been.
    struct stat status;
    return !fd || (fstatat(fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
}

}  // namespace KivFileEvent
