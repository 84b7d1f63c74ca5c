#include "DirectoryMap.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace KivFileEvent {

namespace {

// Deeper than any path the kernel can hand out (PATH_MAX allows 2048 levels);
// a chain longer than this is a loop in stale knowledge.
constexpr int kMaxDepth = 4096;

bool ReadDescriptorPath(int fd, std::string& path) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::vector<char> target(PATH_MAX + 1);
    ssize_t got = readlink(link, target.data(), target.size());
    if (got <= 0 || static_cast<size_t>(got) >= target.size()) return false;
    path.assign(target.data(), static_cast<size_t>(got));
    static const std::string kDeleted = " (deleted)";
    // The link of a removed directory names where it was, with this suffix.
    // One outside every mount of this namespace does not begin with '/', but
    // its last component is still the directory's name.
    return path.size() < kDeleted.size() || path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory).push_back('/');
    path.append(name);
    return path;
}

void DirectoryMap::SetRoot(const FileHandleKey& key, const std::string& absolutePath) {
    Entry& entry = entries_[key];
    entry.parent.clear();
    entry.name = absolutePath;
    entry.root = true;
    entry.removed = false;
}

void DirectoryMap::UnsetRoot(const FileHandleKey& key) {
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.root) entries_.erase(found);
}

void DirectoryMap::Learn(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    if (entries_.count(key)) return;
    Entry& entry = entries_[key];
    entry.parent = parent;
    entry.name = name;
}

void DirectoryMap::Place(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    Entry& entry = entries_[key];
    if (entry.root) return;  // a mount root keeps the path it is mounted at
    entry.parent = parent;
    entry.name = name;
    entry.removed = false;
}

void DirectoryMap::MarkRemoved(const FileHandleKey& key) {
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.root || found->second.removed) return;
    found->second.removed = true;
    removed_.push_back(key);
    while (removed_.size() > removedKept_) {
        auto oldest = entries_.find(removed_.front());
        // A handle that came back to life since is not forgotten with the old one.
        if (oldest != entries_.end() && oldest->second.removed) entries_.erase(oldest);
        removed_.pop_front();
    }
}

bool DirectoryMap::BuildPath(const FileHandleKey& key, std::string& path, FileHandleKey& missing) const {
    std::vector<const std::string*> names;
    const FileHandleKey* current = &key;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        auto found = entries_.find(*current);
        if (found == entries_.end()) {
            missing = *current;
            return false;
        }
        if (found->second.root) {
            path = found->second.name;
            for (auto name = names.rbegin(); name != names.rend(); ++name) path = JoinPath(path, **name);
            return true;
        }
        names.push_back(&found->second.name);
        current = &found->second.parent;
    }
    missing.clear();
    return false;
}

bool DirectoryMap::LearnFromDisk(const FileHandleKey& key, const MountDescriptorSource& mounts) {
    FilesystemId fsid = FilesystemIdOfKey(key);
    // Opened through a mount that does not contain it, a directory shows no
    // usable path; the mount whose path its own begins with is the one.
    int fd = -1;
    std::string path, mountPath;
    int mountFd = -1;
    for (size_t index = 0; fd < 0 && mounts(fsid, index, mountFd, mountPath); ++index) {
        if (mountFd < 0) continue;
        fd = OpenFileHandleKey(mountFd, key, O_PATH | O_DIRECTORY);
        if (fd < 0) {
            if (errno == ESTALE) return false;  // gone, through every mount alike
            continue;
        }
        bool inside = ReadDescriptorPath(fd, path) && (mountPath == "/" || path == mountPath ||
                                                       path.compare(0, mountPath.size() + 1, mountPath + "/") == 0);
        if (!inside) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return false;
    FileHandleKey current = key;
    bool learned = false;
    for (int depth = 0; depth < kMaxDepth && ReadDescriptorPath(fd, path); ++depth) {
        FileHandleKey own, parent;
        int ownMount = 0, parentMount = 0;
        if (!FileHandleKeyAt(fd, "", fsid, own, &ownMount) || !FileHandleKeyAt(fd, "..", fsid, parent, &parentMount))
            break;
        if (parent == own || parentMount != ownMount) {
            // The top of what this mount shows: only its path is known, if any.
            if (path[0] == '/') {
                SetRoot(current, path);
                learned = true;
            }
            break;
        }
        Learn(current, parent, BaseName(path));
        learned = true;
        if (entries_.count(parent)) break;
        int parentFd = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0) break;
        close(fd);
        fd = parentFd;
        current = parent;
    }
    close(fd);
    return learned;
}

bool DirectoryMap::PathOf(const FileHandleKey& key, const MountDescriptorSource& mounts, std::string& path) {
    FileHandleKey missing;
    // Each pass learns at least one missing directory from disk; a few passes
    // cover ancestors that change while they are being walked.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (BuildPath(key, path, missing)) return true;
        if (missing.empty() || !LearnFromDisk(missing, mounts)) return false;
    }
    return false;
}

void DirectoryMap::ClearExceptRoots() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.root)
            ++it;
        else
            it = entries_.erase(it);
    }
    removed_.clear();
}

void DirectoryMap::ForgetFilesystem(const FilesystemId& fsid) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (FilesystemIdOfKey(it->first) == fsid)
            it = entries_.erase(it);
        else
            ++it;
    }
    // Keys left in removed_ that are no longer entries are skipped when they come up.
}

}  // namespace KivFileEvent
