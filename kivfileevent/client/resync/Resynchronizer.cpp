/*
 * Routes each message from the grabber to the parent's queue, and replaces lost events with the
 * differences between a kept snapshot and a new scan. Outside a rescan a message goes from Take
 * through Process, where the snapshots absorb it, to output_. A loss starts a rescan: Step then
 * scans one watch after another into fresh_, and Take only queues into held_, so the old snapshots
 * stay as they were when the scan began. ResyncDone closes the rescan before Release feeds the
 * held messages to Process, and a loss among them starts the next one.
 */
#include "Resynchronizer.h"

#include <algorithm>

#include "SnapshotDiff.h"
#include "StringConversions.h"

namespace KivFileEvent {

namespace {

// Entries a step reads before the client looks at its pipe again.
constexpr size_t kStepBudget = 4096;
// Messages held during a rescan; past this they are let go and the rescan
// that follows stands in for them.
constexpr size_t kMaxHeld = 65536;

bool SameWatch(const PathDescriptor& a, const PathDescriptor& b) {
    return a.path == b.path && a.recursive == b.recursive && a.cookie == b.cookie;
}

// The grabber's rule for a watch reporting a path, the hidden-name test aside.
bool Owns(const TreeRoot& root, const std::string& path) {
    std::string relative;
    return RelativeTo(root, path, relative);
}

FSGrabMsg Dropped() {
    return FSGrabMsg(EventsDropped, PathDescriptor(), std::string(), std::string());
}

}  // namespace

Resynchronizer::Resynchronizer() = default;
Resynchronizer::~Resynchronizer() = default;

// The first scan runs to its end here, unlike a rescan. A watch added while a rescan is under way
// goes to the end of the list, so rescanWatch_ stays valid and the rescan reaches the new watch
// too.
void Resynchronizer::AddWatch(const PathDescriptor& watch, bool keepSnapshot) {
    Watch added;
    added.descriptor = watch;
    added.root.path = quokka::Utilities::convertWideToUtf8String(watch.path);
    added.root.recursive = watch.recursive;
    if (keepSnapshot) {
        added.tree.reset(new SnapshotTree());
        TreeScan scan(*added.tree, added.tree->Root(), added.root.path, added.root.recursive);
        scan.Finish();
        NoteTroubles(scan);
        added.tree->ShrinkToFit();
        ++snapshots_;
    }
    watches_.push_back(std::move(added));
}

void Resynchronizer::RemoveWatch(const PathDescriptor& watch) {
    // Goes backward so that an erase does not shift an entry still to be looked at.
    for (size_t i = watches_.size(); i-- > 0;) {
        if (!SameWatch(watches_[i].descriptor, watch)) continue;
        if (watches_[i].tree) --snapshots_;
        watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
        if (!rescanning_) continue;
        // rescanWatch_ must keep naming the same watch: at 2, it becomes 1 when watch 0 goes.
        if (i < rescanWatch_) {
            --rescanWatch_;
        } else if (i == rescanWatch_) {
            // The index now names the watch that followed. Without its scan and tree, the next
            // Step begins anew there instead of comparing the removed watch's entries with that
            // one's snapshot.
            scan_.reset();
            fresh_.reset();
        }
    }
}

bool Resynchronizer::Active() const {
    return snapshots_ > 0;
}

void Resynchronizer::Take(const FSGrabMsg& msg) {
    if (rescanning_) {
        Hold(msg);
    } else {
        Process(msg);
    }
}

bool Resynchronizer::Next(FSGrabMsg& msg) {
    if (output_.empty()) return false;
    msg = std::move(output_.front());
    output_.pop_front();
    return true;
}

void Resynchronizer::Hold(const FSGrabMsg& msg) {
    // The marker takes the place of everything let go. When Release reaches it, Process starts
    // another rescan and the messages behind it stay held.
    if (held_.size() >= kMaxHeld) {
        held_.clear();
        held_.push_back(Dropped());
    }
    held_.push_back(msg);
}

void Resynchronizer::Process(const FSGrabMsg& msg) {
    if (msg.type != MsgType::FileEvent) {
        output_.push_back(msg);
        return;
    }
    if (msg.event == EventsDropped) {
        output_.push_back(msg);
        StartRescan();
        return;
    }
    // Stays Deliver when no watch with a snapshot has the message's descriptor, so events of plain
    // watches pass unchanged.
    Verdict verdict = Verdict::Deliver;
    FSGrabMsg replacement;
    UpkeepFindings findings;
    bool judged = false;
    for (Watch& watch : watches_) {
        if (!watch.tree) continue;
        FSGrabMsg replaced;
        UpkeepFindings found;
        Verdict seen = KeepCurrent(*watch.tree, watch.root, msg, replaced, found);
        // The watch the grabber reported it under judges and tells what its
        // upkeep found; the others only keep up.
        if (!judged && SameWatch(watch.descriptor, msg.descriptor)) {
            verdict = seen;
            replacement = replaced;
            findings = std::move(found);
            judged = true;
        }
    }
    // The order matters to the parent, which applies the events one after the other.
    for (FSGrabMsg& found : findings.before) output_.push_back(std::move(found));
    if (verdict == Verdict::Deliver) output_.push_back(msg);
    if (verdict == Verdict::Replace) output_.push_back(replacement);
    for (FSGrabMsg& found : findings.after) output_.push_back(std::move(found));
}

void Resynchronizer::StartRescan() {
    if (!Active()) return;
    rescanning_ = true;
    rescanWatch_ = 0;
    scannedBefore_ = 0;
    // The rescan starts after every loss reported so far, and so covers them all.
    held_.erase(std::remove_if(
                    held_.begin(), held_.end(),
                    [](const FSGrabMsg& msg) { return msg.type == MsgType::FileEvent && msg.event == EventsDropped; }),
                held_.end());
}

// Handles at most one watch per call. The call that finishes the last one also sends ResyncDone
// and releases what was held.
void Resynchronizer::Step() {
    if (!rescanning_) return;
    if (NextWatchToScan()) {
        Watch& watch = watches_[rescanWatch_];
        if (!scan_) {
            fresh_.reset(new SnapshotTree());
            // Device numbers mean the same in both trees only if shared before the first entry is
            // read; the comparison relies on it.
            fresh_->ShareDevices(*watch.tree);
            scan_.reset(new TreeScan(*fresh_, fresh_->Root(), watch.root.path, watch.root.recursive));
        }
        if (scan_->Step(kStepBudget)) return;
        FinishWatch();
        if (NextWatchToScan()) return;
    }
    FSGrabMsg done(ResyncDone, PathDescriptor(), std::string(), std::string());
    done.fromRescan = true;
    output_.push_back(done);
    // Must be cleared before Release, whose loop runs only outside a rescan.
    rescanning_ = false;
    Release();
}

// Also passes over watches without a snapshot, and ends the rescan when removals left nothing to
// scan.
bool Resynchronizer::NextWatchToScan() {
    while (rescanWatch_ < watches_.size() && !watches_[rescanWatch_].tree) ++rescanWatch_;
    return rescanWatch_ < watches_.size();
}

void Resynchronizer::FinishWatch() {
    Watch& watch = watches_[rescanWatch_];
    NoteTroubles(*scan_);
    TreePlace place;
    place.root = watch.root.path;
    place.descriptor = watch.descriptor;
    // By value, since the callback needs the position this watch has during the comparison.
    const size_t index = rescanWatch_;
    place.reports = [this, index](const std::string& path) { return FirstOwner(index, path); };
    std::vector<FSGrabMsg> differences;
    DiffSnapshots(*watch.tree, *fresh_, scan_->Unreadable(), place, differences);
    for (FSGrabMsg& msg : differences) output_.push_back(std::move(msg));
    fresh_->ShrinkToFit();
    // Only now may the old tree go, as the comparison read both.
    watch.tree = std::move(fresh_);
    scannedBefore_ += scan_->Entries();
    scan_.reset();
    ++rescanWatch_;
}

// Lets the held messages through, up to the next loss among them.
void Resynchronizer::Release() {
    while (!rescanning_ && !held_.empty()) {
        FSGrabMsg msg = std::move(held_.front());
        held_.pop_front();
        Process(msg);
    }
}

// Watches without a snapshot count as well: if watch 0 covers a path, watch 1 leaves it out of its
// differences.
bool Resynchronizer::FirstOwner(size_t watch, const std::string& path) const {
    for (size_t i = 0; i < watch; ++i)
        if (Owns(watches_[i].root, path)) return false;
    return true;
}

RescanProgress Resynchronizer::Progress() const {
    RescanProgress progress;
    progress.rescanning = rescanning_;
    // Entries of finished watches plus those of the running scan; the total stays readable until
    // the next rescan resets it.
    progress.entriesScanned = scannedBefore_ + (scan_ ? scan_->Entries() : 0);
    return progress;
}

void Resynchronizer::NoteTroubles(const TreeScan& scan) {
    troubles_.insert(troubles_.end(), scan.Troubles().begin(), scan.Troubles().end());
}

std::vector<ScanTrouble> Resynchronizer::TakeTroubles() {
    std::vector<ScanTrouble> taken;
    taken.swap(troubles_);
    return taken;
}

size_t Resynchronizer::Entries() const {
    size_t entries = 0;
    for (const Watch& watch : watches_)
        if (watch.tree) entries += watch.tree->Size();
    return entries;
}

size_t Resynchronizer::MemoryBytes() const {
    size_t bytes = 0;
    for (const Watch& watch : watches_)
        if (watch.tree) bytes += watch.tree->MemoryBytes();
    return bytes;
}

}  // namespace KivFileEvent
