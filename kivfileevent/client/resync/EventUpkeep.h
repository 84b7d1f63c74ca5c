#pragma once

#include <string>
#include <vector>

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

// What the upkeep found on disk that no event told of, as created events
// marked fromRescan: directories on the way to an event's entry (`before`
// it), and what a directory that appears from nowhere known holds (`after`).
struct UpkeepFindings {
    std::vector<FSGrabMsg> before;
    std::vector<FSGrabMsg> after;
};

// Brings a snapshot up to date with one file event of the grabber, reading
// the entry's present state, and judges what the event still tells a
// consumer that has had the rescan differences reported so far. The snapshot
// learns only what the consumer is told: a directory that appears is added
// empty, since the grabber reports what an arriving directory holds; where
// the upkeep itself has to read the disk, what it finds is in `findings`.
Verdict KeepCurrent(SnapshotTree& tree, const TreeRoot& root, const FSGrabMsg& event, FSGrabMsg& replacement,
                    UpkeepFindings& findings);

}  // namespace KivFileEvent
