#include "SnapshotDiff.h"

#include <unordered_map>

namespace KivFileEvent {

std::string AbsolutePath(const std::string& root, const std::string& relative) {
    if (relative.empty()) return root.empty() ? "/" : root;
    return root + "/" + relative;
}

uint32_t FindPath(const SnapshotTree& tree, const std::string& relative) {
    uint32_t at = tree.Root();
    size_t start = 0;
    while (at != SnapshotTree::kNone && start < relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        if (slash > start) at = tree.Find(at, relative.data() + start, slash - start);
        start = slash + 1;
    }
    return at;
}

namespace {

constexpr uint32_t kNone = SnapshotTree::kNone;

// What has become, in the consumer's view, of an entry of the old snapshot
// while the differences are reported one after the other.
enum Fate : uint8_t {
    kUntouched,  // where it was (under whatever its parent became)
    kMoved,      // at the path of its fresh counterpart, with its old children
    kGone,       // reported deleted, or lost with its parent
    kRecreated,  // its counterpart was reported created: the old children are gone
};

// Copies the entries under `from` in `source` to under `to` in `target`.
void CopyChildren(const SnapshotTree& source, uint32_t from, SnapshotTree& target, uint32_t to) {
    std::vector<std::pair<uint32_t, uint32_t>> pending = {{from, to}};
    while (!pending.empty()) {
        auto next = pending.back();
        pending.pop_back();
        for (uint32_t child = source.FirstChild(next.first); child != kNone; child = source.NextSibling(child)) {
            uint32_t copy =
                target.Add(next.second, source.NameData(child), source.NameLength(child), source.State(child));
            if (source.IsDirectory(child)) pending.emplace_back(child, copy);
        }
    }
}

// Visits the entries below the root before their children.
template <class Visit>
void PreOrder(const SnapshotTree& tree, Visit visit) {
    std::vector<uint32_t> pending;
    for (uint32_t child = tree.FirstChild(tree.Root()); child != kNone; child = tree.NextSibling(child))
        pending.push_back(child);
    while (!pending.empty()) {
        uint32_t entry = pending.back();
        pending.pop_back();
        visit(entry);
        for (uint32_t child = tree.FirstChild(entry); child != kNone; child = tree.NextSibling(child))
            pending.push_back(child);
    }
}

class Differ {
public:
    Differ(const SnapshotTree& oldTree, SnapshotTree& freshTree, const TreePlace& treePlace,
           std::vector<FSGrabMsg>& output)
        : old(oldTree), fresh(freshTree), place(treePlace), out(output) {
        pairOld.assign(old.Capacity(), kNone);
        pairFresh.assign(fresh.Capacity(), kNone);
        fate.assign(old.Capacity(), kUntouched);
        freshIsNew.assign(fresh.Capacity(), 0);
    }

    void Run() {
        PairSamePaths();
        PairMovedInodes();
        PairReplacedInPlace();
        ReportFreshEntries();
        DeleteUntouched(old.Root(), place.root, true);
    }

private:
    void Pair(uint32_t o, uint32_t f) {
        pairOld[o] = f;
        pairFresh[f] = o;
    }

    // Entries at the same path that are still the same inode.
    void PairSamePaths() {
        Pair(old.Root(), fresh.Root());
        std::vector<std::pair<uint32_t, uint32_t>> pending = {{old.Root(), fresh.Root()}};
        while (!pending.empty()) {
            auto next = pending.back();
            pending.pop_back();
            for (uint32_t f = fresh.FirstChild(next.second); f != kNone; f = fresh.NextSibling(f)) {
                uint32_t o = old.Find(next.first, fresh.NameData(f), fresh.NameLength(f));
                if (o == kNone || !SameIdentity(old.State(o), fresh.State(f))) continue;
                Pair(o, f);
                if (fresh.IsDirectory(f)) pending.emplace_back(o, f);
            }
        }
    }

