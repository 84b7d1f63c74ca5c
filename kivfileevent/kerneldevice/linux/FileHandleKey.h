#pragma once

#include <cstdint>
#include <string>

// Identity of a file-system object as the kernel reports it: the filesystem's
// fsid (8 bytes), the handle type (4 bytes) and the handle bytes, packed into
// one string so that it hashes and compares as a whole. Handles of two
// filesystems, or of two handle types, never compare equal.
namespace KivFileEvent {

using FileHandleKey = std::string;
using FilesystemId = std::string;  // the 8 raw bytes of statfs' f_fsid

constexpr size_t kFilesystemIdBytes = 8;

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
