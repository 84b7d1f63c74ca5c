#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Scratch directories and files for every test of the tree.
namespace KivTest {

// Removes a tree of any depth, walking by descriptor so that no path grows
// past PATH_MAX.
inline void RemoveTreeAt(int parentFd, const char* name) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(parentFd, name, 0);
        return;
    }
    DIR* dir = fdopendir(fd);
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    for (const std::string& child : names) RemoveTreeAt(dirfd(dir), child.c_str());
    closedir(dir);
    unlinkat(parentFd, name, AT_REMOVEDIR);
}

inline void RemoveTree(const std::string& path) {
    RemoveTreeAt(AT_FDCWD, path.c_str());
}

// `count` directories below `top`, `fanout` per directory, level by level,
// named d0, d1, ... in each.
inline void MakeDirectoryTree(const std::string& top, long count, long fanout) {
    std::vector<std::string> level{top};
    long made = 0;
    while (made < count && !level.empty()) {
        std::vector<std::string> next;
        for (const std::string& parent : level) {
            for (long i = 0; i < fanout && made < count; ++i, ++made) {
                next.push_back(parent + "/d" + std::to_string(i));
                mkdir(next.back().c_str(), 0755);
            }
            if (made >= count) break;
        }
        level.swap(next);
    }
}

// A fresh directory under `base`, removed with everything in it. `path` is
// canonical, as events report it, even where `base` lies behind a symbolic
// link; it is empty when the directory could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& base = "/tmp") {
        std::string pattern = base + "/kivtest-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) return;
        char* resolved = realpath(buffer.data(), nullptr);
        path = resolved ? resolved : buffer.data();
        std::free(resolved);
    }
    ~TempDir() {
        if (!path.empty()) RemoveTree(path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

inline bool WriteFile(const std::string& path, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

}  // namespace KivTest