    // An inode that left one path and turned up at another moved there.
    void PairMovedInodes() {
        std::unordered_map<uint64_t, uint32_t> leftOld;
        PreOrder(old, [&](uint32_t o) {
            if (pairOld[o] == kNone && old.State(o).device != SnapshotTree::kOtherDevice)
                leftOld.emplace(old.State(o).inode, o);
        });
        if (leftOld.empty()) return;
        PreOrder(fresh, [&](uint32_t f) {
            if (pairFresh[f] != kNone) return;
            EntryState state = fresh.State(f);
            auto found = leftOld.find(state.inode);
            if (found == leftOld.end() || !SameIdentity(old.State(found->second), state)) return;
            // To or from a hidden name, the events tell a creation or a
            // deletion rather than a rename; so does the rescan.
            if ((old.NameData(found->second)[0] == '.') != (fresh.NameData(f)[0] == '.')) return;
            Pair(found->second, f);
            leftOld.erase(found);
        });
    }

    // A new inode under an old name of the same kind replaced what was there
    // (as an editor's save by rename does): the same entry, modified.
    void PairReplacedInPlace() {
        PreOrder(fresh, [&](uint32_t f) {
            if (pairFresh[f] != kNone) return;
            uint32_t parent = pairFresh[fresh.Parent(f)];
            if (parent == kNone) return;
            uint32_t o = old.Find(parent, fresh.NameData(f), fresh.NameLength(f));
            if (o != kNone && pairOld[o] == kNone && old.IsDirectory(o) == fresh.IsDirectory(f)) Pair(o, f);
        });
    }

    bool Reportable(const char* name, const std::string& path) const {
        return name[0] != '.' && (!place.reports || place.reports(path));
    }

    void Emit(uint32_t f, EventType event, const std::string& path, const std::string& newPath = std::string()) {
        FSGrabMsg msg(event, place.descriptor, path, newPath);
        msg.fromRescan = true;
        out.push_back(std::move(msg));
        if (f != kNone) fresh.SetFlag(f, SnapshotTree::kAnnounced);
    }

    // Where the consumer now has an old entry; false once it is gone.
    bool CurrentPath(uint32_t o, std::string& path) const {
        std::vector<uint32_t> chain;
        uint32_t at = o;
        for (;;) {
            if (at == old.Root()) {
                path = place.root;
                break;
            }
            if (fate[at] == kMoved) {
                path = AbsolutePath(place.root, fresh.RelativePath(pairOld[at]));
                break;
            }
            if (fate[at] != kUntouched) return false;
            chain.push_back(at);
            at = old.Parent(at);
        }
        for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
            path += '/';
            path.append(old.NameData(*step), old.NameLength(*step));
        }
        return true;
    }

    void ReportFreshEntries() {
        fresh.ClearFlags();
        struct Frame {
            uint32_t next;
            size_t pathLength;
        };
        std::string path = place.root;
        std::vector<Frame> frames = {{fresh.FirstChild(fresh.Root()), path.size()}};
        while (!frames.empty()) {
            Frame& top = frames.back();
            if (top.next == kNone) {
                frames.pop_back();
                continue;
            }
            uint32_t f = top.next;
            top.next = fresh.NextSibling(f);
            path.resize(top.pathLength);
            path += '/';
            path.append(fresh.NameData(f), fresh.NameLength(f));
            ReportFresh(f, path);
            if (fresh.IsDirectory(f) && fresh.FirstChild(f) != kNone)
                frames.push_back({fresh.FirstChild(f), path.size()});
        }
        for (uint32_t entry : unreadableEntries) fresh.SetFlag(entry, SnapshotTree::kUnreadable);
    }

    void ReportFresh(uint32_t f, const std::string& path) {
        const bool directory = fresh.IsDirectory(f);
        const bool reportable = Reportable(fresh.NameData(f), path);
        const uint32_t o = pairFresh[f];
        const uint32_t parent = fresh.Parent(f);
        if (o != kNone) {
            const uint32_t oldParent = old.Parent(o);
            const bool inPlace = pairOld[oldParent] == parent && !freshIsNew[parent] &&
                                 (oldParent == old.Root() || fate[oldParent] == kMoved) &&
                                 old.NameEquals(o, fresh.NameData(f), fresh.NameLength(f));
            // The occupant goes first: an entry moved up to the place of its
            // own ancestor goes with it, and then reads as created here.
            if (!inPlace) ClearOccupant(f, o, path);
            std::string source;
            if (inPlace) {
                fate[o] = kMoved;
            } else if (CurrentPath(o, source)) {
                const bool sourceReportable = Reportable(old.NameData(o), source);
                if (sourceReportable && reportable)
                    Emit(f, directory ? DirRenamed : FileRenamed, source, path);
                else if (sourceReportable)
                    Emit(kNone, directory ? DirDeleted : FileDeleted, source);
                else if (reportable)
                    Emit(f, directory ? DirCreated : FileCreated, path);
                fate[o] = kMoved;
            } else {
                if (reportable) Emit(f, directory ? DirCreated : FileCreated, path);
                fate[o] = kRecreated;
                freshIsNew[f] = 1;
                return;
            }
            if (!directory && reportable) {
                EntryState was = old.State(o);
                EntryState now = fresh.State(f);
                if (was.size != now.size || was.mtime != now.mtime || !SameIdentity(was, now))
                    Emit(f, FileModified, path);
            }
            // An earlier rescan's report may still be waiting for its event.
            if (old.HasFlag(o, SnapshotTree::kAnnounced)) fresh.SetFlag(f, SnapshotTree::kAnnounced);
            return;
        }
        ClearOccupant(f, kNone, path);
        if (reportable) Emit(f, directory ? DirCreated : FileCreated, path);
        freshIsNew[f] = 1;
    }

