#include "EventUpkeep.h"

#include <fcntl.h>

#include "PathWalk.h"
#include "SnapshotDiff.h"
#include "TreeScan.h"

namespace KivFileEvent {

bool RelativeTo(const TreeRoot& root, const std::string& path, std::string& relative) {
    const std::string& prefix = root.path;
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size()) {
        relative.clear();
        return root.recursive && !prefix.empty();
    }
    if (path[prefix.size()] != '/') return false;
    relative = path.substr(prefix.size() + 1);
    return root.recursive || relative.find('/') == std::string::npos;
}

namespace {

constexpr uint32_t kNone = SnapshotTree::kNone;

// Where an event's path lies in the snapshot.
struct Place {
    uint32_t parent = kNone;  // kNone: a directory on the way is not in the snapshot
    uint32_t entry = kNone;   // kNone: no entry of that name
    std::string name;
    bool judgeable = false;  // the parent is known and was readable
};

// Walks to the path's parent directory; with `addParents`, directories on the
// way that the snapshot lacks (created while events were lost) are added
// when they exist.
Place Locate(SnapshotTree& tree, const TreeRoot& root, const std::string& relative, bool addParents,
             const FSGrabMsg& event, UpkeepFindings& findings) {
    Place place;
    uint32_t at = tree.Root();
    bool readable = !tree.HasFlag(at, SnapshotTree::kUnreadable);
    bool complete = true;
    size_t start = 0;
    for (;;) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) break;
        uint32_t next = tree.Find(at, relative.data() + start, slash - start);
        if (next == kNone) {
            EntryState state;
            std::string path = AbsolutePath(root.path, relative.substr(0, slash));
            if (!addParents || !ReadPathState(tree, path, state) || !state.directory) return place;
            next = tree.AddNew(at, relative.data() + start, slash - start, state);
            tree.SetFlag(next, SnapshotTree::kAnnounced);
            FSGrabMsg found(DirCreated, event.descriptor, path, std::string());
            found.fromRescan = true;
            findings.before.push_back(std::move(found));
            complete = false;
        } else if (!tree.IsDirectory(next)) {
            return place;
        }
        at = next;
        readable = readable && !tree.HasFlag(at, SnapshotTree::kUnreadable);
        start = slash + 1;
    }
    place.parent = at;
    place.name = relative.substr(start);
    place.entry = tree.Find(at, place.name);
    place.judgeable = complete && readable;
    return place;
}

bool ReadState(SnapshotTree& tree, const std::string& path, EntryState& state) {
    return ReadPathState(tree, path, state);
}

// Reads the tree below a directory entry that appeared from nowhere the
// snapshot knows, and reports each entry it finds as created, a directory
// before what it holds. Hidden names are kept but not reported, as the
// grabber leaves them out.
void ScanAndReport(SnapshotTree& tree, uint32_t directory, const std::string& path, const FSGrabMsg& event,
                   UpkeepFindings& findings) {
    TreeScan scan(tree, directory, path, true);
    scan.Finish();
    std::vector<std::pair<uint32_t, std::string>> pending{{directory, path}};
    std::vector<uint32_t> children;
    while (!pending.empty()) {
        std::pair<uint32_t, std::string> at = std::move(pending.back());
        pending.pop_back();
        tree.Children(at.first, children);
        for (uint32_t child : children) {
            std::string childPath = at.second + "/" + tree.Name(child);
            const bool isDirectory = tree.IsDirectory(child);
            if (tree.NameLength(child) > 0 && tree.NameData(child)[0] != '.') {
                FSGrabMsg found(isDirectory ? DirCreated : FileCreated, event.descriptor, childPath, std::string());
                found.fromRescan = true;
                findings.after.push_back(std::move(found));
                tree.SetFlag(child, SnapshotTree::kAnnounced);
            }
            if (isDirectory) pending.emplace_back(child, std::move(childPath));
        }
    }
}

// An entry appeared at `place`: kept with its state, a directory with its content.
Verdict Appeared(SnapshotTree& tree, const Place& place, const std::string& path, bool directory) {
    EntryState now;
    const bool exists = ReadState(tree, path, now) && now.directory == directory;
    if (place.entry != kNone && tree.IsDirectory(place.entry) == directory) {
        const bool announced = tree.HasFlag(place.entry, SnapshotTree::kAnnounced);
        tree.ClearFlag(place.entry, SnapshotTree::kAnnounced);
        if (announced && (!exists || SameIdentity(now, tree.State(place.entry)))) return Verdict::Suppress;
        // A creation replaces what the name held, as the consumer applies it;
        // what the new directory holds comes as events of its own.
        if (directory) tree.RemoveChildren(place.entry);
        if (exists) tree.SetState(place.entry, now);
        return Verdict::Deliver;
    }
    if (place.parent == kNone) return Verdict::Deliver;
    if (!exists) {
        now = EntryState();
        now.directory = directory;
    }
    // Empty: what a directory holds when it arrives comes as events of its own.
    tree.Add(place.parent, place.name, now);
    return Verdict::Deliver;
}

