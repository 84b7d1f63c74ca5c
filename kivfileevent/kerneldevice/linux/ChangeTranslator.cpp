#include "ChangeTranslator.h"

#include <algorithm>
#include <sys/fanotify.h>
#include <sys/stat.h>

namespace KivFileEvent {

namespace {

constexpr uint64_t kEntryChanges = FAN_CREATE | FAN_MODIFY | FAN_DELETE;
// The two halves of an exchange are queued one right after the other, so a
// few renames back is far enough to look for the first.
constexpr size_t kRecentRenames = 16;
constexpr size_t kDeferredModifies = 1024;

bool IsDirectory(const KernelChange& change) {
    return (change.mask & FAN_ONDIR) != 0;
}

// The kernel's stand-in name for a file that has none (O_TMPFILE): "#" and
// the inode number. Only such a name is worth asking the disk about; what it
// holds, not the name, decides.
bool MayBeUnnamed(const std::string& name) {
    return name.size() > 1 && name[0] == '#' &&
           std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ChangeTranslator::ChangeTranslator(DirectoryMap& directories, const WatchedPaths& watches, TreeSource& disk,
                                   KernelRecordBuffer& records, int32_t ownPid, HoldLimits limits)
    : directories_(directories), watches_(watches), disk_(disk), records_(records), ownPid_(ownPid), limits_(limits) {}

void ChangeTranslator::BeginBatch() {
    haveLastModify_ = false;
    lastModifyPath_.clear();
}

void ChangeTranslator::ReadStarted() {
    queueDiscarded_ = false;
    if (holding_ && !readSinceWalk_) {
        readSinceWalk_ = true;
        addedSinceRead_ = 0;
    }
    if (walkUnsettled_) readAfterWalk_ = true;
    if (!told_.Empty()) toldReadStarted_ = true;
}

void ChangeTranslator::ReadingQueue(int queue) {
    readingQueue_ = queue;
    ++reads_;
    if (!holding_ || !queueCount_) return;
    if (countDue_) {
        CountWaiting();
        countedAt_ = reads_ - 1;  // this read takes from the count
    }
    // Nothing that waited at the walk is left in the kernel: what is held
    // has all been sighted.
    if (counted_ && PastWaiting()) EndHold();
}

void ChangeTranslator::CountWaiting() {
    waitingAtWalk_ = queueCount_();
    countDue_ = false;
    counted_ = true;
    countedAt_ = reads_;
}

bool ChangeTranslator::PastWaiting() const {
    for (const auto& waiting : waitingAtWalk_)
        if (waiting.second > 0) return false;
    return true;
}

void ChangeTranslator::QueueDrained() {
    // Everything queued before the walk has now been taken.
    if (holding_ && readSinceWalk_) EndHold();
    if (holding_) return;
    // Everything taken from now on was queued after every walk so far.
    if (walkUnsettled_ && readAfterWalk_) {
        walkUnsettled_ = false;
        plainWalkUnsettled_ = false;
        foundByWalk_.clear();
    }
    // What was queued before the last arrival's walk has all been written.
    if (toldReadStarted_ && held_.empty()) told_.Clear();
    CheckPlaces();
}

void ChangeTranslator::Add(KernelChange change) {
    if (change.mask & FAN_Q_OVERFLOW) {
        Overflow();
        return;
    }
    // This process's own changes are never reported, but where its
    // directories are still has to be known.
    if (change.pid == ownPid_ && !IsDirectory(change)) return;
    lastSeen_ = change.receivedAt;
    // Ahead of the walk: what the disk says now is learned as a walk's
    // finding, which the events still queued may correct.
    if (walking_ && PlaceUnwalked(change)) BeginHold(change.receivedAt);
    if (!holding_) {
        TryWrite(change);
        if (relearnDue_) Relearn();
        return;
    }
    Sight(change);
    held_.push_back(std::move(change));
    if (readSinceWalk_) ++addedSinceRead_;
    if (held_.size() >= limits_.maxKept) {
        EndHold();
        return;
    }
    if (queueCount_) {
        // An unbounded queue may hold far more than any fixed number: the
        // hold ends once the last event that waited at the walk is taken.
        if (!counted_ || reads_ <= countedAt_) return;
        auto waiting = waitingAtWalk_.find(readingQueue_);
        if (waiting != waitingAtWalk_.end() && waiting->second > 0 && --waiting->second == 0 && PastWaiting())
            EndHold();
        return;
    }
    // A bounded queue holds no more than maxHeld events, so that many taken
    // after the walk reach past all that was queued before it.
    if (held_.size() >= limits_.maxHeld || addedSinceRead_ >= limits_.maxHeld) EndHold();
}

void ChangeTranslator::LearnTrees(const std::vector<FileHandleKey>& tops, const WatchedPaths& watches, int64_t now) {
    if (tops.empty()) return;
    for (const FileHandleKey& top : tops) disk_.Walk(top, directories_, watches);
    plainWalkUnsettled_ = true;
    BeginHold(now, true);
}

void ChangeTranslator::NoteLoss() {
    if (!holding_) {
        AppendDropped();
        return;
    }
    KernelChange marker;
    marker.lossHere = true;
    held_.push_back(std::move(marker));
}

void ChangeTranslator::Expire(int64_t now) {
    if (holding_ && now - holdingSince_ >= limits_.maxHoldNanoseconds) EndHold();
}

int64_t ChangeTranslator::NextDeadline() const {
    return holding_ ? std::max<int64_t>(holdingSince_ + limits_.maxHoldNanoseconds, 1) : 0;
}

void ChangeTranslator::Sight(const KernelChange& change) {
    if (!IsDirectory(change) || change.target.empty()) return;
    if (change.mask & FAN_RENAME) {
        if (!change.oldDirectory.empty())
            directories_.Sight(change.target, change.oldDirectory, change.oldName);
        // Moved in past a directory without a mark: until then where no
        // directory of the stream holds it, whatever later events say.
        else if (!change.newDirectory.empty() && !directories_.Knows(change.target))
            directories_.Sight(change.target, FileHandleKey(), std::string());
    } else if (!change.directory.empty() && !change.name.empty()) {
        directories_.Sight(change.target, change.directory, change.name);
    }
}

void ChangeTranslator::BeginHold(int64_t now, bool recount) {
    bool counting = holding_ && counted_;
    if (!holding_) {
        holding_ = true;
        holdingSince_ = now;
    }
    readSinceWalk_ = false;
    addedSinceRead_ = 0;
    if (queueCount_) {
        // Counted once per read at most: the count is a look at every queue,
        // which the kernel makes event by event. A walk after one already
        // counted since the last read is counted again at the next read.
        if (recount || !counting || countedAt_ != reads_) {
            CountWaiting();
        } else {
            counted_ = false;
            countDue_ = true;
        }
    }
    walkUnsettled_ = true;
    readAfterWalk_ = false;
    // Events already taken come after the walk's start or before it; either
    // way the first that tells of a walked directory knows better than the walk.
    for (const KernelChange& change : held_) Sight(change);
}

void ChangeTranslator::EndHold() {
    holding_ = false;
    directories_.Settle();
    Flush();
}

void ChangeTranslator::Flush() {
    while (!holding_ && !held_.empty()) {
        KernelChange change = std::move(held_.front());
        held_.pop_front();
        TryWrite(change);
        if (relearnDue_) Relearn();
    }
}

void ChangeTranslator::Overflow() {
    // Whatever was held before the loss goes now, as well as it can, the
    // second half of an exchange with its first.
    while (holding_) EndHold();
    recentRenames_.clear();
    deferredModifies_.clear();
    movedDirectories_.clear();
    movedFiles_.clear();
    movedOut_.clear();
    foundByWalk_.clear();
    suspect_ = false;
    AppendDropped();
    // Directories may have moved or gone unseen while events were lost.
    told_.Clear();
    StartRelearning();
}

void ChangeTranslator::StartRelearning() {
    ++relearnings_;
    // Learned anew a slice at a time between reads, and those that events
    // name before the walk reaches them are looked up at once.
    directories_.Clear();
    recovery_ = disk_.StartWalkAll();
    walking_ = true;
    placedNowhere_.clear();
    ContinueWalk(lastSeen_);
}

void ChangeTranslator::ContinueWalk(int64_t now) {
    if (!walking_) return;
    disk_.WalkOn(recovery_, directories_, watches_, limits_.walkSlice);
    plainWalkUnsettled_ = true;
    if (recovery_.Done()) {
        walking_ = false;
        placedNowhere_.clear();
    }
    BeginHold(now);
}

void ChangeTranslator::FinishWalk() {
    disk_.WalkOn(recovery_, directories_, watches_, SIZE_MAX);
    plainWalkUnsettled_ = true;
    walking_ = false;
    placedNowhere_.clear();
}

bool ChangeTranslator::PlaceUnwalked(const KernelChange& change) {
    constexpr size_t kPlacedNowhereKept = 65536;
    bool learned = false;
    // The directory an event makes or moves too: one the walk has not
    // reached would otherwise read as arriving from outside the watches.
    const FileHandleKey none;
    const FileHandleKey* target = IsDirectory(change) ? &change.target : &none;
    for (const FileHandleKey* directory : {&change.directory, &change.oldDirectory, &change.newDirectory, target}) {
        if (directory->empty() || directories_.Knows(*directory) || placedNowhere_.count(*directory)) continue;
        placedAhead_.clear();
        PlaceFound found = disk_.LearnPlace(*directory, directories_, watches_, placedAhead_);
        plainWalkUnsettled_ = true;
        // Learned here, not by the walk, which may have passed where they
        // are now: what they hold is listed by the walk too.
        for (FileHandleKey& ahead : placedAhead_) recovery_.pending.push_back({std::move(ahead), false});
        if (found == PlaceFound::Unsure) {
            // Not to be guessed at: the rest of the walk tells, now.
            FinishWalk();
            return true;
        }
        if (found == PlaceFound::Learned) {
            learned = true;
        } else {
            if (placedNowhere_.size() >= kPlacedNowhereKept) placedNowhere_.clear();
            placedNowhere_.insert(*directory);
        }
    }
    return learned;
}

void ChangeTranslator::AppendDroppedUnless(bool written) {
    if (!written) AppendDropped();
}

bool ChangeTranslator::AppendChange(int32_t type, int32_t pid, const std::string& path, const RecordFileInfo& info,
                                    int64_t timestamp) {
    return pid == ownPid_ || records_.AppendChange(type, pid, path, info, timestamp);
}

bool ChangeTranslator::AppendRename(int32_t pid, const std::string& source, const std::string& destination,
                                    const RecordFileInfo& info, int64_t timestamp) {
    return pid == ownPid_ || records_.AppendRename(pid, source, destination, info, timestamp);
}

void ChangeTranslator::AppendDropped() {
    records_.AppendEventsDropped();
}

bool ChangeTranslator::EntryCounts(const FileHandleKey& directory, const std::string& name) {
    return directories_.LookUpEntry(directory, name, nullptr) != DirectoryMap::Entry::Outside;
}

DirectoryMap::Entry ChangeTranslator::LookUpEntry(int32_t pid, const FileHandleKey& directory, const std::string& name,
                                                  std::vector<DirectoryMap::BuiltPath>& paths) {
    DirectoryMap::Entry entry = directories_.LookUpEntry(directory, name, &paths);
    // Known, so once watched, but no mount shows it now.
    if (entry == DirectoryMap::Entry::Unplaced && pid != ownPid_) AppendDropped();
    return entry;
}

RecordFileInfo ChangeTranslator::InfoOf(const KernelChange& change, const FileHandleKey& directory) const {
    RecordFileInfo info;
    info.dev = disk_.DeviceOf(FilesystemIdOfKey(directory));
    // The event's own type: directory or not, whatever the name holds by now.
    info.mode = IsDirectory(change) ? S_IFDIR : S_IFREG;
    return info;
}

bool ChangeTranslator::IsSecondHalfOfExchange(const KernelChange& change) const {
    if (change.target.empty()) return false;
    for (const WrittenRename& earlier : recentRenames_)
        if (earlier.pid == change.pid && earlier.toDirectory == change.oldDirectory &&
            earlier.toName == change.oldName && earlier.fromDirectory == change.newDirectory &&
            earlier.fromName == change.newName && earlier.object != change.target)
            return true;
    return false;
}

void ChangeTranslator::ForgetRenamesOf(const FileHandleKey& directory, const std::string& name) {
    recentRenames_.erase(std::remove_if(recentRenames_.begin(), recentRenames_.end(),
                                        [&](const WrittenRename& rename) {
                                            return (rename.fromDirectory == directory && rename.fromName == name) ||
                                                   (rename.toDirectory == directory && rename.toName == name);
                                        }),
                         recentRenames_.end());
}

void ChangeTranslator::WriteDeferredModify(const FileHandleKey& directory, const std::string& name,
                                           const FileHandleKey& object,
                                           const std::vector<DirectoryMap::BuiltPath>& directoryPaths) {
    // Every one of them: a later event through the same name would find the rest.
    for (auto deferred = deferredModifies_.begin(); deferred != deferredModifies_.end();) {
        if (deferred->directory != directory || deferred->name != name ||
            (!object.empty() && deferred->object != object)) {
            ++deferred;
            continue;
        }
        DeferredModify write = std::move(*deferred);
        deferred = deferredModifies_.erase(deferred);
        // As any write, told only to a file the reader holds: a told tree
        // shows what the disk held when it was walked.
        if (!told_.Empty()) {
            Region region = RegionOf(directory);
            std::optional<ToldTrees::Told> had = region == Region::Told ? told_.Find(directory, name) : std::nullopt;
            if (region == Region::Hidden || (region == Region::Told && (!had || had->directory))) continue;
        }
        // Written now, so with the paths of now: the directory may have moved since.
        for (const DirectoryMap::BuiltPath& built : directoryPaths)
            WriteModify(write.pid, JoinPath(built.path, name), write.info, write.timestamp);
    }
}

void ChangeTranslator::WriteModify(int32_t pid, const std::string& path, const RecordFileInfo& info,
                                   int64_t timestamp) {
    if (haveLastModify_ && lastModifyPid_ == pid && lastModifyPath_ == path) return;
    AppendDroppedUnless(AppendChange(FSE_CONTENT_MODIFIED, pid, path, info, timestamp));
    haveLastModify_ = true;
    lastModifyPid_ = pid;
    lastModifyPath_ = path;
}

bool ChangeTranslator::SameWatches(const std::vector<DirectoryMap::BuiltPath>& from,
                                   const std::vector<DirectoryMap::BuiltPath>& to) const {
    // The watches whose tree or directory holds an entry of these paths.
    auto covering = [&](const std::vector<DirectoryMap::BuiltPath>& paths) {
        std::vector<std::string> watches;
        for (const DirectoryMap::BuiltPath& built : paths) {
            const std::string& directory = built.path;
            if (watches_.Flats().count(directory)) watches.push_back("f" + directory);
            if (watches_.Trees().count("/")) watches.push_back("r/");
            for (size_t slash = 0; (slash = directory.find('/', slash + 1)) != std::string::npos;)
                if (watches_.Trees().count(directory.substr(0, slash)))
                    watches.push_back("r" + directory.substr(0, slash));
            if (directory != "/" && watches_.Trees().count(directory)) watches.push_back("r" + directory);
        }
        std::sort(watches.begin(), watches.end());
        watches.erase(std::unique(watches.begin(), watches.end()), watches.end());
        return watches;
    };
    return covering(from) == covering(to);
}

void ChangeTranslator::Remember(const KernelChange& change) {
    ForgetRenamesOf(change.oldDirectory, change.oldName);
    ForgetRenamesOf(change.newDirectory, change.newName);
    recentRenames_.push_back(
        {change.pid, change.oldDirectory, change.oldName, change.newDirectory, change.newName, change.target});
    if (recentRenames_.size() > kRecentRenames) recentRenames_.pop_front();
}

void ChangeTranslator::WriteRename(const KernelChange& change) {
    if (change.oldDirectory.empty() && change.newDirectory.empty()) {
        AppendDropped();  // nothing to place it by, ever
        return;
    }
    // Each side through every mount that shows it, in one look each; a side
    // outside the watched trees reads as a removal or a creation of the other.
    // Under directory marks the kernel leaves out the side whose directory
    // has no mark: one outside the watched trees, or one made there and not
    // marked yet, whose listing once marked told what it held by then. Either
    // way the reader knows nothing there, so it reads as outside too
    // (WriteUnpairedMove first makes sure of that).
    sourcePaths_.clear();
    destinationPaths_.clear();
    DirectoryMap::Entry fromEntry = change.oldDirectory.empty()
                                        ? DirectoryMap::Entry::Outside
                                        : directories_.LookUpEntry(change.oldDirectory, change.oldName, &sourcePaths_);
    DirectoryMap::Entry toEntry = change.newDirectory.empty() ? DirectoryMap::Entry::Outside
                                                              : directories_.LookUpEntry(change.newDirectory,
                                                                                         change.newName,
                                                                                         &destinationPaths_);
    bool directory = IsDirectory(change);
    bool movesDirectory = directory && !change.target.empty();
    if (fromEntry == DirectoryMap::Entry::Outside && toEntry == DirectoryMap::Entry::Outside) return;
    // Known, so once watched, but no mount shows it now.
    for (DirectoryMap::Entry side : {fromEntry, toEntry})
        if (side == DirectoryMap::Entry::Unplaced && change.pid != ownPid_) AppendDropped();

    Relevance before = movesDirectory ? directories_.RelevanceOf(change.target) : Relevance::Outside;
    RecordFileInfo info = InfoOf(change, change.newDirectory);
    WriteDeferredModify(change.oldDirectory, change.oldName, change.target, sourcePaths_);
    // A rename over a name ends what that name held, whatever it was (the
    // first half of an exchange too).
    WriteDeferredModify(change.newDirectory, change.newName, FileHandleKey(), destinationPaths_);
    bool secondHalf = IsSecondHalfOfExchange(change);
    int32_t created = directory ? FSE_CREATE_DIR : FSE_CREATE_FILE;
    // Between two watches: the reader of each hears of its own side, the
    // destination's with what the entry holds.
    bool between = !secondHalf && !sourcePaths_.empty() && !destinationPaths_.empty() &&
                   !SameWatches(sourcePaths_, destinationPaths_);
    if (between) {
        for (const DirectoryMap::BuiltPath& source : sourcePaths_)
            AppendDroppedUnless(
                AppendChange(FSE_DELETE, change.pid, JoinPath(source.path, change.oldName), info, change.timestamp));
        sourcePaths_.clear();
    }
    ForgetRenamesOf(change.oldDirectory, change.oldName);
    ForgetRenamesOf(change.newDirectory, change.newName);
    std::vector<bool> paired(destinationPaths_.size(), false);
    for (const DirectoryMap::BuiltPath& source : sourcePaths_) {
        std::string from = JoinPath(source.path, change.oldName);
        size_t match = 0;
        while (match < destinationPaths_.size() &&
               (paired[match] || destinationPaths_[match].mountId != source.mountId))
            ++match;
        if (match == destinationPaths_.size()) {
            if (!secondHalf) AppendDroppedUnless(AppendChange(FSE_DELETE, change.pid, from, info, change.timestamp));
            continue;
        }
        paired[match] = true;
        std::string to = JoinPath(destinationPaths_[match].path, change.newName);
        // The first half of an exchange was written as a rename over this
        // name, which a reader takes to replace what the other name held;
        // that object reappears here.
        if (secondHalf)
            AppendDroppedUnless(AppendChange(created, change.pid, to, info, change.timestamp));
        else
            AppendDroppedUnless(AppendRename(change.pid, from, to, info, change.timestamp));
    }
    bool createdHere = secondHalf || between;
    for (size_t i = 0; i < destinationPaths_.size(); ++i)
        if (!paired[i]) {
            AppendDroppedUnless(AppendChange(created, change.pid, JoinPath(destinationPaths_[i].path, change.newName),
                                             info, change.timestamp));
            createdHere = true;
        }
    if (!secondHalf) Remember(change);
    // Moved out past a directory without a mark: WriteUnpairedMove forgets its tree.
    if (!movesDirectory || change.newDirectory.empty()) return;
    directories_.Place(change.target, change.newDirectory, change.newName);
    // A tree that comes from where nothing was watched, or that the reader
    // has not seen under this name, is told whole now; what was queued
    // meanwhile may know better where its parts were.
    if (directories_.RelevanceOf(change.target) > before ||
        (createdHere && !destinationPaths_.empty() && directories_.RelevanceOf(change.target) != Relevance::Outside))
        ReportArrival(change.target, change.pid, change.timestamp, change.receivedAt);
}

bool ChangeTranslator::WriteUnpairedMove(const KernelChange& change) {
    const FileHandleKey& object = change.target;
    bool directory = IsDirectory(change);
    // During the walk after a loss the map is still being learned.
    if (directory && (object.empty() || walking_)) return false;
    bool in = change.oldDirectory.empty();
    const FileHandleKey& side = in ? change.newDirectory : change.oldDirectory;
    const std::string& name = in ? change.newName : change.oldName;
    // In a told tree the reader holds what its walk listed: the side must
    // be where the reader holds that name, or nothing is sure.
    Region region = told_.Empty() ? Region::Normal : RegionOf(side);
    if (region == Region::Hidden) return false;
    std::optional<ToldTrees::Told> had = region == Region::Told ? told_.Find(side, name) : std::nullopt;
    // The second half of an exchange leaves the name to what its first brought.
    bool secondHalf = IsSecondHalfOfExchange(change);
    auto noteTold = [&] {
        if (region != Region::Told || (!in && secondHalf)) return;
        if (in)
            NoteToldWrite(side, name, directory, object);
        else
            NoteToldGone(side, name);
    };
    if (!in && region == Region::Told &&
        (!had || had->directory != directory || (directory && !had->object.empty() && had->object != object)))
        return false;
    // A file is a name and no more: created or deleted where its side is marked.
    if (!directory) {
        WriteRename(change);
        noteTold();
        return true;
    }
    std::vector<FileHandleKey> forgotten;
    FileHandleKey parent;
    std::string at;
    bool placed = directories_.PlaceOf(object, parent, at);
    if (in) {
        // No walk found it elsewhere in the watched trees, or the map would
        // have it there: the reader holds nothing of it but what stands at
        // this name, wherever it came from (a directory beside the watch, or
        // one inside not marked yet, whose listing came after it left). It
        // arrives, told whole as it is now.
        bool here = placed && parent == side && at == name;
        if (!here && (directories_.RelevanceOf(object) != Relevance::Outside || told_.Tracks(object))) return false;
        // Known from before it left, with what it held then: learned anew.
        if (!directories_.ForgetTree(object, forgotten)) return false;
        for (const FileHandleKey& key : forgotten) told_.Lost(key);
        movedOut_.erase(object);
        NoteMoved(change);
        WriteRename(change);
        noteTold();
        return true;
    }
    // Where the stream put it, not where a walk found it ahead of the stream.
    if (!placed || parent != side || at != name) return false;
    // A walk since the rename may have found it back inside the watched
    // trees (moved into a directory there not marked yet, whose event came
    // before): sure only when no walk since found it, and every such walk
    // said what it found.
    if (walkUnsettled_ && (plainWalkUnsettled_ || foundByWalk_.count(object))) return false;
    uint64_t mark = records_.Written();
    if (!directories_.ForgetTree(object, forgotten)) return false;
    for (const FileHandleKey& key : forgotten) told_.Lost(key);
    WriteRename(change);
    noteTold();
    movedDirectories_.erase(object);
    movedOut_[object] = Moved{change.oldDirectory, change.oldName, object, mark, 0};
    return true;
}

void ChangeTranslator::ReportArrival(const FileHandleKey& top, int32_t pid, int64_t timestamp, int64_t now) {
    // What is told of a tree that arrives is judged by what the map knows of
    // the rest: during the walk after a loss, that walk is finished first.
    if (walking_) FinishWalk();
    told_.Arrived(top);
    toldReadStarted_ = false;
    std::vector<DirectoryMap::BuiltPath> at;
    leftFound_.clear();
    bool whole = disk_.WalkAndList(
        top, directories_, watches_,
        [&](const FileHandleKey& directory, const std::vector<FoundEntry>& entries) {
            told_.Listed(directory, entries);
            for (const FoundEntry& entry : entries)
                if (!entry.key.empty()) foundByWalk_.insert(entry.key);
            Relevance relevance;
            if (directories_.PathsOf(directory, at, relevance) != DirectoryMap::Placed::Paths ||
                relevance == Relevance::Outside)
                return;
            RecordFileInfo info;
            info.dev = disk_.DeviceOf(FilesystemIdOfKey(directory));
            for (const FoundEntry& entry : entries) {
                if (relevance == Relevance::Ancestor && !EntryCounts(directory, entry.name)) continue;
                info.mode = entry.directory ? S_IFDIR : S_IFREG;
                for (const DirectoryMap::BuiltPath& built : at)
                    AppendDroppedUnless(AppendChange(entry.directory ? FSE_CREATE_DIR : FSE_CREATE_FILE, pid,
                                                     JoinPath(built.path, entry.name), info, timestamp));
            }
        },
        leftFound_);
    for (FileHandleKey& left : leftFound_) foundByWalk_.insert(std::move(left));
    BeginHold(now);
    // A directory of the tree that could not be listed left its entries
    // untold: said, and learned again.
    if (!whole) relearnDue_ = true;
}

ChangeTranslator::Region ChangeTranslator::RegionOf(const FileHandleKey& directory) {
    // Up the map: each step through a told directory must be to an entry the
    // reader was told of, and each told directory on the way one it holds.
    FileHandleKey at = directory, parent;
    std::string name;
    for (int depth = 0; depth < 4096; ++depth) {
        if (told_.Tracks(at) && !told_.Held(at)) return Region::Hidden;
        if (!directories_.PlaceOf(at, parent, name)) break;
        if (told_.Tracks(parent)) {
            std::optional<ToldTrees::Told> entry = told_.Find(parent, name);
            if (!entry || !entry->directory || (!entry->object.empty() && entry->object != at)) return Region::Hidden;
        }
        at = parent;
    }
    return told_.Tracks(directory) ? Region::Told : Region::Normal;
}

void ChangeTranslator::NoteToldWrite(const FileHandleKey& directory, const std::string& name, bool isDirectory,
                                     const FileHandleKey& object) {
    if (!told_.Tracks(directory)) return;
    // A directory told at that name that has moved on since is not lost by
    // what takes the name now.
    std::optional<ToldTrees::Told> had = told_.Find(directory, name);
    FileHandleKey parent;
    std::string at;
    if (had && had->directory && !had->object.empty() && had->object != object &&
        directories_.PlaceOf(had->object, parent, at) && (parent != directory || at != name))
        told_.Erase(directory, name, false);
    told_.Set(directory, name, ToldTrees::Told{isDirectory, isDirectory ? object : FileHandleKey()});
}

void ChangeTranslator::NoteToldGone(const FileHandleKey& directory, const std::string& name) {
    told_.Erase(directory, name, false);
}

void ChangeTranslator::WriteEntry(int32_t type, int32_t pid, const FileHandleKey& directory, const std::string& name,
                                  bool isDirectory, int64_t timestamp) {
    std::vector<DirectoryMap::BuiltPath> at;
    if (LookUpEntry(pid, directory, name, at) != DirectoryMap::Entry::Counts) return;
    RecordFileInfo info;
    info.dev = disk_.DeviceOf(FilesystemIdOfKey(directory));
    info.mode = isDirectory ? S_IFDIR : S_IFREG;
    for (const DirectoryMap::BuiltPath& built : at)
        AppendDroppedUnless(AppendChange(type, pid, JoinPath(built.path, name), info, timestamp));
}

bool ChangeTranslator::InsideToldAt(const FileHandleKey& object, const FileHandleKey& directory,
                                    const std::string& name) const {
    FileHandleKey at = object, parent;
    std::string atName;
    for (int depth = 0; depth < 4096 && directories_.PlaceOf(at, parent, atName); ++depth) {
        if (at != object && parent == directory && atName == name) return true;
        at = parent;
    }
    return false;
}

void ChangeTranslator::MoveTold(const KernelChange& change, const FileHandleKey& fromDirectory,
                                const std::string& fromName) {
    KernelChange move = change;
    move.mask = FAN_RENAME | FAN_ONDIR;
    move.oldDirectory = fromDirectory;
    move.oldName = fromName;
    WriteRename(move);
    NoteToldGone(fromDirectory, fromName);
    NoteToldWrite(move.newDirectory, move.newName, true, move.target);
    // The kernel's own names, so that the second half of an exchange finds its first.
    if (change.mask & FAN_RENAME) Remember(change);
}

bool ChangeTranslator::WriteToldEntry(const KernelChange& change) {
    uint64_t kinds = change.mask & kEntryChanges;
    bool directory = IsDirectory(change);
    const FileHandleKey& object = change.target;
    bool toldObject = directory && !object.empty() && told_.Tracks(object);
    Region region = RegionOf(change.directory);
    if (region == Region::Normal && !toldObject) return false;
    bool creates = (kinds & FAN_CREATE) != 0, deletes = (kinds & FAN_DELETE) != 0;
    if (creates && deletes) {
        // Merged while queued: what counts is whichever came last.
        bool holds = !object.empty() && disk_.EntryHolds(change.directory, change.name, object);
        creates = holds;
        deletes = !holds;
    }
    FileHandleKey parent;
    std::string name;
    // A directory gone for good that the reader holds elsewhere, by a walk
    // that found it there: that copy goes.
    auto removeHeldCopy = [&] {
        if (toldObject && RegionOf(object) == Region::Told && directories_.PlaceOf(object, parent, name) &&
            (parent != change.directory || name != change.name)) {
            WriteEntry(FSE_DELETE, change.pid, parent, name, true, change.timestamp);
            told_.Erase(parent, name, true);
        }
    };
    if (region == Region::Hidden) {
        // The reader holds nothing here: only where directories are follows the stream.
        if (directory && !object.empty()) {
            if (creates) directories_.Place(object, change.directory, change.name);
            if (deletes) {
                removeHeldCopy();
                directories_.MarkRemoved(object);
                told_.Lost(object);
            }
        }
        return true;
    }
    std::optional<ToldTrees::Told> had =
        region == Region::Told ? told_.Find(change.directory, change.name) : std::nullopt;
    KernelChange as = change;
    uint64_t kind = directory ? FAN_ONDIR : 0;
    if (creates) {
        if (toldObject && RegionOf(object) == Region::Told && directories_.PlaceOf(object, parent, name)) {
            // The walk found it elsewhere already: the reader's copy moves here,
            // unless what the walk found at this name holds it.
            if ((parent != change.directory || name != change.name) &&
                !InsideToldAt(object, change.directory, change.name)) {
                KernelChange move = change;
                move.newDirectory = change.directory;
                move.newName = change.name;
                MoveTold(move, parent, name);
            }
            return true;
        }
        // Told by the walk already.
        if (had && had->directory == directory && (!directory || had->object == object)) return true;
        as.mask = FAN_CREATE | kind | (directory ? 0 : (change.mask & FAN_MODIFY));
        WriteEntryEvent(as);
        NoteToldWrite(change.directory, change.name, directory, object);
        // Told before and lost since: told again, as it is now.
        if (toldObject) ReportArrival(object, change.pid, change.timestamp, change.receivedAt);
        return true;
    }
    if (deletes) {
        bool has = region == Region::Normal ||
                   (had && had->directory == directory &&
                    (!directory || object.empty() || had->object.empty() || had->object == object));
        if (has) {
            as.mask = FAN_DELETE | kind;
            WriteEntryEvent(as);
            told_.Erase(change.directory, change.name, true);
        } else if (directory && !object.empty()) {
            removeHeldCopy();
            directories_.MarkRemoved(object);
        }
        if (toldObject) told_.Lost(object);
        return true;
    }
    // A write alone: only to a file the reader was told of.
    if (region == Region::Normal || (had && !had->directory)) return false;
    return true;
}

bool ChangeTranslator::WriteToldRename(const KernelChange& change) {
    if (change.oldDirectory.empty() || change.newDirectory.empty()) return false;
    bool directory = IsDirectory(change);
    const FileHandleKey& object = change.target;
    bool toldObject = directory && !object.empty() && told_.Tracks(object);
    Region from = RegionOf(change.oldDirectory), to = RegionOf(change.newDirectory);
    if (from == Region::Normal && to == Region::Normal && !toldObject) return false;
    if (!IsSecondHalfOfExchange(change)) {
        // As in WriteRename: a rename over a name ends what that name held
        // (the first half of an exchange too), so a write deferred there goes
        // out before what comes in, not after it under the newcomer's name.
        destinationPaths_.clear();
        directories_.LookUpEntry(change.newDirectory, change.newName, &destinationPaths_);
        WriteDeferredModify(change.newDirectory, change.newName, FileHandleKey(), destinationPaths_);
    }
    bool fromCounts = from != Region::Hidden && EntryCounts(change.oldDirectory, change.oldName);
    bool toCounts = to != Region::Hidden && EntryCounts(change.newDirectory, change.newName);
    auto place = [&] {
        if (directory && !object.empty()) directories_.Place(object, change.newDirectory, change.newName);
    };
    FileHandleKey parent;
    std::string name;
    bool held = toldObject && RegionOf(object) == Region::Told && directories_.PlaceOf(object, parent, name);
    bool there = held && parent == change.newDirectory && name == change.newName;
    if (IsSecondHalfOfExchange(change)) {
        // The first half ended what the reader had under the source's name;
        // this object reappears under the destination's.
        if (there) return true;
        if (to == Region::Hidden) {
            place();
        } else {
            WriteRename(change);
            NoteToldWrite(change.newDirectory, change.newName, directory, object);
        }
        return true;
    }
    if (held) {
        // A copy the reader still has where the event took it from: the walk
        // found it moved on already.
        bool atSource = parent == change.oldDirectory && name == change.oldName;
        if (from == Region::Normal && fromCounts && !atSource)
            WriteEntry(FSE_DELETE, change.pid, change.oldDirectory, change.oldName, true, change.timestamp);
        // A directory the walk found at that name holds the reader's copy:
        // what the event tells came before that directory took the name.
        if (there || InsideToldAt(object, change.newDirectory, change.newName)) {
            Remember(change);
        } else if (to == Region::Hidden) {
            WriteEntry(FSE_DELETE, change.pid, parent, name, true, change.timestamp);
            NoteToldGone(parent, name);
            told_.Lost(object);
            place();
            Remember(change);
        } else {
            MoveTold(change, parent, name);
        }
        return true;
    }
    std::optional<ToldTrees::Told> had =
        from == Region::Told ? told_.Find(change.oldDirectory, change.oldName) : std::nullopt;
    bool sourceHeld = fromCounts && (from == Region::Normal ||
                                     (had && had->directory == directory &&
                                      (!directory || object.empty() || had->object.empty() || had->object == object)));
    if (sourceHeld && to != Region::Hidden) {
        WriteRename(change);
        NoteToldGone(change.oldDirectory, change.oldName);
        NoteToldWrite(change.newDirectory, change.newName, directory, object);
        return true;
    }
    if (sourceHeld) {
        WriteEntry(FSE_DELETE, change.pid, change.oldDirectory, change.oldName, directory, change.timestamp);
        told_.Erase(change.oldDirectory, change.oldName, true);
        place();
        Remember(change);
        return true;
    }
    // The reader never had it where it was: it arrives.
    place();
    if (toCounts) {
        WriteEntry(directory ? FSE_CREATE_DIR : FSE_CREATE_FILE, change.pid, change.newDirectory, change.newName,
                   directory, change.timestamp);
        NoteToldWrite(change.newDirectory, change.newName, directory, object);
        if (directory && !object.empty() && directories_.RelevanceOf(object) != Relevance::Outside)
            ReportArrival(object, change.pid, change.timestamp, change.receivedAt);
    }
    Remember(change);
    return true;
}

void ChangeTranslator::NoteMoved(const KernelChange& change) {
    if (change.target.empty() || change.newDirectory.empty()) return;
    ForgetMoved(change.oldDirectory, change.oldName);
    ForgetMoved(change.newDirectory, change.newName);
    Moved moved{change.newDirectory, change.newName, change.target, records_.Written(), 0};
    if (IsDirectory(change)) {
        // Only those whose paths counted on either side.
        if (directories_.RelevanceOf(change.oldDirectory) == Relevance::Outside &&
            directories_.RelevanceOf(change.newDirectory) == Relevance::Outside)
            return;
        // The first mark stands; a look that missed was before this rename.
        auto known = movedDirectories_.emplace(change.target, moved);
        if (!known.second) known.first->second.misses = 0;
    } else
        movedFiles_[change.newDirectory.bytes() + '/' + change.newName] = std::move(moved);
}

void ChangeTranslator::ForgetMoved(const FileHandleKey& directory, const std::string& name) {
    if (!movedFiles_.empty()) movedFiles_.erase(directory.bytes() + '/' + name);
}

bool ChangeTranslator::MergedBefore(const FileHandleKey& object, const FileHandleKey& directory,
                                    const std::string& name) {
    if (object.empty() || directory.empty()) return false;
    FileHandleKey knownParent;
    std::string knownName;
    if (!directories_.PlaceOf(object, knownParent, knownName) || (knownParent == directory && knownName == name))
        return false;
    // A told directory may stand where a walk found it, ahead of the stream.
    if (told_.PlacedByWalk(object)) return false;
    if (directories_.RelevanceOf(object) == Relevance::Outside &&
        directories_.RelevanceOf(directory) == Relevance::Outside)
        return false;
    ++mergesFound_;
    AppendDropped();
    relearnDue_ = true;
    return true;
}

bool ChangeTranslator::CannotBe(const KernelChange& change) const {
    if (change.oldDirectory.empty() || change.newDirectory.empty()) return false;
    FileHandleKey at, parent;
    std::string name;
    // Up from the destination's directory: a directory moved below itself.
    if (IsDirectory(change) && !change.target.empty()) {
        at = change.newDirectory;
        for (int depth = 0; depth < 4096; ++depth) {
            if (at == change.target) return true;
            if (!directories_.PlaceOf(at, parent, name)) break;
            at = parent;
        }
    }
    // Up from the source's directory: an entry onto the name of one of its own directories.
    at = change.oldDirectory;
    for (int depth = 0; depth < 4096 && directories_.PlaceOf(at, parent, name); ++depth) {
        if (parent == change.newDirectory && name == change.newName) return true;
        at = parent;
    }
    return false;
}

void ChangeTranslator::Relearn() {
    relearnDue_ = false;
    // What was written since anything moved that was not checked yet may
    // be wrong too: taken back where it still can be.
    uint64_t mark = records_.Written();
    for (const auto& moved : movedDirectories_) mark = std::min(mark, moved.second.mark);
    for (const auto& moved : movedFiles_) mark = std::min(mark, moved.second.mark);
    for (const auto& moved : movedOut_) mark = std::min(mark, moved.second.mark);
    records_.TakeBack(mark);
    // Everything held comes after the fault: the dropped record stands for it.
    held_.clear();
    holding_ = false;
    recentRenames_.clear();
    deferredModifies_.clear();
    movedDirectories_.clear();
    movedFiles_.clear();
    movedOut_.clear();
    foundByWalk_.clear();
    suspect_ = false;
    told_.Clear();
    AppendDropped();
    if (discardQueued_) {
        discardQueued_();
        queueDiscarded_ = true;
    }
    StartRelearning();
}

void ChangeTranslator::CheckPlaces() {
    if (movedDirectories_.empty() && movedFiles_.empty() && movedOut_.empty()) return;
    bool confirmed = false;
    uint64_t mark = records_.Written();
    auto check = [&](Moved& moved, const FileHandleKey& directory, const std::string& name) {
        ++placesChecked_;
        if (disk_.EntryHolds(directory, name, moved.object)) return true;
        // Made after the read, whose event is not read yet, or merged by the
        // kernel: one more read that finds the queue empty tells.
        if (++moved.misses >= 2) {
            confirmed = true;
            mark = std::min(mark, moved.mark);
        }
        return false;
    };
    suspect_ = false;
    for (auto it = movedDirectories_.begin(); it != movedDirectories_.end();) {
        FileHandleKey parent;
        std::string name;
        // Looked up wherever it is now: one whose tree left the watches since
        // was reported under the stream's place while inside.
        bool keep = directories_.PlaceOf(it->first, parent, name) && !check(it->second, parent, name);
        it = keep ? std::next(it) : movedDirectories_.erase(it);
    }
    for (auto it = movedFiles_.begin(); it != movedFiles_.end();) {
        bool keep = EntryCounts(it->second.directory, it->second.name) &&
                    !check(it->second, it->second.directory, it->second.name);
        it = keep ? std::next(it) : movedFiles_.erase(it);
    }
    for (auto it = movedOut_.begin(); it != movedOut_.end();) {
        Moved& moved = it->second;
        // Heard coming back in since, or not where it left: as the stream says.
        bool keep = false;
        if (!directories_.Knows(it->first)) {
            ++placesChecked_;
            if (disk_.EntryHolds(moved.directory, moved.name, moved.object)) {
                keep = ++moved.misses < 2;
                if (!keep) {
                    confirmed = true;
                    mark = std::min(mark, moved.mark);
                }
            }
        }
        it = keep ? std::next(it) : movedOut_.erase(it);
    }
    if (!confirmed) {
        suspect_ = !movedDirectories_.empty() || !movedFiles_.empty() || !movedOut_.empty();
        return;
    }
    // The stream put something where it is not: what was written from that
    // rename on may be wrong, and is taken back where it still can be.
    ++mergesFound_;
    records_.TakeBack(mark);
    Relearn();
}

void ChangeTranslator::WriteEntryChanges(const KernelChange& change, uint64_t kinds,
                                         const std::vector<DirectoryMap::BuiltPath>& at) {
    bool directory = IsDirectory(change);
    int32_t created = directory ? FSE_CREATE_DIR : FSE_CREATE_FILE;
    RecordFileInfo info = InfoOf(change, change.directory);
    std::vector<std::string> paths;
    for (const DirectoryMap::BuiltPath& built : at) paths.push_back(JoinPath(built.path, change.name));
    bool placesDirectory = directory && !change.target.empty();
    if ((kinds & FAN_CREATE) && (kinds & FAN_DELETE)) {
        // Merged by the kernel while queued: whether the name still holds the
        // object tells which came last, and a reader must end with that.
        bool holds = !change.target.empty() && disk_.EntryHolds(change.directory, change.name, change.target);
        for (const std::string& path : paths) {
            if (holds) AppendDroppedUnless(AppendChange(FSE_DELETE, change.pid, path, info, change.timestamp));
            AppendDroppedUnless(AppendChange(created, change.pid, path, info, change.timestamp));
            if ((kinds & FAN_MODIFY) && !directory) WriteModify(change.pid, path, info, change.timestamp);
            if (!holds) AppendDroppedUnless(AppendChange(FSE_DELETE, change.pid, path, info, change.timestamp));
        }
        if (placesDirectory) {
            directories_.Place(change.target, change.directory, change.name);
            if (!holds) directories_.MarkRemoved(change.target);
        }
        return;
    }
    // The kernel merges a create, a write and a removal of one name by one
    // process into one event; they can only have happened in this order.
    if (kinds & FAN_CREATE)
        for (const std::string& path : paths)
            AppendDroppedUnless(AppendChange(created, change.pid, path, info, change.timestamp));
    if ((kinds & FAN_MODIFY) && !directory) {
        // A write alone through a name that holds nothing now: whether the
        // name was ever real is told by what follows.
        if (kinds == FAN_MODIFY && !change.target.empty() && MayBeUnnamed(change.name) &&
            disk_.EntryMissing(change.directory, change.name)) {
            deferredModifies_.push_back(
                {change.directory, change.name, change.target, change.pid, info, change.timestamp});
            if (deferredModifies_.size() > kDeferredModifies) deferredModifies_.pop_front();
        } else {
            for (const std::string& path : paths) WriteModify(change.pid, path, info, change.timestamp);
        }
    }
    if (kinds & FAN_DELETE) {
        WriteDeferredModify(change.directory, change.name, change.target, at);
        for (const std::string& path : paths)
            AppendDroppedUnless(AppendChange(FSE_DELETE, change.pid, path, info, change.timestamp));
    }
    if (placesDirectory) {
        if (kinds & FAN_CREATE) directories_.Place(change.target, change.directory, change.name);
        if (kinds & FAN_DELETE) directories_.MarkRemoved(change.target);
        // Heard only once marked: the walk marks it, what it holds by then
        // is told (who made that is not known: not the maker of the
        // directory), and what was queued meanwhile may know better.
        if (kinds == FAN_CREATE && disk_.HearsByDirectory(FilesystemIdOfKey(change.target)) &&
            directories_.RelevanceOf(change.target) != Relevance::Outside)
            ReportArrival(change.target, 0, change.timestamp, change.receivedAt);
    }
}

void ChangeTranslator::TryWrite(const KernelChange& change) {
    if (change.lossHere) {
        AppendDropped();
        return;
    }
    if (change.mask & FAN_RENAME) {
        if (change.oldDirectory.empty() != change.newDirectory.empty() && (IsDirectory(change) || !told_.Empty())) {
            // One side has no mark (directory marks). What a told tree's
            // reader holds there is not known from the stream, nor a
            // directory's way where it cannot be proved: said, and learned again.
            if (!WriteUnpairedMove(change)) relearnDue_ = true;
            return;
        }
        if (IsDirectory(change) && MergedBefore(change.target, change.oldDirectory, change.oldName)) return;
        if (CannotBe(change)) {
            // The places are wrong already (a walk saw a tree that the
            // stream has not brought there yet): said, and learned again.
            ++impossibleRenames_;
            relearnDue_ = true;
            return;
        }
        NoteMoved(change);
        if (told_.Empty() || !WriteToldRename(change)) WriteRename(change);
        NotePlacedByEvent(change.target, change.newDirectory, change.newName);
        return;
    }
    uint64_t kinds = change.mask & kEntryChanges;
    if (kinds == 0) return;
    if (change.directory.empty()) {
        AppendDropped();  // nothing to decide or place it by
        return;
    }
    if (change.name.empty()) {
        // About the directory itself rather than an entry of it: no record carries that.
        if (directories_.RelevanceOf(change.directory) != Relevance::Outside) AppendDropped();
        return;
    }
    if (kinds & (FAN_CREATE | FAN_DELETE)) ForgetMoved(change.directory, change.name);
    if (kinds == FAN_DELETE && IsDirectory(change) && MergedBefore(change.target, change.directory, change.name))
        return;
    if (told_.Empty() || !WriteToldEntry(change)) WriteEntryEvent(change);
    if (kinds & FAN_CREATE) NotePlacedByEvent(change.target, change.directory, change.name);
}

void ChangeTranslator::NotePlacedByEvent(const FileHandleKey& object, const FileHandleKey& directory,
                                         const std::string& name) {
    FileHandleKey parent;
    std::string at;
    if (!told_.Empty() && !object.empty() && directories_.PlaceOf(object, parent, at) && parent == directory &&
        at == name)
        told_.PlacedByEvent(object);
}

void ChangeTranslator::WriteEntryEvent(const KernelChange& change) {
    uint64_t kinds = change.mask & kEntryChanges;
    std::vector<DirectoryMap::BuiltPath> at;
    // Without a path no record is written, but where directories are still
    // follows the stream.
    if (LookUpEntry(change.pid, change.directory, change.name, at) == DirectoryMap::Entry::Outside) return;
    if (kinds & (FAN_CREATE | FAN_DELETE)) ForgetRenamesOf(change.directory, change.name);
    WriteEntryChanges(change, kinds, at);
}

}  // namespace KivFileEvent
