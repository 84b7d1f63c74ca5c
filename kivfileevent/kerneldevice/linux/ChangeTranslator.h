#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <unordered_map>
#include <vector>

#include "DirectoryMap.h"
#include "FanotifyEventParser.h"
#include "KernelRecordBuffer.h"
#include "ToldTrees.h"
#include "TreeSource.h"
#include "WatchedPaths.h"

// Turns fanotify events into kernel records, in order, for the watched trees
// only: an event outside them is dropped as soon as it comes, by one look at
// its directory's handle. Directories' places change as the stream says, in
// its order, so each record carries the paths of its own time.
//
// A walk of the disk (a watch added, a tree moved in, a filesystem mounted,
// a loss) sees the present, which may be ahead of the events still queued.
// So after a walk every event is held until the kernel's queue has been read
// past it; the first event that tells where a walked directory was wins over
// the walk, and only then are the held events written.
//
// A tree that arrives (moved or exchanged in from where nothing was watched)
// is told whole: each entry its walk finds reads as created, right after the
// tree's own record. The events held behind that walk are then judged by
// what the reader has been told (ToldTrees), so that each is written only
// where it still tells something, in the form that does.
//
// After a read that found the queue empty, each directory that the read
// moved, and each name a rename left holding an object, is looked up by
// handle: one that does not stand where the stream put it (the kernel merged
// an event into an identical one still queued) reads as events dropped, and
// the trees are learned again.
//
// Not for two threads at once: the device clone keeps it under its lock, which
// both its owner's thread and its mount watcher take (the watcher only notes
// losses; walks stay in the owner's thread).
namespace KivFileEvent {

struct HoldLimits {
    // Events held at once, and taken after a walk before its hold ends, when
    // the queues' own counts are not known (SetQueueCount): the most that a
    // bounded queue of the kernel holds.
    size_t maxHeld = 16384;
    int64_t maxHoldNanoseconds = 2000000000;  // how long a walk may hold them
    // Directories listed at a time by the walk after a loss, between reads
    // of the kernel's queue, so that the stream goes on during that walk:
    // about 12 ms of listing on tmpfs.
    size_t walkSlice = 1024;
    // Events a hold keeps at most, whatever the queues say (about 660 bytes
    // each, so some 43 MB): past it the hold ends, as at its time bound, and
    // what the walk and the older events then disagree on reads as a loss.
    size_t maxKept = 65536;
};

class ChangeTranslator {
public:
    // Refers to all four without owning them; they must outlive it.
    ChangeTranslator(DirectoryMap& directories, const WatchedPaths& watches, TreeSource& disk,
                     KernelRecordBuffer& records, int32_t ownPid, HoldLimits limits);
    ChangeTranslator(const ChangeTranslator&) = delete;
    ChangeTranslator& operator=(const ChangeTranslator&) = delete;

    // Starts a new batch: a modify record is left out only when it repeats
    // the previous modify record of the same batch.
    void BeginBatch();
    // Said before each read of the kernel's queue, and after a read that found it empty.
    void ReadStarted();
    // How many events each of the kernel's queues holds now, by queue. A hold
    // then ends once what waited in every queue when its walk began has been
    // taken, however long the queues are.
    using QueueCounts = std::unordered_map<int, size_t>;
    void SetQueueCount(std::function<QueueCounts()> count) { queueCount_ = std::move(count); }
    // Said before each read of one of the kernel's queues: what Add takes
    // next comes from this one.
    void ReadingQueue(int queue);
    void QueueDrained();
    // Takes one event in kernel order; writes its records and, once nothing
    // holds them back, those of the events before it.
    void Add(KernelChange change);
    // Learns the trees below these directories (known to the map) and holds
    // what comes next, as after any walk.
    // `now` is monotonic time, from which the hold's bound runs.
    void LearnTrees(const std::vector<FileHandleKey>& tops, const WatchedPaths& watches, int64_t now);
    // Something changed in the watched trees that no event tells of: one
    // events-dropped record, after what is held.
    void NoteLoss();
    // Lets go of what the kernel has queued until then, called when the
    // stream shows a fault (a merge) and the trees are learned again: what
    // is still queued is older than the loss that covers it, and a reader
    // that looks again after the loss must not get it after its look.
    void SetQueueDiscard(std::function<void()> discard) { discardQueued_ = std::move(discard); }
    // Whether the queue was let go of since the last call: the events of
    // the read in hand are as old, and go too.
    bool TakeQueueDiscarded() {
        bool discarded = queueDiscarded_;
        queueDiscarded_ = false;
        return discarded;
    }
    // How many times the trees have been learned again after a loss.
    uint64_t Relearnings() const { return relearnings_; }
    // What the map holds is known to be wrong (a directory could not be
    // reached to be marked): one events-dropped record, and the trees are
    // learned again, as after a fault the stream shows.
    void LearnAgain() { Relearn(); }
    // Ends a hold that has lasted past the bound at monotonic time `now`.
    void Expire(int64_t now);
    // After a loss the trees are walked anew, a slice at a time: true while
    // some is left. Each slice holds what comes next, as after any walk.
    bool Walking() const { return walking_; }
    void ContinueWalk(int64_t now);

