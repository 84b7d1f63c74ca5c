#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FanotifyMarks.h"
#include "KernelEventDevice.h"
#include "KernelRecordReader.h"
#include "PrivateFilesystems.h"
#include "RunInChild.h"
#include "ScratchFiles.h"

// Real directories, real processes and the real device for the backend's tests.
namespace KivFileEventTest {

using KivTest::EnterPrivateMountNamespace;
using KivTest::PrivateTmpfs;
using KivTest::RemoveTree;
using KivTest::RunInChild;
using KivTest::TempDir;
using KivTest::WaitForMark;
using KivTest::WriteFile;

inline int64_t WallClockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The most events the kernel queues for one fanotify group.
inline size_t KernelQueueLimit() {
    std::ifstream file("/proc/sys/fs/fanotify/max_queued_events");
    size_t limit = 0;
    return file >> limit && limit > 0 ? limit : 16384;
}

inline bool HasLoss(const std::vector<Record>& records) {
    for (const Record& record : records)
        if (record.type == 999) return true;
    return false;
}

inline bool ThisProcessMarks(const std::string& path) {
    return KivTest::MarksFilesystemOf(path);
}

// One clone of the device and the records it gives, as the grabber reads them.
class DeviceSession {
public:
    // Opens, clones and closes the opened descriptor, as the grabber does
    // (which asks for an unlimited queue).
    bool Start(std::string& error, bool unlimitedQueue = false) {
        int device = KivFileEvent::OpenEventDevice();
        if (device < 0) {
            error = std::string("open: ") + std::strerror(errno);
            return false;
        }
        int8_t events[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        KivFileEvent::EventDeviceCloneRequest request{events, 9, 1024, &fd};
        request.unlimitedQueue = unlimitedQueue;
        bool cloned = clone.Clone(device, request);
        int cloneErrno = errno;
        close(device);
        if (!cloned) {
            error = std::string("clone: ") + std::strerror(cloneErrno);
            return false;
        }
        return true;
    }

    // Tells the clone of a watched tree, as the grabber does on adddir.
    void Watch(const std::string& path, bool recursive = true) { clone.AddWatchedDirectory(path, recursive); }

    // One poll and, when readable, one read of `size` bytes; the records are
    // appended. False when a read failed or returned bytes that are not whole
    // records. `idle` tells whether the poll found nothing waiting.
    bool ReadOnce(std::vector<Record>& records, std::string& error, int waitMs, size_t size = 2 * 1024 * 1024,
                  bool* idle = nullptr) {
        pollfd entry{fd, POLLIN, 0};
        bool nothing = poll(&entry, 1, waitMs) <= 0;
        if (idle) *idle = nothing;
        if (nothing) return true;
        buffer_.resize(size);
        ssize_t got = clone.Read(buffer_.data(), size);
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
    // records are kept too), then reads on briefly so that records beyond the
    // expected ones show. Other processes may overflow the kernel's queue:
    // once a loss was read, the test's own changes that were not lost are
    // among what was queued when the collection began, so it ends as soon as
    // that has all been read (the queue found empty, or as many records read
    // as the kernel queues at most). It ends after `timeoutMs` in any case.
    std::vector<Record> CollectUntil(const std::string& root,
                                     const std::function<bool(const std::vector<Record>&)>& done, std::string& error,
                                     int timeoutMs = 10000) {
        std::vector<Record> kept;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool reached = false, lost = false;
        size_t readSince = 0;
        const size_t queueLimit = KernelQueueLimit();
        auto settle = deadline;
        for (;;) {
            std::vector<Record> batch;
            bool idle = false;
            if (!ReadOnce(batch, error, 20, 2 * 1024 * 1024, &idle)) return kept;
            readSince += batch.size();
            for (const Record& record : batch) {
                if (record.type == 999) lost = true;
                if (record.type == 999 || Touches(record, root)) kept.push_back(record);
            }
            auto now = std::chrono::steady_clock::now();
            if (!reached && done(kept)) {
                reached = true;
                settle = now + std::chrono::milliseconds(200);
            }
            if ((reached && now >= settle) || now >= deadline) return kept;
            if (!reached && lost && (idle || readSince > queueLimit)) return kept;
        }
    }

    static bool Touches(const Record& record, const std::string& root) {
        for (const FileArgs& file : record.files)
            if (file.path.compare(0, root.size() + 1, root + "/") == 0) return true;
        return false;
    }

    int fd = -1;
    KivFileEvent::EventDeviceClone clone;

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

// One change made in a directory, by name relative to it.
using Step = std::function<bool(const std::string& dir)>;

inline Step Touch(const std::string& name) {
    return [name](const std::string& dir) { return WriteFile(dir + "/" + name, ""); };
}
inline Step Append(const std::string& name, int times = 1) {
    return [name, times](const std::string& dir) {
        for (int i = 0; i < times; ++i)
            if (!WriteFile(dir + "/" + name, "more\n", O_WRONLY | O_APPEND)) return false;
        return true;
    };
}
inline Step MakeDir(const std::string& name) {
    return [name](const std::string& dir) { return mkdir((dir + "/" + name).c_str(), 0755) == 0; };
}
inline Step RemoveDir(const std::string& name) {
    return [name](const std::string& dir) { return rmdir((dir + "/" + name).c_str()) == 0; };
}
inline Step Unlink(const std::string& name) {
    return [name](const std::string& dir) { return unlink((dir + "/" + name).c_str()) == 0; };
}
inline Step Rename(const std::string& from, const std::string& to) {
    return [from, to](const std::string& dir) {
        return rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()) == 0;
    };
}
inline Step All(std::vector<Step> steps) {
    return [steps](const std::string& dir) {
        for (const Step& step : steps)
            if (!step(dir)) return false;
        return true;
    };
}
inline Step Nothing() {
    return [](const std::string&) { return true; };
}

}  // namespace KivFileEventTest