    // Before an entry is reported at `path`, an old entry that the consumer
    // still has there is reported deleted.
    void ClearOccupant(uint32_t f, uint32_t own, const std::string& path) {
        const uint32_t parent = fresh.Parent(f);
        if (freshIsNew[parent]) return;
        const uint32_t oldParent = pairFresh[parent];
        if (oldParent == kNone) return;
        const uint32_t occupant = old.Find(oldParent, fresh.NameData(f), fresh.NameLength(f));
        if (occupant == kNone || occupant == own || fate[occupant] != kUntouched) return;
        DeleteUntouched(occupant, path, false);
    }

    // Reports deleted, children first, every entry from `start` down that the
    // consumer still has where it was. `start` is at `startPath`. The last
    // sweep also goes through moved entries, whose untouched children are
    // now below their new path.
    void DeleteUntouched(uint32_t start, const std::string& startPath, bool throughMoved) {
        // One frame per level of depth, so each may keep its own path.
        struct Frame {
            uint32_t entry;
            uint32_t next;
            std::string path;
            bool live;
        };
        std::vector<Frame> frames;
        frames.push_back({start, old.FirstChild(start), startPath, true});
        while (!frames.empty()) {
            Frame& top = frames.back();
            if (top.next == kNone) {
                if (top.entry != old.Root() && fate[top.entry] == kUntouched && top.live) {
                    if (Reportable(old.NameData(top.entry), top.path))
                        Emit(kNone, old.IsDirectory(top.entry) ? DirDeleted : FileDeleted, top.path);
                    fate[top.entry] = kGone;
                }
                frames.pop_back();
                continue;
            }
            const uint32_t child = top.next;
            top.next = old.NextSibling(child);
            if (fate[child] == kUntouched) {
                std::string path = top.path + '/';
                path.append(old.NameData(child), old.NameLength(child));
                const bool live = top.live;
                frames.push_back({child, old.FirstChild(child), std::move(path), live});
            } else if (throughMoved) {
                const bool live = fate[child] == kMoved;
                std::string path = live ? AbsolutePath(place.root, fresh.RelativePath(pairOld[child])) : std::string();
                frames.push_back({child, old.FirstChild(child), std::move(path), live});
            }
        }
    }

public:
    std::vector<uint32_t> unreadableEntries;

private:
    const SnapshotTree& old;
    SnapshotTree& fresh;
    const TreePlace& place;
    std::vector<FSGrabMsg>& out;
    std::vector<uint32_t> pairOld;
    std::vector<uint32_t> pairFresh;
    std::vector<uint8_t> fate;
    std::vector<uint8_t> freshIsNew;
};

}  // namespace

void DiffSnapshots(const SnapshotTree& old, SnapshotTree& fresh, const std::vector<uint32_t>& unreadable,
                   const TreePlace& place, std::vector<FSGrabMsg>& out) {
    std::vector<uint32_t> stillUnreadable;
    for (uint32_t entry : unreadable) {
        if (!fresh.Live(entry)) continue;
        stillUnreadable.push_back(entry);
        uint32_t was = FindPath(old, fresh.RelativePath(entry));
        if (was != kNone && old.IsDirectory(was)) CopyChildren(old, was, fresh, entry);
    }
    Differ differ(old, fresh, place, out);
    differ.unreadableEntries = stillUnreadable;
    differ.Run();
}

}  // namespace KivFileEvent
