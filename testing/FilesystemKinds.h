#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "PrivateFilesystems.h"

// The kinds of filesystem the tests run on, in one place: a test names the
// kinds it runs on and gets a fresh filesystem of each. A new kind joins the
// enum, its two names and TestFilesystem's constructor.
namespace KivTest {

enum class FilesystemKind { RootFilesystem, Tmpfs, Ext4, Xfs, Btrfs, BtrfsSubvolume, BtrfsNestedSubvolume, Overlay, Bindfs };

// Every kind mounted afresh, for tests that run on each kind the kernel offers.
inline const std::vector<FilesystemKind>& PrivateFilesystemKinds() {
    static const std::vector<FilesystemKind> kinds = {
        FilesystemKind::Tmpfs,          FilesystemKind::Ext4,    FilesystemKind::Xfs,   FilesystemKind::Btrfs,
        FilesystemKind::BtrfsSubvolume, FilesystemKind::BtrfsNestedSubvolume, FilesystemKind::Overlay,
        FilesystemKind::Bindfs};
    return kinds;
}

// Every kind but the root filesystem is mounted afresh, in this process's
// mount namespace.
inline bool IsPrivate(FilesystemKind kind) {
    return kind != FilesystemKind::RootFilesystem;
}

// The name a parameterised test takes for the kind.
inline std::string FilesystemKindName(FilesystemKind kind) {
    switch (kind) {
        case FilesystemKind::RootFilesystem:
            return "RootFilesystem";
        case FilesystemKind::Tmpfs:
            return "PrivateTmpfs";
        case FilesystemKind::Ext4:
            return "PrivateExt4";
        case FilesystemKind::Xfs:
            return "PrivateXfs";
        case FilesystemKind::Btrfs:
            return "PrivateBtrfs";
        case FilesystemKind::BtrfsSubvolume:
            return "PrivateBtrfsSubvolume";
        case FilesystemKind::BtrfsNestedSubvolume:
            return "PrivateBtrfsNestedSubvolume";
        case FilesystemKind::Overlay:
            return "PrivateOverlay";
        case FilesystemKind::Bindfs:
            return "PrivateBindfs";
    }
    return "";
}

// The type the kernel knows it by, as mount and a command line name it.
inline std::string FilesystemKindType(FilesystemKind kind) {
    switch (kind) {
        case FilesystemKind::RootFilesystem:
            return "root";
        case FilesystemKind::Tmpfs:
            return "tmpfs";
        case FilesystemKind::Ext4:
            return "ext4";
        case FilesystemKind::Xfs:
            return "xfs";
        case FilesystemKind::Btrfs:
            return "btrfs";
        case FilesystemKind::BtrfsSubvolume:
            return "btrfssubvolume";
        case FilesystemKind::BtrfsNestedSubvolume:
            return "btrfsnested";
        case FilesystemKind::Overlay:
            return "overlay";
        case FilesystemKind::Bindfs:
            return "bindfs";
    }
    return "";
}

// How gtest prints a kind as a parameter.
inline void PrintTo(FilesystemKind kind, std::ostream* out) {
    *out << FilesystemKindType(kind);
}

// For INSTANTIATE_TEST_SUITE_P: names each case by its kind.
struct NameOfFilesystemKind {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& info) const {
        return FilesystemKindName(info.param);
    }
};

// A fresh filesystem of the kinds that need more than one mount call (the
// images, the overlay, FUSE). `prepare` fills it before it is mounted where the test uses
// it: for an overlay, its lower layer, so that a change through the overlay
// copies the file up.
class PrivateMountedKind {
public:
    explicit PrivateMountedKind(FilesystemKind kind, const std::function<bool(const std::string&)>& prepare = {})
        : scratch_("/tmp") {
        if (scratch_.path.empty() || !Supported(kind)) return;
        const std::string base = scratch_.path;
        if (mount("kivfs", base.c_str(), "tmpfs", 0, "size=512m") != 0) {
            skip = std::string("tmpfs: ") + std::strerror(errno);
            return;
        }
        mounts_.push_back(base);
        const std::string point = base + "/mnt";
        mkdir(point.c_str(), 0755);
        std::string inside;  // where below the mount the test's directory lies
        bool ok = false;
        switch (kind) {
            case FilesystemKind::RootFilesystem:
            case FilesystemKind::Tmpfs:
            case FilesystemKind::Ext4:
                skip = "made by TestFilesystem";
                return;
            case FilesystemKind::Xfs:
                ok = Image("mkfs.xfs -q -f", base, 320) && MountImage(base, point, "");
                break;
            case FilesystemKind::Btrfs:
                ok = Image("mkfs.btrfs -q -f", base, 160) && MountImage(base, point, "");
                break;
            case FilesystemKind::BtrfsSubvolume:
            case FilesystemKind::BtrfsNestedSubvolume: {
                // Only the subvolume is mounted, as on a system whose root is
                // one: the kernel then takes no filesystem mark for it. The
                // nested kind is used inside a subvolume of that subvolume
                // (a snapshot, a container's), which is no mount of its own.
                const std::string top = base + "/top";
                mkdir(top.c_str(), 0755);
                bool nested = kind == FilesystemKind::BtrfsNestedSubvolume;
                ok = Image("mkfs.btrfs -q -f", base, 160) && MountImage(base, top, "") &&
                     Run("btrfs -q subvolume create '" + top + "/sub'") &&
                     (!nested || Run("btrfs -q subvolume create '" + top + "/sub/nested'")) && Unmount(top) &&
                     MountImage(base, point, "subvol=sub");
                if (ok && nested) inside = "/nested";
                break;
            }
            case FilesystemKind::Overlay: {
                // redirect_dir: a directory of the lower layer can be renamed, as on a container's root.
                for (const char* layer : {"/lower", "/upper", "/work"}) mkdir((base + layer).c_str(), 0755);
                if (prepare && !prepare(base + "/lower")) {
                    skip = "could not fill the lower layer";
                    return;
                }
                ok = Mount("mount -t overlay kivovl -o lowerdir='" + base + "/lower',upperdir='" + base +
                               "/upper',workdir='" + base + "/work',redirect_dir=on '" + point + "'",
                           point);
                if (ok) path = point;
                return;
            }
            case FilesystemKind::Bindfs: {
                const std::string source = base + "/source";
                mkdir(source.c_str(), 0755);
                ok = Mount("bindfs '" + source + "' '" + point + "'", point);
                break;
            }
        }
        if (!ok) return;
        rmdir((point + "/lost+found").c_str());
        if (prepare && !prepare(point + inside)) {
            skip = "could not fill the filesystem";
            return;
        }
        path = point + inside;
    }
    ~PrivateMountedKind() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }
    PrivateMountedKind(const PrivateMountedKind&) = delete;
    PrivateMountedKind& operator=(const PrivateMountedKind&) = delete;

    std::string path;
    std::string skip;

