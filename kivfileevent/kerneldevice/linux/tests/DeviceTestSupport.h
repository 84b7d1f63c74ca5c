#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KernelEventDevice.h"
#include "KernelRecordReader.h"

// Real directories, real processes and the real device for the backend's tests.
namespace KivFileEventTest {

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

// A fresh directory under `base`, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& base = "/tmp") {
        std::string pattern = base + "/kivfan-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) path = buffer.data();
    }
    ~TempDir() {
        if (!path.empty()) RemoveTree(path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

// Puts the whole test process into a mount namespace of its own, so that a
// tmpfs mounted in it is seen by nobody else and goes away with the process.
inline bool EnterPrivateMountNamespace(std::string& error) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = std::string("private mount namespace: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A tmpfs on a fresh directory; call EnterPrivateMountNamespace first.
class PrivateTmpfs {
public:
    PrivateTmpfs() : point_("/tmp") {
        if (!point_.path.empty() && mount("kivfan", point_.path.c_str(), "tmpfs", 0, "size=256m,nr_inodes=200k") == 0)
            path = point_.path;
    }
    ~PrivateTmpfs() {
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;

private:
    TempDir point_;
};

// Runs `body` in a child process and waits for it; returns the child's pid,
// or -1 when it did not exit with status 0. The child leaves by _exit so that
// nothing of the test framework runs twice.
inline pid_t RunInChild(const std::function<bool()>& body) {
    pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return child;
}

inline bool WriteFile(const std::string& path, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

inline int64_t WallClockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One clone of the device and the records it gives, as the grabber reads them.
class DeviceSession {
public:
    // Opens, clones and closes the opened descriptor, as the grabber does.
    bool Start(std::string& error) {
        int device = KivFileEvent::OpenEventDevice();
        if (device < 0) {
            error = std::string("open: ") + std::strerror(errno);
            return false;
        }
        int8_t events[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        KivFileEvent::EventDeviceCloneRequest request{events, 9, 1024, &fd};
        int result = KivFileEvent::CloneEventDevice(device, request);
        int cloneErrno = errno;
        close(device);
        if (result < 0) {
            error = std::string("clone: ") + std::strerror(cloneErrno);
            return false;
        }
        return true;
    }

    // One poll and, when readable, one read of `size` bytes; the records are
    // appended. False when a read failed or returned bytes that are not whole records.
    bool ReadOnce(std::vector<Record>& records, std::string& error, int waitMs, size_t size = 2 * 1024 * 1024) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, waitMs) <= 0) return true;
        buffer_.resize(size);
        ssize_t got = KivFileEvent::ReadEventDevice(fd, buffer_.data(), size);
        if (got < 0) {
            error = std::string("read: ") + std::strerror(errno);
            return false;
        }
        if (static_cast<size_t>(got) > size) {
            error = "read returned more than asked for";
            return false;
        }
        return ReadRecords(buffer_.data(), static_cast<size_t>(got), records, error);
    }

    // Reads until `done` holds for the records under `root` (events-dropped
    // records are kept too), or until `timeoutMs` passes; then reads on
    // briefly so that records beyond the expected ones show.
    std::vector<Record> CollectUntil(const std::string& root,
                                     const std::function<bool(const std::vector<Record>&)>& done, std::string& error,
                                     int timeoutMs = 10000) {
        std::vector<Record> kept;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool reached = false;
        auto settle = deadline;
        for (;;) {
            std::vector<Record> batch;
            if (!ReadOnce(batch, error, 20)) return kept;
            for (const Record& record : batch)
                if (record.type == 999 || Touches(record, root)) kept.push_back(record);
            auto now = std::chrono::steady_clock::now();
            if (!reached && done(kept)) {
                reached = true;
                settle = now + std::chrono::milliseconds(200);
            }
            if ((reached && now >= settle) || now >= deadline) return kept;
        }
    }

    static bool Touches(const Record& record, const std::string& root) {
        for (const FileArgs& file : record.files)
            if (file.path.compare(0, root.size() + 1, root + "/") == 0) return true;
        return false;
    }

    int fd = -1;

private:
    std::vector<char> buffer_;
};

// "0 a", "7 d/", "3 a b", "999": type, then each path relative to `root`
// (with a trailing '/' for a directory).
inline std::string Render(const Record& record, const std::string& root) {
    std::string text = std::to_string(record.type);
    for (const FileArgs& file : record.files) {
        std::string path =
            file.path.compare(0, root.size() + 1, root + "/") == 0 ? file.path.substr(root.size() + 1) : file.path;
        text += " " + path + ((file.mode & S_IFMT) == S_IFDIR ? "/" : "");
    }
    return text;
}

inline std::vector<std::string> RenderAll(const std::vector<Record>& records, const std::string& root,
                                          bool keepDropped = false) {
    std::vector<std::string> lines;
    for (const Record& record : records)
        if (keepDropped || record.type != 999) lines.push_back(Render(record, root));
    return lines;
}

}  // namespace KivFileEventTest
