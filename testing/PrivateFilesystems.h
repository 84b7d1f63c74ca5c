#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ScratchFiles.h"

// Filesystems that only this test process sees, so that a test which needs
// quiet is not disturbed by the rest of the machine. All need root.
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
    explicit PrivateTmpfs(const std::string& base = "/tmp", const std::string& options = "size=256m,nr_inodes=200k")
        : point_(base) {
        if (!point_.path.empty() && mount("kivfan", point_.path.c_str(), "tmpfs", 0, options.c_str()) == 0)
            path = point_.path;
    }
    ~PrivateTmpfs() {
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;

private:
    TempDir point_;
};

// An ext4 filesystem in an image file, mounted through a loop device on a
// fresh directory; call EnterPrivateMountNamespace first. `error` says why
// when `path` stays empty. The loop device lets go of the image by itself
// once the filesystem is unmounted, also when the process dies.
class PrivateExt4 {
public:
    // `mkfsOptions` go to mkfs.ext4 as they are (a benchmark's block size and inode count).
    explicit PrivateExt4(size_t megabytes = 64, const std::string& mkfsOptions = "") : image_("/tmp"), point_("/tmp") {
        if (image_.path.empty() || point_.path.empty()) {
            error = "no scratch directory";
            return;
        }
        std::string file = image_.path + "/ext4.img";
        int imageFd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (imageFd < 0 || ftruncate(imageFd, static_cast<off_t>(megabytes) << 20) != 0) {
            error = std::string("image: ") + std::strerror(errno);
            if (imageFd >= 0) close(imageFd);
            return;
        }
        std::string format = "mkfs.ext4 -q -F -E nodiscard " + mkfsOptions + " '" + file + "' >/dev/null 2>&1";
        if (std::system(format.c_str()) != 0) {
            error = "mkfs.ext4 failed (is e2fsprogs installed?)";
            close(imageFd);
            return;
        }
        int loopFd = -1;
        std::string device = AttachLoop(imageFd, loopFd);
        close(imageFd);
        if (device.empty()) return;
        bool mounted = mount(device.c_str(), point_.path.c_str(), "ext4", 0, "") == 0;
        if (!mounted) error = "mount ext4: " + std::string(std::strerror(errno));
        // Closed only now: with autoclear, the last close of an unmounted device detaches it.
        close(loopFd);
        if (!mounted) return;
        path = point_.path;
        // What mkfs leaves at the top is not the test's.
        rmdir((path + "/lost+found").c_str());
    }
    ~PrivateExt4() {
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    }
    PrivateExt4(const PrivateExt4&) = delete;
    PrivateExt4& operator=(const PrivateExt4&) = delete;

    std::string path;
    std::string error;

private:
    // Other processes take loop devices too: one taken between asking for a
    // free one and configuring it is simply passed over.
    std::string AttachLoop(int imageFd, int& loopFd) {
        int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            error = std::string("/dev/loop-control: ") + std::strerror(errno);
            return "";
        }
        std::string device;
        for (int attempt = 0; attempt < 16 && device.empty(); ++attempt) {
            int number = ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                error = std::string("no free loop device: ") + std::strerror(errno);
                break;
            }
            std::string name = "/dev/loop" + std::to_string(number);
            loopFd = open(name.c_str(), O_RDWR | O_CLOEXEC);
            if (loopFd < 0) continue;
            loop_config config;
            std::memset(&config, 0, sizeof config);
            config.fd = static_cast<unsigned>(imageFd);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (ioctl(loopFd, LOOP_CONFIGURE, &config) == 0) {
                device = name;
            } else {
                error = name + ": " + std::strerror(errno);
                close(loopFd);
                loopFd = -1;
            }
        }
        close(control);
        return device;
    }

    TempDir image_;
    TempDir point_;
};

}  // namespace KivTest