private:
    bool Supported(FilesystemKind kind) {
        struct Need {
            const char* filesystem;
            const char* program;
        };
        Need need{"tmpfs", nullptr};
        switch (kind) {
            case FilesystemKind::RootFilesystem:
            case FilesystemKind::Tmpfs:
            case FilesystemKind::Ext4:
                break;
            case FilesystemKind::Xfs:
                need = {"xfs", "mkfs.xfs"};
                break;
            case FilesystemKind::Btrfs:
            case FilesystemKind::BtrfsSubvolume:
            case FilesystemKind::BtrfsNestedSubvolume:
                need = {"btrfs", "mkfs.btrfs"};
                break;
            case FilesystemKind::Overlay:
                need = {"overlay", nullptr};
                break;
            case FilesystemKind::Bindfs:
                need = {"fuse", "bindfs"};
                break;
        }
        // A module not yet loaded is not listed: modprobe may still bring it.
        std::ifstream table("/proc/filesystems");
        std::string filesystems((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
        if (filesystems.find(std::string("\t") + need.filesystem + "\n") == std::string::npos &&
            std::system(("modprobe -q " + std::string(need.filesystem) + " 2>/dev/null").c_str()) != 0) {
            skip = std::string("this kernel has no ") + need.filesystem;
            return false;
        }
        if (need.program && std::system(("command -v " + std::string(need.program) + " >/dev/null").c_str()) != 0) {
            skip = std::string(need.program) + " is not installed (scripts/setup installs it)";
            return false;
        }
        return true;
    }

    bool Run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
        skip = "failed: " + command;
        return false;
    }
    bool Image(const std::string& format, const std::string& base, int megabytes) {
        return Run("truncate -s " + std::to_string(megabytes) + "M '" + base + "/image' && " + format + " '" + base +
                   "/image'");
    }
    bool Mount(const std::string& command, const std::string& point) {
        if (!Run(command)) return false;
        mounts_.push_back(point);
        return true;
    }
    // A loop device that lets go of the image once it is unmounted.
    bool MountImage(const std::string& base, const std::string& point, const std::string& options) {
        return Mount("mount -o loop" + (options.empty() ? "" : "," + options) + " '" + base + "/image' '" + point + "'",
                     point);
    }
    bool Unmount(const std::string& point) {
        if (umount2(point.c_str(), 0) != 0) {
            skip = "umount " + point + ": " + std::strerror(errno);
            return false;
        }
        mounts_.pop_back();
        return true;
    }

    TempDir scratch_;
    std::vector<std::string> mounts_;
};

// A fresh filesystem of the kind, mounted on a new directory (the root
// filesystem's /tmp for RootFilesystem, which others write too). The private
// kinds need EnterPrivateMountNamespace first. `path` is empty, with `error`
// saying why, when it could not be had.
class TestFilesystem {
public:
    // `prepare`, when given, fills it before the test uses it (an overlay's
    // lower layer, so that a change through the overlay copies up).
    explicit TestFilesystem(FilesystemKind kind, const std::function<bool(const std::string&)>& prepare = {}) {
        switch (kind) {
            case FilesystemKind::RootFilesystem:
                path = "/tmp";
                break;
            case FilesystemKind::Tmpfs:
                tmpfs_ = std::make_unique<PrivateTmpfs>();
                path = tmpfs_->path;
                if (path.empty()) error = std::string("mount tmpfs: ") + std::strerror(errno);
                break;
            case FilesystemKind::Ext4:
                ext4_ = std::make_unique<PrivateExt4>();
                path = ext4_->path;
                error = ext4_->error;
                break;
            default:
                other_ = std::make_unique<PrivateMountedKind>(kind, prepare);
                path = other_->path;
                error = other_->skip;
                return;
        }
        if (!path.empty() && prepare && !prepare(path)) {
            error = "could not fill the filesystem";
            path.clear();
        }
    }
    TestFilesystem(const TestFilesystem&) = delete;
    TestFilesystem& operator=(const TestFilesystem&) = delete;

    // The test unmounted it itself: it is not unmounted again.
    void Detached() {
        if (tmpfs_) tmpfs_->path.clear();
        if (ext4_) ext4_->path.clear();
        if (other_) other_->path.clear();
    }

    std::string path;
    std::string error;

private:
    std::unique_ptr<PrivateTmpfs> tmpfs_;
    std::unique_ptr<PrivateExt4> ext4_;
    std::unique_ptr<PrivateMountedKind> other_;
};

}  // namespace KivTest
