#pragma once

#include <cstdint>
#include <string>

#include "DirectoryMap.h"
#include "FileHandleKey.h"
#include "WatchedPaths.h"

// What the translator cannot learn from the kernel's events and asks of the
// disk: the directories of a tree it has just come to watch, and, for the
// few events whose meaning depends on it, what a name holds now. The
// device's one is on the real filesystems (DiskTrees); tests give a fake.
namespace KivFileEvent {

class TreeSource {
public:
    virtual ~TreeSource() = default;

    // Learns (DirectoryMap::LearnWalked) the directories below `top`, which
    // the map knows, whose paths count for `watches`; stops at other mounts.
    virtual void Walk(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches) = 0;
    // The same from every mount root of every marked filesystem.
    virtual void WalkAll(DirectoryMap& directories, const WatchedPaths& watches) = 0;
    // st_dev of the filesystem with that fsid; 0 when it is not marked.
    virtual uint64_t DeviceOf(const FilesystemId& fsid) = 0;
    // Whether `name` in the directory holds `object` now.
    virtual bool EntryHolds(const FileHandleKey& directory, const std::string& name, const FileHandleKey& object) = 0;
    // Whether `name` in the directory holds nothing now (also when the
    // directory itself is gone or cannot be opened).
    virtual bool EntryMissing(const FileHandleKey& directory, const std::string& name) = 0;
};

}  // namespace KivFileEvent
