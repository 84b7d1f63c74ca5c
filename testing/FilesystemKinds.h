#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "PrivateFilesystems.h"

// The kinds of filesystem the tests run on, in one place: a test names the
// kinds it runs on and gets a fresh filesystem of each. A new kind joins the
// enum, its two names and TestFilesystem's constructor.
namespace KivTest {

enum class FilesystemKind { RootFilesystem, Tmpfs, Ext4 };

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

// A fresh filesystem of the kind, mounted on a new directory (the root
// filesystem's /tmp for RootFilesystem, which others write too). The private
// kinds need EnterPrivateMountNamespace first. `path` is empty, with `error`
// saying why, when it could not be had.
class TestFilesystem {
public:
    explicit TestFilesystem(FilesystemKind kind) {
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
        }
    }
    TestFilesystem(const TestFilesystem&) = delete;
    TestFilesystem& operator=(const TestFilesystem&) = delete;

    // The test unmounted it itself: it is not unmounted again.
    void Detached() {
        if (tmpfs_) tmpfs_->path.clear();
        if (ext4_) ext4_->path.clear();
    }

    std::string path;
    std::string error;

private:
    std::unique_ptr<PrivateTmpfs> tmpfs_;
    std::unique_ptr<PrivateExt4> ext4_;
};

}  // namespace KivTest
