#pragma once

#include <string>

#include "SnapshotTree.h"

// Reaching a path of a watched tree without following a symbolic link
// anywhere on the way. Everyone who may write the tree could swap a
// directory on the way for a link to somewhere else, and the scan runs as
// root: a path string looked up whole would read names that were never in
// the tree.
namespace KivFileEvent {

// Opens the directory at the absolute `path` ("" is "/") one component at a
// time from "/", each with O_NOFOLLOW. The descriptor (close-on-exec, for
// reading), or -1 with errno set: ELOOP when a component is a link, ENOTDIR
// when it is no directory, EINVAL for a relative path or a ".." in it.
int OpenDirectoryNoFollow(const std::string& path);

// The state of the entry at the absolute `path`, reached as above (the entry
// itself is not followed either); false with errno set.
bool ReadPathState(SnapshotTree& tree, const std::string& path, EntryState& state);

}  // namespace KivFileEvent