    // Directory renames looked up after the reads that saw them, and how
    // many of those found a merge.
    uint64_t PlacesChecked() const { return placesChecked_; }
    uint64_t MergesFound() const { return mergesFound_; }
    // Renames that could not be, by the places the stream gave.
    uint64_t ImpossibleRenames() const { return impossibleRenames_; }

    // True while events are held behind a walk.
    bool Holding() const { return holding_; }
    // True while a directory seemed out of place after the last read that
    // found the queue empty: the next such read tells.
    bool Checking() const { return suspect_; }
    // Monotonic time at which the hold runs out; 0 when nothing is held.
    int64_t NextDeadline() const;

private:
    void TryWrite(const KernelChange& change);
    void WriteRename(const KernelChange& change);
    // A rename from or to a directory without a mark (directory marks) of a
    // directory, or in a told tree: told as moved in or out where that is
    // sure; false where not.
    bool WriteUnpairedMove(const KernelChange& change);
    // Tells the tree of a directory that has just arrived: its entries as
    // created records, and holds what comes next.
    void ReportArrival(const FileHandleKey& directory, int32_t pid, int64_t timestamp, int64_t now);
    enum class Region { Normal, Told, Hidden };
    // Told: a directory whose entries the reader was told by a walk and
    // holds; Hidden: one the reader does not hold, inside such a tree.
    Region RegionOf(const FileHandleKey& directory);
    // Writes an event that touches a told tree as what it tells the reader;
    // false when it touches none and is written as usual.
    bool WriteToldEntry(const KernelChange& change);
    bool WriteToldRename(const KernelChange& change);
    // Whether a directory that holds `object` (not it) stands at that name.
    bool InsideToldAt(const FileHandleKey& object, const FileHandleKey& directory, const std::string& name) const;
    // The reader holds the told directory at `from`; the stream puts it at `to`.
    void MoveTold(const KernelChange& change, const FileHandleKey& fromDirectory, const std::string& fromName);
    void NoteToldWrite(const FileHandleKey& directory, const std::string& name, bool isDirectory,
                       const FileHandleKey& object);
    void NoteToldGone(const FileHandleKey& directory, const std::string& name);
    // The event put the directory where the map has it now: a walk's finding no more.
    void NotePlacedByEvent(const FileHandleKey& object, const FileHandleKey& directory, const std::string& name);
    // One record of an entry, under each path of its directory.
    void WriteEntry(int32_t type, int32_t pid, const FileHandleKey& directory, const std::string& name,
                    bool isDirectory, int64_t timestamp);
    // Whether the source's and destination's names lie in the same watches.
    bool SameWatches(const std::vector<DirectoryMap::BuiltPath>& from,
                     const std::vector<DirectoryMap::BuiltPath>& to) const;
    // What the batch moved, to be looked up once the queue reads empty.
    void NoteMoved(const KernelChange& change);
    void ForgetMoved(const FileHandleKey& directory, const std::string& name);
    void CheckPlaces();
    // A rename whose source is not where the stream last put its directory:
    // an identical rename was merged away while queued.
    // Also a removal of a directory from a name the stream never put it at.
    bool MergedBefore(const FileHandleKey& object, const FileHandleKey& directory, const std::string& name);
    // A rename no kernel makes, by the places the stream gave so far: a
    // directory into its own tree, or an entry onto a name above itself.
    bool CannotBe(const KernelChange& change) const;
    // Drops what is held and learns the trees again, after one dropped record.
    void Relearn();
    void Remember(const KernelChange& change);
    void WriteEntryEvent(const KernelChange& change);
    void WriteEntryChanges(const KernelChange& change, uint64_t kinds, const std::vector<DirectoryMap::BuiltPath>& at);
    void WriteModify(int32_t pid, const std::string& path, const RecordFileInfo& info, int64_t timestamp);
    // A record that could not be written (a path too long for one) reads as a loss.
    void AppendDroppedUnless(bool written);
    // The record buffer's, except that this process's own changes write nothing.
    bool AppendChange(int32_t type, int32_t pid, const std::string& path, const RecordFileInfo& info,
                      int64_t timestamp);
    bool AppendRename(int32_t pid, const std::string& source, const std::string& destination,
                      const RecordFileInfo& info, int64_t timestamp);
    void AppendDropped();
    bool EntryCounts(const FileHandleKey& directory, const std::string& name);
    // The map's one answer for an entry, with its paths; an entry that counts
    // in a directory no mount shows any more also writes an events-dropped record.
    DirectoryMap::Entry LookUpEntry(int32_t pid, const FileHandleKey& directory, const std::string& name,
                                    std::vector<DirectoryMap::BuiltPath>& paths);
    RecordFileInfo InfoOf(const KernelChange& change, const FileHandleKey& directory) const;
    bool IsSecondHalfOfExchange(const KernelChange& change) const;
    void ForgetRenamesOf(const FileHandleKey& directory, const std::string& name);
    // Writes the deferred write through that name of that object (of any,
    // when empty), under the directory's paths of now.
    void WriteDeferredModify(const FileHandleKey& directory, const std::string& name, const FileHandleKey& object,
                             const std::vector<DirectoryMap::BuiltPath>& directoryPaths);
    void Sight(const KernelChange& change);
    // `recount`: a walk between reads (a watch added), whose queues may have
    // grown since any count.
    void BeginHold(int64_t now, bool recount = false);
    void CountWaiting();
    // All that waited in the queues at the walk has been taken.
    bool PastWaiting() const;
    // Forgets every place and starts the walk that learns them again.
    void StartRelearning();
    // During that walk: learns from the disk where the change's directories
    // are that the walk has not reached yet; true when it did. One that
    // cannot be told ends the walk at once.
    bool PlaceUnwalked(const KernelChange& change);
    void FinishWalk();
    void EndHold();
    void Flush();
    void Overflow();