Verdict Vanished(SnapshotTree& tree, const Place& place) {
    if (place.entry == kNone) return place.judgeable ? Verdict::Suppress : Verdict::Deliver;
    tree.Remove(place.entry);
    return Verdict::Deliver;
}

Verdict Changed(SnapshotTree& tree, const Place& place, const std::string& path) {
    if (place.entry == kNone) return place.judgeable ? Verdict::Suppress : Verdict::Deliver;
    const bool announced = tree.HasFlag(place.entry, SnapshotTree::kAnnounced);
    tree.ClearFlag(place.entry, SnapshotTree::kAnnounced);
    EntryState now;
    if (!ReadState(tree, path, now) || now.directory != tree.IsDirectory(place.entry)) return Verdict::Deliver;
    EntryState was = tree.State(place.entry);
    tree.SetState(place.entry, now);
    if (announced && now.size == was.size && now.mtime == was.mtime && SameIdentity(now, was)) return Verdict::Suppress;
    return Verdict::Deliver;
}

Verdict Renamed(SnapshotTree& tree, const TreeRoot& root, const FSGrabMsg& event, const std::string& from,
                const std::string& to, FSGrabMsg& replacement, UpkeepFindings& findings) {
    const bool directory = event.event == DirRenamed;
    Place source = Locate(tree, root, from, false, event, findings);
    Place target = Locate(tree, root, to, true, event, findings);
    EntryState now;
    const bool exists = ReadState(tree, event.newPath, now) && now.directory == directory;
    // The rescan found the entry at its new path already and reported it there.
    const bool echo = target.entry != kNone && target.entry != source.entry &&
                      tree.HasFlag(target.entry, SnapshotTree::kAnnounced) && exists &&
                      SameIdentity(now, tree.State(target.entry));
    if (source.entry != kNone) {
        if (echo) {
            tree.ClearFlag(target.entry, SnapshotTree::kAnnounced);
            tree.Remove(source.entry);
            replacement = FSGrabMsg(directory ? DirDeleted : FileDeleted, event.descriptor, event.path, std::string());
            return Verdict::Replace;
        }
        if (target.parent == kNone) {
            tree.Remove(source.entry);
            return Verdict::Deliver;
        }
        tree.Move(source.entry, target.parent, target.name);
        tree.ClearFlag(source.entry, SnapshotTree::kAnnounced);
        if (exists) tree.SetState(source.entry, now);
        return Verdict::Deliver;
    }
    if (echo) {
        tree.ClearFlag(target.entry, SnapshotTree::kAnnounced);
        return Verdict::Suppress;
    }
    if (!source.judgeable || target.entry != kNone) {
        if (target.parent != kNone && exists) {
            uint32_t entry = tree.Add(target.parent, target.name, now);
            if (directory && root.recursive) ScanAndReport(tree, entry, event.newPath, event, findings);
        }
        return Verdict::Deliver;
    }
    // Neither end is known: the entry came while events were lost and the
    // rescan did not meet it. For this consumer it appears now.
    if (!exists || target.parent == kNone) return Verdict::Suppress;
    uint32_t entry = tree.Add(target.parent, target.name, now);
    if (directory && root.recursive) ScanAndReport(tree, entry, event.newPath, event, findings);
    replacement = FSGrabMsg(directory ? DirCreated : FileCreated, event.descriptor, event.newPath, std::string());
    return Verdict::Replace;
}

}  // namespace

Verdict KeepCurrent(SnapshotTree& tree, const TreeRoot& root, const FSGrabMsg& event, FSGrabMsg& replacement,
                    UpkeepFindings& findings) {
    std::string relative;
    const bool holdsPath = RelativeTo(root, event.path, relative);
    if (event.event == FileRenamed || event.event == DirRenamed) {
        std::string relativeTarget;
        const bool holdsTarget = RelativeTo(root, event.newPath, relativeTarget);
        const bool directory = event.event == DirRenamed;
        if (holdsPath && holdsTarget && !relative.empty() && !relativeTarget.empty())
            return Renamed(tree, root, event, relative, relativeTarget, replacement, findings);
        // Seen from this tree, one end of the rename lies outside it.
        if (holdsPath && !relative.empty()) return Vanished(tree, Locate(tree, root, relative, false, event, findings));
        if (holdsTarget && !relativeTarget.empty())
            return Appeared(tree, Locate(tree, root, relativeTarget, true, event, findings), event.newPath, directory);
        if (holdsPath) tree.RemoveChildren(tree.Root());
        return Verdict::Deliver;
    }
    if (!holdsPath) return Verdict::Deliver;
    if (relative.empty()) {
        // The watched directory itself went or came back; what it holds when
        // it comes back comes as events of its own.
        tree.RemoveChildren(tree.Root());
        return Verdict::Deliver;
    }
    switch (event.event) {
        case FileCreated:
        case DirCreated:
            return Appeared(tree, Locate(tree, root, relative, true, event, findings), event.path,
                            event.event == DirCreated);
        case FileDeleted:
        case DirDeleted:
            return Vanished(tree, Locate(tree, root, relative, false, event, findings));
        case FileModified:
            return Changed(tree, Locate(tree, root, relative, false, event, findings), event.path);
        default:
            return Verdict::Deliver;
    }
}

}  // namespace KivFileEvent
