#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ScratchFiles.h"

// Filesystems that only this test process sees, so that a test which needs
// quiet is not disturbed by the rest of the machine. Both need root.
namespace KivTest {

// Puts the whole test process into a mount namespace of its own, so that a
// tmpfs mounted in it is seen by nobody else and goes away with the process.
inline bool EnterPrivateMountNamespace(std::string& error) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = std::string("private mount namespace: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A tmpfs on a fresh directory under `base`; call EnterPrivateMountNamespace first.
class PrivateTmpfs {
public:
    explicit PrivateTmpfs(const std::string& base = "/tmp") : point_(base) {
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

}  // namespace KivTest
