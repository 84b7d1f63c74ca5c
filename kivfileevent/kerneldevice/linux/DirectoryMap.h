#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FileHandleKey.h"
#include "WatchedPaths.h"

// Where each directory of the watched trees is: its parent's handle and its
// name, so that the path of a change is built as it was when the change
// happened, even after the directory has moved on or is gone. Nothing here
// looks at the disk: what is known comes from walks of the trees and from the
// kernel's events, applied in the stream's order.
//
// Only directories that lead to a watched directory or lie under one are kept
// (and, for a bounded while, removed ones); directories that end up outside
// every watched tree are swept away. Mount roots carry their mount paths; a
// directory has one path per mount that shows it.
//
// A tree of a million directories must fit in tens of megabytes: a directory
// is a small fixed record that names its parent by index, and its handle and
// name live in one byte arena (DirectoryStore.h).
namespace KivFileEvent {

class DirectoryStore;

// Runs in the thread that owns the device clone, under the clone's lock
// (the mount watcher thread sets mount paths under it too).
class DirectoryMap {
public:
    // How many removed directories stay known, so that late events inside
    // them still get their paths; the oldest are forgotten first.
    explicit DirectoryMap(const WatchedPaths& watches, size_t removedKept = 4096);
    ~DirectoryMap();
    DirectoryMap(const DirectoryMap&) = delete;
    DirectoryMap& operator=(const DirectoryMap&) = delete;

    // A mount path of a directory, with the mount points below it, under
    // which the mount shows something else.
    struct MountPath {
        std::string path;
        std::vector<std::string> covered;
        int mountId = 0;  // tells the paths of two directories through one mount
    };
    struct BuiltPath {
        std::string path;
        int mountId = 0;
    };
    // The mount paths of a directory, replacing what was known. An empty
    // list: mounted nowhere; `filesystemGone` tells that its whole filesystem
    // went, so that what is left of it cannot be placed any more, rather than
    // only its mount, which leaves it wherever its parent is.
    void SetMountPaths(const FileHandleKey& key, std::vector<MountPath> paths, bool filesystemGone = false);

    // Learned by a walk of the disk, which may be ahead of the stream: kept
    // only for a directory not known yet, and until Settle() overridden by
    // the first event that tells where the directory was (Sight).
    void LearnWalked(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name);
    // What an event read ahead of its turn says of a directory not firmly known.
    void Sight(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name);
    // The stream has been read past every walk: what was learned holds.
    void Settle();

    // A directory's place at this point of the stream (made or moved there).
    void Place(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name);
    // The directory was removed: its place stays known for a while.
    void MarkRemoved(const FileHandleKey& key);

    bool Knows(const FileHandleKey& key) const;
    // For the walk after a loss, which lists each directory once: true the
    // first time it is asked of a known directory since the last Clear().
    bool FirstListing(const FileHandleKey& key);
    // Where a known directory is at this point of the stream; false when it
    // is unknown, removed, or the top of what is known.
    bool PlaceOf(const FileHandleKey& key, FileHandleKey& parent, std::string& name) const;
    // Whether a directory found at (parent, name) is known at another place
    // that lies in or on the way to the watched trees.
    bool ElsewhereInWatch(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name);

    enum class Placed { Paths, Unmounted, Unknown };
    // Every path of a known directory, one per mount that shows it, and what
    // it is to the watches. Unmounted: known, but no mount shows it any more.
    Placed PathsOf(const FileHandleKey& key, std::vector<BuiltPath>& paths, Relevance& relevance);
    // What the directory is to the watches, cached until the next change of
    // places, watches or mounts; *unmounted as for PathsOf.
    Relevance RelevanceOf(const FileHandleKey& key, bool* unmounted = nullptr);

    enum class Entry { Outside, Counts, Unplaced };
    // The one question of every event, answered in one look: whether a
    // change of the entry `name` of a directory counts for the watches and,
    // when `paths` is given, the directory's paths under which it does (one
    // per mount that shows it, without those through which no watch sees the
    // entry). Unplaced: it counts, but no mount shows the directory any more.
    Entry LookUpEntry(const FileHandleKey& directory, const std::string& name, std::vector<BuiltPath>* paths);

    // Places, watches or mounts changed: every cached answer is stale.
    void Invalidate() { ++generation_; }
    // Forget everything but the mount roots (after lost events).
    void Clear();
    // Forget everything of one filesystem.
    void ForgetFilesystem(const FilesystemId& fsid);
    // Forget a directory and every directory known below it (a tree that
    // left the watches unseen), so that none of them comes back to life
    // under a stale name; their handles are added to `forgotten`. False,
    // and nothing forgotten, when the tree holds a mount root.
    bool ForgetTree(const FileHandleKey& key, std::vector<FileHandleKey>& forgotten);

    size_t DirectoryCount() const;
    // Bytes held for the directories, tables included.
    size_t MemoryBytes() const;

private:
    // Unplaced: known only as the parent of another, with no place of its own.
    enum class Knowledge : unsigned char { Firm, Walked, Sighted, Unplaced };
    using Id = uint32_t;

    Id Make(const FileHandleKey& key, Knowledge knowledge);
    void SetKnowledge(Id id, Knowledge knowledge);
    Id ParentId(const FileHandleKey& parent);
    Placed PathsOfId(Id id, std::vector<BuiltPath>& paths, Relevance& relevance);
    Relevance RelevanceOfId(Id id, bool* unmounted);
    void Forget(Id id);
    void DropStaleRemoved();
    void SweepIfDue();

    const WatchedPaths& watches_;
    std::unique_ptr<DirectoryStore> store_;
    std::unordered_map<Id, std::vector<MountPath>> mounts_;
    std::vector<Id> unsettled_;
    std::deque<Id> removed_;
    size_t removedKept_;
    uint32_t generation_ = 1;
    size_t sweepAt_ = 1024;
    size_t unplaced_ = 0;
    std::vector<std::string_view> names_;  // PathsOf's, kept for its capacity
    std::vector<BuiltPath> entryPaths_;    // LookUpEntry's when the caller wants none
};

// Joins a directory path and a name with one '/'.
std::string JoinPath(const std::string& directory, std::string_view name);

}  // namespace KivFileEvent
