#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Identity of a file-system object as the kernel reports it: the filesystem's
// fsid (8 bytes), the handle type (4 bytes) and the handle bytes, packed into
// one string so that it hashes and compares as a whole. Handles of two
// filesystems, or of two handle types, never compare equal.
namespace KivFileEvent {

constexpr size_t kFilesystemIdBytes = 8;

// The 8 raw bytes of statfs' f_fsid; all zero for none (fanotify refuses to
// mark a filesystem whose fsid is zero).
class FilesystemId {
public:
    FilesystemId() = default;
    // The first 8 bytes, padded with zeros.
    explicit FilesystemId(std::string_view bytes) {
        for (size_t i = 0; i < bytes.size() && i < kFilesystemIdBytes; ++i) bytes_[i] = bytes[i];
    }
    std::string_view bytes() const { return std::string_view(bytes_.data(), bytes_.size()); }

    friend bool operator==(const FilesystemId& a, const FilesystemId& b) { return a.bytes_ == b.bytes_; }
    friend bool operator!=(const FilesystemId& a, const FilesystemId& b) { return a.bytes_ != b.bytes_; }
    friend bool operator<(const FilesystemId& a, const FilesystemId& b) { return a.bytes_ < b.bytes_; }

private:
    std::array<char, kFilesystemIdBytes> bytes_{};
};

// A distinct type, so that neither a fsid nor a name can stand in for one.
class FileHandleKey {
public:
    FileHandleKey() = default;  // none: the parent of what is known at the top
    explicit FileHandleKey(std::string bytes) : bytes_(std::move(bytes)) {}
    const std::string& bytes() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }
    void clear() { bytes_.clear(); }

    friend bool operator==(const FileHandleKey& a, const FileHandleKey& b) { return a.bytes_ == b.bytes_; }
    friend bool operator!=(const FileHandleKey& a, const FileHandleKey& b) { return a.bytes_ != b.bytes_; }
    friend bool operator<(const FileHandleKey& a, const FileHandleKey& b) { return a.bytes_ < b.bytes_; }

private:
    std::string bytes_;
};

FileHandleKey MakeFileHandleKey(const FilesystemId& fsid, int32_t handleType, const unsigned char* handle,
                                uint32_t handleBytes);

// The fsid part of a key; empty for a key too short to hold one.
FilesystemId FilesystemIdOfKey(const FileHandleKey& key);

// The fsid of the filesystem holding the open descriptor; false with errno set.
bool FilesystemIdOfDescriptor(int fd, FilesystemId& fsid);

// The key of the object at `path` relative to `dirFd` (an empty path names
// dirFd itself); *mountId receives the mount it was found on. False with errno set.
bool FileHandleKeyAt(int dirFd, const char* path, const FilesystemId& fsid, FileHandleKey& key, int* mountId);

// Opens the object named by the key through any descriptor on its filesystem.
// Returns the new descriptor (close-on-exec), or -1 with errno set: ESTALE
// when the object no longer exists.
int OpenFileHandleKey(int mountFd, const FileHandleKey& key, int flags);

}  // namespace KivFileEvent

template <>
struct std::hash<KivFileEvent::FileHandleKey> {
    size_t operator()(const KivFileEvent::FileHandleKey& key) const noexcept {
        return std::hash<std::string>()(key.bytes());
    }
};
