#pragma once

#include <string>

#include "FSGrabMsg.h"
#include "SnapshotTree.h"

namespace KivFileEvent {

// A watched tree as a snapshot sees it: the watch's UTF-8 path (empty for
// "/") and whether it reaches below the direct children.
struct TreeRoot {
    std::string path;
    bool recursive = false;
};

// The part of `path` below the tree's root, when the tree holds it by the
// grabber's rules; the root itself gives an empty `relative`.
bool RelativeTo(const TreeRoot& root, const std::string& path, std::string& relative);

enum class Verdict {
    Deliver,   // the event tells the consumer something new
    Suppress,  // a rescan already reported what it tells, or it is about an entry the consumer never had
    Replace,   // tell `replacement` instead
};

// Brings a snapshot up to date with one file event of the grabber, reading
// the entry's present state, and judges what the event still tells a
// consumer that has had the rescan differences reported so far. A directory
// that appears is read into the snapshot at once (it may have come with
// content), without reports of its own.
Verdict KeepCurrent(SnapshotTree& tree, const TreeRoot& root, const FSGrabMsg& event, FSGrabMsg& replacement);

}  // namespace KivFileEvent
