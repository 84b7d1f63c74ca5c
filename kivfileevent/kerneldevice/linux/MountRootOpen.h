#pragma once

#include "MountTable.h"
#include "UniqueFd.h"

// Opens the directory a mount shows at its mount point, as the mount table
// names it. The point's path runs through directories that other users may
// write, so no symbolic link on it is followed, and what the path leads to
// is checked to be that mount's root before anything is asked of the
// filesystem behind it: a path swapped to lead into another mount (a FUSE
// mount whose daemon never answers, say) is refused unopened.
namespace KivFileEvent {

// `flags`: O_PATH for a descriptor that only names the directory, or the
// flags of a real open (O_RDONLY, ...). Close-on-exec either way. Invalid,
// with errno set, when the path no longer leads to the mount's root (ESTALE)
// or cannot be followed (ELOOP for a link on it).
KivCore::UniqueFd OpenMountRoot(const MountEntry& mount, int flags);

}  // namespace KivFileEvent
