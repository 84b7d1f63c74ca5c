#pragma once

#include <functional>
#include <string>
#include <vector>

#include "FSGrabMsg.h"
#include "SnapshotTree.h"

namespace KivFileEvent {

// Where a snapshot's tree lies and which of its changes it reports.
struct TreePlace {
    std::string root;  // absolute UTF-8 path of the watched directory; empty for "/"
    PathDescriptor descriptor;
    // Whether a change at this absolute path is this watch's to report: with
    // overlapping watches the grabber reports it under the first one only.
    std::function<bool(const std::string&)> reports;
};

std::string AbsolutePath(const std::string& root, const std::string& relative);

// Compares `old`, a snapshot kept current so far, with `fresh`, a new scan of
// the same tree that shares its device numbering, and appends the differences
// to `out` as file events marked fromRescan, in an order that a consumer can
// apply one after the other: each path means what the events before it have
// made of the tree. An entry of `old` whose inode turns up at another path is
// reported renamed; a file whose size, modification time or inode changed in
// place is reported modified; the rest is created or deleted. Children of a
// renamed directory that are still in it are not reported on their own.
//
// `unreadable` lists the directories of `fresh` that could not be listed:
// they take their old content, so that nothing in them reads as deleted.
// Afterwards every entry of `fresh` that was reported carries kAnnounced.
void DiffSnapshots(const SnapshotTree& old, SnapshotTree& fresh, const std::vector<uint32_t>& unreadable,
                   const TreePlace& place, std::vector<FSGrabMsg>& out);

// The entry at a relative path (components joined by '/'), or kNone.
uint32_t FindPath(const SnapshotTree& tree, const std::string& relative);

}  // namespace KivFileEvent
