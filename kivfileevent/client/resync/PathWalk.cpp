#include "PathWalk.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "TreeScan.h"
#include "UniqueFd.h"

namespace KivFileEvent {

namespace {

// `lastAccess` for the directory at the end of the way: O_RDONLY or O_PATH.
int OpenWay(const std::string& path, int lastAccess) {
    if (!path.empty() && path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> names;
    for (size_t start = 1; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EINVAL;
            return -1;
        }
        names.push_back(std::move(name));
    }
    // The way needs only search rights (O_PATH), as a lookup of the whole
    // path would; the directory itself is opened for reading.
    KivCore::UniqueFd at(open("/", (names.empty() ? lastAccess : O_PATH) | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; at && i < names.size(); ++i) {
        const int access = i + 1 == names.size() ? lastAccess : O_PATH;
        at.reset(openat(at.get(), names[i].c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at.release();
}

// The directory that holds the last component of `path`, and that
// component's name; -1 with errno set.
int OpenParent(const std::string& path, size_t& nameAt) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    nameAt = slash + 1;
    return OpenWay(path.substr(0, slash), O_PATH);
}

}  // namespace

int OpenDirectoryNoFollow(const std::string& path) {
    return OpenWay(path, O_RDONLY);
}

bool ReadPathState(SnapshotTree& tree, const std::string& path, EntryState& state) {
    size_t nameAt = 0;
    KivCore::UniqueFd parent(OpenParent(path, nameAt));
    if (!parent) return false;
    const std::string name = path.substr(nameAt);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    return ReadEntryState(tree, parent.get(), name.c_str(), state);
}

}  // namespace KivFileEvent
