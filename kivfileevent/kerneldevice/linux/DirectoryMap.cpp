/*
 * Keeps a tree of directories keyed by file handle and answers where a directory is mounted and
 * whether a change in it concerns the watches. Walks, sightings and events write records that name
 * their parent by index; a query climbs those links, gathering names until it meets mount roots,
 * and prefixes their mount paths. Relevance is cached per record and trusted only while its
 * generation equals generation_, so changes to known places or mounts end in Invalidate(). Walked
 * and sighted places stay provisional until Settle(), and no sweep runs before that. After records
 * are forgotten, leftover tombstones and the removed list are tidied.
 */
#include "DirectoryMap.h"

#include <algorithm>

#include "DirectoryStore.h"

namespace KivFileEvent {

namespace {

// Deeper than any path the kernel can hand out (PATH_MAX allows 2048 levels);
// a chain longer than this is a loop in stale knowledge.
constexpr int kMaxDepth = 4096;
// The floor for the next sweep threshold, so that a small map is not scanned over and over.
constexpr size_t kFirstSweep = 1024;

// A match must end at a component boundary: the point /mnt/a covers /mnt/a and /mnt/a/x, but not
// /mnt/ab.
bool Covered(const std::string& path, const std::vector<std::string>& covered) {
    for (const std::string& point : covered)
        if (path.compare(0, point.size(), point) == 0 && (path.size() == point.size() || path[point.size()] == '/'))
            return true;
    return false;
}

}  // namespace

// The root needs no second slash: "/" and "etc" give "/etc", while "/home" and "etc" give
// "/home/etc". An empty directory is treated as the root.
std::string JoinPath(const std::string& directory, std::string_view name) {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

DirectoryMap::DirectoryMap(const WatchedPaths& watches, size_t removedKept)
    : watches_(watches), store_(new DirectoryStore), removedKept_(removedKept) {}

DirectoryMap::~DirectoryMap() = default;

// A record made only because a child named it as parent does not count as known.
bool DirectoryMap::Knows(const FileHandleKey& key) const {
    Id id = store_->Find(key);
    return id != DirectoryStore::kNone && store_->At(id).knowledge != static_cast<uint8_t>(Knowledge::Unplaced);
}

// The mark lives in the record, so Clear(), which starts a new store, lets every mount root be
// listed again.
bool DirectoryMap::FirstListing(const FileHandleKey& key) {
    Id id = store_->Find(key);
    if (id == DirectoryStore::kNone || store_->At(id).listed) return false;
    store_->At(id).listed = 1;
    return true;
}

size_t DirectoryMap::DirectoryCount() const {
    return store_->Count() - unplaced_;
}

size_t DirectoryMap::MemoryBytes() const {
    return store_->MemoryBytes() + unsettled_.capacity() * sizeof(Id);
}

// Changes to an existing record's knowledge go through here to keep unplaced_ exact, since
// DirectoryCount() subtracts it. Setting Unplaced on an Unplaced record takes one off and adds one
// back.
void DirectoryMap::SetKnowledge(Id id, Knowledge knowledge) {
    DirectoryStore::Record& record = store_->At(id);
    if (record.knowledge == static_cast<uint8_t>(Knowledge::Unplaced)) --unplaced_;
    if (knowledge == Knowledge::Unplaced) ++unplaced_;
    record.knowledge = static_cast<uint8_t>(static_cast<unsigned>(knowledge) & 3u);
}

// Finds or creates the record of a handle. An existing one keeps its knowledge, except that an
// Unplaced one is raised to what the caller brings; a caller that needs another state must call
// SetKnowledge itself.
DirectoryMap::Id DirectoryMap::Make(const FileHandleKey& key, Knowledge knowledge) {
    Id id = store_->Find(key);
    if (id != DirectoryStore::kNone) {
        // Known so far only as another's parent: it is made now.
        if (knowledge != Knowledge::Unplaced && store_->At(id).knowledge == static_cast<uint8_t>(Knowledge::Unplaced)) {
            SetKnowledge(id, knowledge);
            if (knowledge != Knowledge::Firm) unsettled_.push_back(id);
        }
        return id;
    }
    // The store refuses a handle part longer than 255 bytes, so callers must be ready for kNone.
    if (!store_->Insert(key, id)) return DirectoryStore::kNone;
    if (knowledge == Knowledge::Unplaced) ++unplaced_;
    store_->At(id).knowledge = static_cast<uint8_t>(static_cast<unsigned>(knowledge) & 3u);
    // Firm places need no settling, and Unplaced ones are queued only once Make raises them to
    // Walked or Sighted.
    if (knowledge == Knowledge::Walked || knowledge == Knowledge::Sighted) unsettled_.push_back(id);
    return id;
}

// The parent's record, made with no place of its own when it is not known,
// so that a directory names its parent by index.
DirectoryMap::Id DirectoryMap::ParentId(const FileHandleKey& parent) {
    // An empty handle stands for no parent, which ends the climb in PathsOfId. The hasChildren
    // mark makes Erase leave a tombstone instead of freeing the index, as a reused index would put
    // the children under a different directory.
    if (parent.empty()) return DirectoryStore::kNone;
    Id id = Make(parent, Knowledge::Unplaced);
    if (id != DirectoryStore::kNone) store_->At(id).hasChildren = 1;
    return id;
}

void DirectoryMap::SetMountPaths(const FileHandleKey& key, std::vector<MountPath> paths, bool filesystemGone) {
    Id id = Make(key, Knowledge::Firm);
    if (id == DirectoryStore::kNone) return;
    // Three outcomes: with paths it is a mount root listed in mounts_; with its filesystem gone it
    // stays a root without an entry there, which PathsOfId reports as Unmounted; otherwise it
    // becomes a plain directory, placed through its parent.
    store_->At(id).mountRoot = !paths.empty() || filesystemGone;
    if (paths.empty())
        mounts_.erase(id);
    else
        mounts_[id] = std::move(paths);
    Invalidate();
}

void DirectoryMap::LearnWalked(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    DirectoryStore::Id known = store_->Find(key);
    if (known != DirectoryStore::kNone && store_->At(known).knowledge != static_cast<uint8_t>(Knowledge::Unplaced)) {
        // A mount root that a walk of another mount finds as a plain child
        // (a btrfs subvolume mounted on its own, a bind mount of a
        // subdirectory) is shown there too.
        if (store_->At(known).mountRoot && store_->At(known).parent == DirectoryStore::kNone && parent != key) {
            Id parentId = ParentId(parent);
            store_->At(known).parent = parentId;
            store_->SetName(known, name);
            Invalidate();
        }
        return;
    }
    Id parentId = ParentId(parent);
    Id id = Make(key, Knowledge::Walked);
    if (id == DirectoryStore::kNone) return;
    store_->At(id).parent = parentId;
    store_->SetName(id, name);
}

void DirectoryMap::Sight(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    Id id = store_->Find(key);
    // Only Walked and Unplaced records may be overwritten. The first sighting therefore stands
    // against later ones, being the closest to where the directory was when the walk ran ahead.
    if (id != DirectoryStore::kNone && store_->At(id).knowledge != static_cast<uint8_t>(Knowledge::Walked) &&
        store_->At(id).knowledge != static_cast<uint8_t>(Knowledge::Unplaced))
        return;
    Id parentId = ParentId(parent);
    id = Make(key, Knowledge::Sighted);
    if (id == DirectoryStore::kNone) return;
    // Make leaves an already Walked record as it is; without this step a second sighting would
    // override the first.
    SetKnowledge(id, Knowledge::Sighted);
    DirectoryStore::Record& record = store_->At(id);
    record.parent = parentId;
    store_->SetName(id, name);
    Invalidate();
}

void DirectoryMap::Settle() {
    // An id may have been forgotten since it was queued, hence the check that it is still in use.
    for (Id id : unsettled_)
        if (store_->InUse(id) && store_->At(id).knowledge != static_cast<uint8_t>(Knowledge::Unplaced))
            SetKnowledge(id, Knowledge::Firm);
    // Swapping gives the capacity back, which clear() would keep, and the emptied list is what
    // allows sweeps again.
    std::vector<Id>().swap(unsettled_);
    // What a walk learned lies in the watched trees by its making; only what
    // grows beyond that calls for a sweep.
    sweepAt_ = std::max(sweepAt_, 2 * store_->Count());
    SweepIfDue();
}

void DirectoryMap::Place(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    Id parentId = ParentId(parent);
    Id id = Make(key, Knowledge::Firm);
    if (id == DirectoryStore::kNone) return;
    DirectoryStore::Record& record = store_->At(id);
    // Compared before the record is written, because an unchanged place keeps all cached answers
    // valid.
    bool moved = record.parent != parentId || store_->Name(record) != name;
    record.parent = parentId;
    // The handle is alive again. Its entry may still sit in removed_, where MarkRemoved passes
    // over it because this flag is clear.
    record.removed = 0;
    if (moved) {
        store_->SetName(id, name);
        // Everything below it moved too.
        Invalidate();
    }
    // Must come last: the sweep may forget the very directory just placed if it lies outside the
    // watches.
    SweepIfDue();
}

void DirectoryMap::MarkRemoved(const FileHandleKey& key) {
    Id id = store_->Find(key);
    if (id == DirectoryStore::kNone || store_->At(id).removed ||
        store_->At(id).knowledge == static_cast<uint8_t>(Knowledge::Unplaced))
        return;
    store_->At(id).removed = 1;
    removed_.push_back(id);
    // With 4096 kept, the 4097th removal pushes out the first. A mount root leaves the queue but
    // keeps its record.
    while (removed_.size() > removedKept_) {
        Id oldest = removed_.front();
        removed_.pop_front();
        // A handle that came back to life since is not forgotten with the old one.
        if (store_->InUse(oldest) && store_->At(oldest).removed && !store_->At(oldest).mountRoot) Forget(oldest);
    }
}

void DirectoryMap::Forget(Id id) {
    // The count and the mount paths hang on the id, so they are dropped before Erase resets the
    // record and the id can be handed out again.
    if (store_->At(id).knowledge == static_cast<uint8_t>(Knowledge::Unplaced)) --unplaced_;
    mounts_.erase(id);
    store_->Erase(id);
}

bool DirectoryMap::PlaceOf(const FileHandleKey& key, FileHandleKey& parent, std::string& name) const {
    Id id = store_->Find(key);
    if (id == DirectoryStore::kNone) return false;
    const DirectoryStore::Record& record = store_->At(id);
    // A parent no longer in use is a tombstone without a handle, so there is no place to report.
    // On false, both outputs are left untouched.
    if (record.knowledge == static_cast<uint8_t>(Knowledge::Unplaced) || record.removed ||
        record.parent == DirectoryStore::kNone || !store_->InUse(record.parent))
        return false;
    parent = store_->Key(record.parent);
    name.assign(store_->Name(record));
    return true;
}

bool DirectoryMap::ElsewhereInWatch(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    FileHandleKey knownParent;
    std::string knownName;
    if (!PlaceOf(key, knownParent, knownName) || (knownParent == parent && knownName == name)) return false;
    return RelevanceOf(key) != Relevance::Outside;
}

DirectoryMap::Placed DirectoryMap::PathsOf(const FileHandleKey& key, std::vector<BuiltPath>& paths,
                                           Relevance& relevance) {
    Id id = store_->Find(key);
    if (id == DirectoryStore::kNone) {
        paths.clear();
        relevance = Relevance::Outside;
        return Placed::Unknown;
    }
    return PathsOfId(id, paths, relevance);
}

// Climbs from the directory to the top, collecting names child first. For c in b in a root mounted
// at /mnt, names_ holds c, b and is read backwards to give /mnt/b/c. The names are views into the
// store's arena, so the store must not change during the climb.
DirectoryMap::Placed DirectoryMap::PathsOfId(Id id, std::vector<BuiltPath>& paths, Relevance& relevance) {
    paths.clear();
    relevance = Relevance::Outside;
    names_.clear();
    Id current = id;
    bool unmounted = false;
    for (int depth = 0; depth < kMaxDepth && current != DirectoryStore::kNone; ++depth) {
        const DirectoryStore::Record& record = store_->At(current);
        // A forgotten parent: the path is not known beyond here.
        if (record.tombstone) break;
        auto mount = record.mountRoot ? mounts_.find(current) : mounts_.end();
        if (mount != mounts_.end()) {
            for (const MountPath& at : mount->second) {
                std::string path = at.path;
                for (auto name = names_.rbegin(); name != names_.rend(); ++name) path = JoinPath(path, *name);
                // Where another mount lies over part of this one, the built path would show
                // something else and is left out.
                if (!Covered(path, at.covered)) paths.push_back(BuiltPath{std::move(path), at.mountId});
            }
        }
        // The climb goes on past a mount root that has a parent, since a mount higher up may show
        // the directory too.
        if (record.parent == DirectoryStore::kNone) {
            unmounted = record.mountRoot && mount == mounts_.end();
            break;
        }
        names_.push_back(store_->Name(record));
        current = record.parent;
    }
    // With several paths the strongest relevance wins, which relies on Outside ranking lowest in
    // Relevance.
    for (const BuiltPath& built : paths) relevance = std::max(relevance, watches_.Of(built.path));
    if (!paths.empty()) return Placed::Paths;
    return unmounted ? Placed::Unmounted : Placed::Unknown;
}

DirectoryMap::Entry DirectoryMap::LookUpEntry(const FileHandleKey& directory, const std::string& name,
                                              std::vector<BuiltPath>* paths) {
    if (paths) paths->clear();
    Id id = store_->Find(directory);
    if (id == DirectoryStore::kNone) return Entry::Outside;
    bool unmounted = false;
    // The cached answer settles most of the work here; paths are built only when the caller wants
    // them or the name has to be judged.
    Relevance relevance = RelevanceOfId(id, &unmounted);
    if (relevance == Relevance::Outside && !unmounted) return Entry::Outside;
    // Inside a watch every entry counts; on the way to one, only the names
    // that lead there, which takes the paths to tell.
    bool inside = relevance == Relevance::Inside || unmounted;
    if (inside && !paths) return Entry::Counts;
    std::vector<BuiltPath>& built = paths ? *paths : entryPaths_;
    Relevance ignored;
    if (PathsOfId(id, built, ignored) != Placed::Paths) {
        built.clear();
        // An unmounted directory ends here: its entries still count, but there is no path to give.
        return inside ? Entry::Unplaced : Entry::Outside;
    }
    // A single path of an inside directory is the one that made it inside, so it needs no test.
    // With two, say /srv/a watched and /mnt/a not, only the first is kept.
    if (!inside || built.size() > 1)
        built.erase(std::remove_if(built.begin(), built.end(),
                                   [&](const BuiltPath& at) {
                                       return watches_.OfEntry(at.path, watches_.Of(at.path), name) ==
                                              Relevance::Outside;
                                   }),
                    built.end());
    return inside || !built.empty() ? Entry::Counts : Entry::Outside;
}

Relevance DirectoryMap::RelevanceOf(const FileHandleKey& key, bool* unmounted) {
    if (unmounted) *unmounted = false;
    Id id = store_->Find(key);
    if (id == DirectoryStore::kNone) return Relevance::Outside;
    return RelevanceOfId(id, unmounted);
}

Relevance DirectoryMap::RelevanceOfId(Id id, bool* unmounted) {
    DirectoryStore::Record& record = store_->At(id);
    // Raising generation_ outdates every record at once without touching any; each is worked out
    // again when next asked for.
    if (record.generation != generation_) {
        std::vector<BuiltPath> paths;
        Relevance relevance;
        bool isUnmounted = PathsOfId(id, paths, relevance) == Placed::Unmounted;
        // PathsOf does not change the store, so `record` still stands.
        record.relevance = relevance;
        record.unmounted = isUnmounted;
        record.generation = generation_;
    }
    if (unmounted) *unmounted = record.unmounted;
    return record.relevance;
}

void DirectoryMap::SweepIfDue() {
    // While places are unsettled, a directory whose parents are not yet learned would look Outside
    // and be lost.
    if (store_->Count() < sweepAt_ || !unsettled_.empty()) return;
    // All verdicts are reached before anything is forgotten, so none rests on a chain already cut.
    std::vector<Id> outside;
    for (Id id = 0; id < store_->End(); ++id)
        if (store_->InUse(id) && !store_->At(id).mountRoot && RelevanceOfId(id, nullptr) == Relevance::Outside)
            outside.push_back(id);
    for (Id id : outside) Forget(id);
    store_->FreeUnnamedTombstones();
    DropStaleRemoved();
    // Leaving 300 records sets the next sweep at 1024, leaving 5000 sets it at 10000, so full
    // scans grow rarer as the map grows.
    sweepAt_ = std::max(kFirstSweep, 2 * store_->Count());
}

// Forgotten records may be made anew for other directories: the list of
// removed ones keeps only those still removed.
void DirectoryMap::DropStaleRemoved() {
    // remove_if keeps the order of what remains, so the oldest removal is still at the front.
    removed_.erase(std::remove_if(removed_.begin(), removed_.end(),
                                  [&](Id id) { return !store_->InUse(id) || !store_->At(id).removed; }),
                   removed_.end());
}

void DirectoryMap::Clear() {
    // Roots are saved by handle because their ids mean nothing in the new store. Their parent
    // links are not saved; a later walk adds them again through LearnWalked.
    std::vector<std::pair<FileHandleKey, std::vector<MountPath>>> roots;
    std::vector<FileHandleKey> goneRoots;
    for (Id id = 0; id < store_->End(); ++id) {
        if (!store_->InUse(id) || !store_->At(id).mountRoot) continue;
        auto mount = mounts_.find(id);
        if (mount != mounts_.end())
            roots.emplace_back(store_->Key(id), std::move(mount->second));
        else
            goneRoots.push_back(store_->Key(id));
    }
    // Anew, so that the arena and the table shrink with what they hold.
    store_.reset(new DirectoryStore);
    // Reset before the roots are set again, as both the count and mounts_ refer to records of the
    // old store.
    unplaced_ = 0;
    mounts_.clear();
    for (auto& root : roots) SetMountPaths(root.first, std::move(root.second));
    // Passing true keeps these marked as roots, so they still answer Unmounted.
    for (const FileHandleKey& key : goneRoots) SetMountPaths(key, {}, true);
    // These lists hold old ids, which would now name other directories.
    std::vector<Id>().swap(unsettled_);
    removed_.clear();
    sweepAt_ = kFirstSweep;
    Invalidate();
}

bool DirectoryMap::ForgetTree(const FileHandleKey& key, std::vector<FileHandleKey>& forgotten) {
    Id top = store_->Find(key);
    if (top == DirectoryStore::kNone) return true;
    // Whether each record lies below the top, each chain walked up once.
    enum : uint8_t { kUnknown, kBelow, kApart };
    std::vector<uint8_t> state(store_->End(), kUnknown);
    state[top] = kBelow;
    std::vector<Id> chain;
    std::vector<Id> below;
    for (Id id = 0; id < store_->End(); ++id) {
        if (!store_->InUse(id)) continue;
        chain.clear();
        Id at = id;
        uint8_t found = kApart;
        // A chain ends at a record already judged, which passes its verdict to the whole chain.
        // With 7 under top 5 and 9 under 7, 7 is marked below first and 9 stops at 7. A loop runs
        // out of depth and counts as apart.
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            if (state[at] != kUnknown) {
                found = state[at];
                break;
            }
            chain.push_back(at);
            Id parent = store_->At(at).parent;
            if (parent == DirectoryStore::kNone || !store_->InUse(parent)) break;
            at = parent;
        }
        for (Id step : chain) state[step] = found;
        if (state[id] == kBelow) below.push_back(id);
    }
    // Checked in full before the first record goes, so that a refusal leaves the tree whole.
    for (Id id : below)
        if (store_->At(id).mountRoot) return false;
    for (Id id : below) {
        // The handle is read first, since forgetting the record releases its bytes.
        forgotten.push_back(store_->Key(id));
        Forget(id);
    }
    store_->FreeUnnamedTombstones();
    DropStaleRemoved();
    Invalidate();
    return true;
}

// Unlike a sweep, this takes mount roots too, along with their mount paths; SetMountPaths must be
// called again if the filesystem returns.
void DirectoryMap::ForgetFilesystem(const FilesystemId& fsid) {
    std::vector<Id> forgotten;
    for (Id id = 0; id < store_->End(); ++id)
        if (store_->InUse(id) && store_->FilesystemOf(id) == fsid) forgotten.push_back(id);
    for (Id id : forgotten) Forget(id);
    store_->FreeUnnamedTombstones();
    DropStaleRemoved();
    Invalidate();
    // Ids left in unsettled_ that are no longer in use are skipped when they come up.
}

}  // namespace KivFileEvent
