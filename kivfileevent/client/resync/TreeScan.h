#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ResyncReport.h"
#include "SnapshotTree.h"
#include "UniqueFd.h"

// Reads a directory tree from the filesystem into a SnapshotTree, a few
// thousand entries per step, so that a caller can keep other work going
// between steps. What it keeps follows the grabber's rules for what is
// reported: a name beginning with '.' is never an entry of its own, but
// a recursive scan still goes through such directories (their children are
// reported), kept as entries so that their children have a parent.
namespace KivFileEvent {

class TreeScan {
public:
    // Scans the directory at the absolute `path` into `tree` under its
    // directory entry `entry`. A recursive scan goes through all
    // subdirectories, one that is not only lists the directory itself. No
    // symbolic link is followed, on the way to `path` or below it: what the
    // scan reads is what lies inside the tree.
    TreeScan(SnapshotTree& tree, uint32_t entry, const std::string& path, bool recursive);

    // Scans about `budget` entries (whole directories); false once all is read.
    bool Step(size_t budget);
    bool Done() const { return pending_.empty(); }
    // Runs to the end.
    void Finish() {
        while (Step(65536)) {
        }
    }

    uint64_t Entries() const { return entries_; }
    // Directories that could not be read. One that vanished is no longer in
    // the tree; one that could not be listed stays, empty and marked
    // kUnreadable.
    const std::vector<ScanTrouble>& Troubles() const { return troubles_; }
    const std::vector<uint32_t>& Unreadable() const { return unreadable_; }

private:
    // A directory still to read: opened by `name` from its parent's
    // descriptor, never by its path, so that a directory on the way that is
    // swapped for a symbolic link meanwhile cannot lead the scan out of the
    // tree. Without a parent (the scan's first directory, or a parent whose
    // descriptor could not be kept) the path is walked without following.
    struct Pending {
        uint32_t entry;
        std::string path;  // for troubles, and the paths of its children
        std::shared_ptr<KivCore::UniqueFd> parent;
        std::string name;
    };
    size_t ScanDirectory(const Pending& directory);

    SnapshotTree& tree_;
    bool recursive_;
    bool replaceExisting_;
    std::vector<Pending> pending_;
    std::vector<ScanTrouble> troubles_;
    std::vector<uint32_t> unreadable_;
    uint64_t entries_ = 0;
};

// Reads the state of `name` in the directory `directoryFd` (AT_FDCWD for a
// path) without following a symbolic link; false with errno set.
bool ReadEntryState(SnapshotTree& tree, int directoryFd, const char* name, EntryState& state);

}  // namespace KivFileEvent
