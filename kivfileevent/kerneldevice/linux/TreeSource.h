#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DirectoryMap.h"
#include "FileHandleKey.h"
#include "WatchedPaths.h"

// What the translator cannot learn from the kernel's events and asks of the
// disk: the directories of a tree it has just come to watch, what a tree
// that arrives holds, and, for the few events whose meaning depends on it,
// what a name holds now. The device's one is on the real filesystems
// (DiskTrees); tests give a fake.
namespace KivFileEvent {

// One entry of a listed directory; `key` is set for a directory the walk
// went into.
struct FoundEntry {
    std::string name;
    bool directory = false;
    FileHandleKey key;
};
// The entries of one listed directory, handed over before those of the
// directories in it.
using FoundEntries = std::function<void(const FileHandleKey& directory, const std::vector<FoundEntry>& entries)>;

// What a look for a directory by its handle found.
enum class PlaceFound {
    Learned,  // the map knows where it is now
    Nowhere,  // gone, or not in nor on the way to the watched trees now
    Unsure,   // it moved while looked up, or its handle cannot be opened
};

// A walk that goes on where it stopped: the directories still to be listed.
struct WalkFront {
    struct Directory {
        FileHandleKey key;
        bool inTree = false;  // known to lie in a recursive watch's tree
    };
    std::vector<Directory> pending;
    // Each directory listed once (DirectoryMap::FirstListing): a walk that
    // the stream goes on beside may meet a directory again where it moved.
    bool once = false;
    bool Done() const { return pending.empty(); }
};

class TreeSource {
public:
    virtual ~TreeSource() = default;

    // As Walk, up to `budget` directories listed (at least one while any is
    // left), going on from where `front` stopped; directories are reached by
    // handle, wherever they are when their turn comes.
    virtual void WalkOn(WalkFront& front, DirectoryMap& directories, const WatchedPaths& watches, size_t budget) = 0;
    // A walk of everything begins: it reaches what the walks before it missed.
    virtual void WalkAllBegins() {}
    // The top of every mount of every marked filesystem, where WalkAll starts.
    virtual std::vector<FileHandleKey> MountRoots() = 0;
    WalkFront StartWalkAll() {
        WalkAllBegins();
        WalkFront front;
        front.once = true;
        for (FileHandleKey& root : MountRoots()) front.pending.push_back({std::move(root), false});
        return front;
    }
    // Learns where the directory is now, and the directories on the way to
    // it, when that is in or on the way to the watched trees. Those the map
    // did not know are added to `learned`.
    virtual PlaceFound LearnPlace(const FileHandleKey& directory, DirectoryMap& directories,
                                  const WatchedPaths& watches, std::vector<FileHandleKey>& learned) = 0;

    // Learns (DirectoryMap::LearnWalked) the directories below `top`, which
    // the map knows, whose paths count for `watches`; stops at other mounts.
    virtual void Walk(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches) = 0;
    // As Walk, for a tree whose content is told: each directory is placed
    // where the walk finds it (DirectoryMap::Place), and every entry of the
    // directories in the watched trees is handed to `found`. False when a
    // directory of the tree that is still there could not be listed: what
    // it holds is then not known. A directory found there that the map
    // knows elsewhere in the watched trees is left to its own rename, still
    // to be read, and added to `leftToRename`.
    virtual bool WalkAndList(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches,
                             const FoundEntries& found, std::vector<FileHandleKey>& leftToRename) = 0;
    // The same from every mount root of every marked filesystem.
    virtual void WalkAll(DirectoryMap& directories, const WatchedPaths& watches) = 0;
    // st_dev of the filesystem with that fsid; 0 when it is not marked.
    virtual uint64_t DeviceOf(const FilesystemId& fsid) = 0;
    // Whether `name` in the directory holds `object` now.
    virtual bool EntryHolds(const FileHandleKey& directory, const std::string& name, const FileHandleKey& object) = 0;
    // Whether `name` in the directory holds nothing now (also when the
    // directory itself is gone or cannot be opened).
    virtual bool EntryMissing(const FileHandleKey& directory, const std::string& name) = 0;
    // Whether the filesystem is heard only in the directories that are
    // marked: a directory made in a watched tree is then walked, which
    // marks it and what it already holds.
    virtual bool HearsByDirectory(const FilesystemId& /*fsid*/) { return false; }
};

}  // namespace KivFileEvent
