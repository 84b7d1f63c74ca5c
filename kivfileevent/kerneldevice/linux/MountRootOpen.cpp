#include "MountRootOpen.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KivFileEvent {

KivCore::UniqueFd OpenMountRoot(const MountEntry& mount, int flags) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // An O_PATH open asks nothing of the filesystem it ends on, so a hanging
    // one cannot hold us before the check below.
    KivCore::UniqueFd named(
        static_cast<int>(syscall(SYS_openat2, AT_FDCWD, mount.mountPoint.c_str(), &how, sizeof how)));
    if (!named) return named;
    struct statx status {};
    if (statx(named.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) != 0) return {};
    bool isRoot = (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
                  (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if ((status.stx_mask & STATX_MNT_ID) == 0 || status.stx_mnt_id != static_cast<uint64_t>(mount.mountId) || !isRoot) {
        errno = ESTALE;
        return {};
    }
    if ((flags & O_PATH) != 0) return named;
    // "." from a descriptor that only names the directory opens that very
    // directory, with no path walked again.
    return KivCore::UniqueFd(openat(named.get(), ".", flags | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace KivFileEvent