    DirectoryMap& directories_;
    const WatchedPaths& watches_;
    TreeSource& disk_;
    KernelRecordBuffer& records_;
    int32_t ownPid_;
    HoldLimits limits_;
    std::deque<KernelChange> held_;
    WalkFront recovery_;  // what is left of the walk after a loss
    bool walking_ = false;
    // Directories of that walk's time that LearnPlace found outside the
    // watched trees, so that their further events cost no look at the disk.
    std::unordered_set<FileHandleKey> placedNowhere_;
    std::vector<FileHandleKey> placedAhead_;  // LearnPlace's, kept for its capacity
    bool holding_ = false;
    bool readSinceWalk_ = false;  // a read began after the last walk
    // Some event taken may have been queued before the latest walk, which
    // may have marked the directory its rename left out: set by every walk
    // until a read begun after it finds the queue empty.
    bool walkUnsettled_ = false;
    bool readAfterWalk_ = false;
    bool plainWalkUnsettled_ = false;  // one of those walks told nothing (a watch added, a loss)
    // Directories those walks found in the watched trees, told or left to
    // their own renames.
    std::unordered_set<FileHandleKey> foundByWalk_;
    std::vector<FileHandleKey> leftFound_;  // WalkAndList's, kept for its capacity
    size_t addedSinceRead_ = 0;   // events taken since then
    std::function<QueueCounts()> queueCount_;
    // What each queue held at the last walk, less what was read from it
    // since. A second walk before the next read counts again at that read:
    // what waits then, no fewer than at the walk, as nothing else reads it.
    QueueCounts waitingAtWalk_;
    bool countDue_ = false;
    uint64_t reads_ = 0;      // reads of a queue begun
    uint64_t countedAt_ = 0;  // reads_ when the queues were counted; later reads take from the count
    bool counted_ = false;
    int readingQueue_ = -1;
    int64_t holdingSince_ = 0;
    int64_t lastSeen_ = 0;  // monotonic time of the latest event
    bool haveLastModify_ = false;
    int32_t lastModifyPid_ = 0;
    std::string lastModifyPath_;
    std::vector<DirectoryMap::BuiltPath> sourcePaths_, destinationPaths_;
    ToldTrees told_;
    bool toldReadStarted_ = false;  // a read began after the last arrival's walk

    // Renames since the queue last read empty, looked up once it does: each
    // directory moved (by handle: the map says where it stands now), and
    // each file that a rename put at a name no later event touched. A
    // mismatch is looked at again after one more read, since a change made
    // after the read shows on disk before its event is read.
    struct Moved {
        FileHandleKey directory;
        std::string name;
        FileHandleKey object;
        uint64_t mark = 0;  // records written before its rename
        int misses = 0;
    };
    std::unordered_map<FileHandleKey, Moved> movedDirectories_;
    // Directories moved out past a directory without a mark, by the place
    // they left: one that stands there again, unheard, was merged back.
    std::unordered_map<FileHandleKey, Moved> movedOut_;
    std::unordered_map<std::string, Moved> movedFiles_;  // by directory and name
    bool suspect_ = false;
    bool relearnDue_ = false;
    std::function<void()> discardQueued_;
    bool queueDiscarded_ = false;
    uint64_t relearnings_ = 0;
    uint64_t placesChecked_ = 0;
    uint64_t mergesFound_ = 0;
    uint64_t impossibleRenames_ = 0;

    // The renames written last. An exchange reaches us as two renames of the
    // same two names, swapped, each carrying its own object; a rename back
    // after a replace carries the same object both times.
    struct WrittenRename {
        int32_t pid = 0;
        FileHandleKey fromDirectory;
        std::string fromName;
        FileHandleKey toDirectory;
        std::string toName;
        FileHandleKey object;
    };
    std::deque<WrittenRename> recentRenames_;

    // Writes through a name that held nothing when they were read. Either the
    // file never had that name (an O_TMPFILE file, which the kernel names
    // "#<inode>"), and they are never reported, or an event that removes the
    // name follows, and they are written just before it.
    struct DeferredModify {
        FileHandleKey directory;
        std::string name;
        FileHandleKey object;
        int32_t pid = 0;
        RecordFileInfo info;
        int64_t timestamp = 0;
    };
    std::deque<DeferredModify> deferredModifies_;
};

}  // namespace KivFileEvent
