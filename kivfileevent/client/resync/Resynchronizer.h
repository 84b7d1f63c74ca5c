#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "EventUpkeep.h"
#include "FSGrabMsg.h"
#include "ResyncReport.h"
#include "SnapshotTree.h"
#include "TreeScan.h"

// Turns a loss of events into the exact list of changes. Watches that ask
// for it keep a snapshot of their tree, current with the events. After a
// dropped-events message every such tree is rescanned, a step at a time, and
// the differences come out as events marked fromRescan, closed by one
// ResyncDone message. Events that arrive meanwhile wait, and come out after
// it, without those that only repeat what the rescan reported.
namespace KivFileEvent {

class Resynchronizer {
public:
    Resynchronizer();
    ~Resynchronizer();
    Resynchronizer(const Resynchronizer&) = delete;
    Resynchronizer& operator=(const Resynchronizer&) = delete;

    // Every watch of the client, in the order they were added, since with
    // overlapping watches the first one reports; `keepSnapshot` reads its
    // tree now.
    void AddWatch(const PathDescriptor& watch, bool keepSnapshot);
    void RemoveWatch(const PathDescriptor& watch);
    // Some watch keeps a snapshot.
    bool Active() const;

    // A message from the grabber, in the order they came.
    void Take(const FSGrabMsg& msg);
    // The next message for the parent.
    bool Next(FSGrabMsg& msg);
    bool HasOutput() const { return !output_.empty(); }

    bool Rescanning() const { return rescanning_; }
    // Scans a few thousand entries of the rescan under way.
    void Step();
    RescanProgress Progress() const;
    // Directories that could not be read since the last call.
    std::vector<ScanTrouble> TakeTroubles();

    // Entries and heap bytes of all snapshots.
    size_t Entries() const;
    size_t MemoryBytes() const;

private:
    struct Watch {
        PathDescriptor descriptor;
        TreeRoot root;
        std::unique_ptr<SnapshotTree> tree;
    };

    void Process(const FSGrabMsg& msg);
    void Hold(const FSGrabMsg& msg);
    void StartRescan();
    bool NextWatchToScan();
    void FinishWatch();
    void Release();
    bool FirstOwner(size_t watch, const std::string& path) const;
    void NoteTroubles(const TreeScan& scan);

    std::vector<Watch> watches_;
    size_t snapshots_ = 0;  // watches_ that keep a tree: asked once per message
    std::deque<FSGrabMsg> output_;
    std::deque<FSGrabMsg> held_;
    bool rescanning_ = false;
    size_t rescanWatch_ = 0;
    std::unique_ptr<SnapshotTree> fresh_;
    std::unique_ptr<TreeScan> scan_;
    uint64_t scannedBefore_ = 0;
    std::vector<ScanTrouble> troubles_;
};

}  // namespace KivFileEvent
