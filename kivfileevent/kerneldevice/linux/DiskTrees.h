#pragma once

#include "FilesystemMarks.h"
#include "TreeSource.h"

// The translator's view of the real filesystems: directories are opened by
// handle through a descriptor on one of their mounts, which FilesystemMarks
// lends for the current batch only.
namespace KivFileEvent {

// Runs in the thread that owns the device clone, under the clone's lock.
class DiskTrees : public TreeSource {
public:
    explicit DiskTrees(FilesystemMarks& filesystems) : filesystems_(filesystems) {}

    void Walk(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches) override;
    void WalkAndList(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches,
                     const FoundEntries& found) override;
    void WalkAll(DirectoryMap& directories, const WatchedPaths& watches) override;
    uint64_t DeviceOf(const FilesystemId& fsid) override;
    bool EntryHolds(const FileHandleKey& directory, const std::string& name, const FileHandleKey& object) override;
    bool EntryMissing(const FileHandleKey& directory, const std::string& name) override;

private:
    void WalkTree(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches,
                  const FoundEntries* found);

    FilesystemMarks& filesystems_;
};

}  // namespace KivFileEvent
