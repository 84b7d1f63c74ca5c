/*
 * Builds and uses the byte-string keys that identify file-system objects. MakeFileHandleKey is the
 * one place that packs a key, both for handles found in fanotify records and for handles asked for
 * by path through FileHandleKeyAt, so the two kinds compare equal for the same object.
 * OpenFileHandleKey goes the other way and unpacks a key into a handle the kernel can open.
 */
#include "FileHandleKey.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>

namespace KivFileEvent {

namespace {

constexpr size_t kTypeBytes = 4;
// The kernel's own handles stay far below this; one fixed buffer keeps the
// calls free of allocation.
constexpr unsigned kHandleCapacity = 128;
#ifdef AT_HANDLE_FID
constexpr int kHandleFid = AT_HANDLE_FID;
#else
constexpr int kHandleFid = 0x200;
#endif

// file_handle ends in an array without a size of its own, so the storage adds room for the handle
// bytes behind the header.
struct HandleBuffer {
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + kHandleCapacity];
    file_handle* get() { return reinterpret_cast<file_handle*>(storage); }
};

}  // namespace

FileHandleKey MakeFileHandleKey(const FilesystemId& fsid, int32_t handleType, const unsigned char* handle,
                                uint32_t handleBytes) {
    std::string key;
    // An 8-byte handle gives a key of 8 + 4 + 8 = 20 bytes.
    key.reserve(kFilesystemIdBytes + kTypeBytes + handleBytes);
    key.append(fsid.bytes());
    char type[kTypeBytes];
    std::memcpy(type, &handleType, kTypeBytes);
    key.append(type, kTypeBytes);
    key.append(reinterpret_cast<const char*>(handle), handleBytes);
    return FileHandleKey(std::move(key));
}

FilesystemId FilesystemIdOfKey(const FileHandleKey& key) {
    if (key.bytes().size() < kFilesystemIdBytes) return FilesystemId();
    // The constructor copies no more than the first 8 bytes, so the whole key can be passed.
    return FilesystemId(key.bytes());
}

bool FilesystemIdOfDescriptor(int fd, FilesystemId& fsid) {
    struct statfs info;
    if (fstatfs(fd, &info) != 0) return false;
    static_assert(sizeof(info.f_fsid) == kFilesystemIdBytes, "fsid is two 32-bit words");
    fsid = FilesystemId(std::string_view(reinterpret_cast<const char*>(&info.f_fsid), kFilesystemIdBytes));
    return true;
}

bool FileHandleKeyAt(int dirFd, const char* path, const FilesystemId& fsid, FileHandleKey& key, int* mountId) {
    HandleBuffer buffer;
    file_handle* handle = buffer.get();
    // On input this is the room available; the call replaces it with the size used, which is what
    // goes into the key. A handle that needs more makes the call fail.
    handle->handle_bytes = kHandleCapacity;
    int ignoredMount = 0;
    // The handle that fanotify reports, also where the filesystem's own
    // handles cannot be opened again (overlayfs) or it has none (FUSE
    // without export support); where both exist they are the same bytes.
    int flags = (path[0] == '\0' ? AT_EMPTY_PATH : 0) | kHandleFid;
    // The kernel writes a mount id in any case, hence the local stand-by when the caller wants
    // none. `key` is untouched on failure.
    if (name_to_handle_at(dirFd, path, handle, mountId ? mountId : &ignoredMount, flags) != 0) return false;
    key = MakeFileHandleKey(fsid, handle->handle_type, handle->f_handle, handle->handle_bytes);
    return true;
}

int OpenFileHandleKey(int mountFd, const FileHandleKey& key, int flags) {
    const std::string& bytes = key.bytes();
    // A 20-byte key leaves 8 handle bytes. One of 12 bytes or fewer leaves 0 and is refused below,
    // as is a handle too large for the buffer.
    size_t handleBytes =
        bytes.size() < kFilesystemIdBytes + kTypeBytes ? 0 : bytes.size() - kFilesystemIdBytes - kTypeBytes;
    if (mountFd < 0 || handleBytes == 0 || handleBytes > kHandleCapacity) {
        errno = EINVAL;
        return -1;
    }
    HandleBuffer buffer;
    file_handle* handle = buffer.get();
    handle->handle_bytes = static_cast<unsigned>(handleBytes);
    std::memcpy(&handle->handle_type, bytes.data() + kFilesystemIdBytes, kTypeBytes);
    std::memcpy(handle->f_handle, bytes.data() + kFilesystemIdBytes + kTypeBytes, handleBytes);
    // The key's fsid is not compared with mountFd: the caller has to pass a descriptor on the
    // right filesystem.
    return open_by_handle_at(mountFd, handle, flags | O_CLOEXEC);
}

}  // namespace KivFileEvent
