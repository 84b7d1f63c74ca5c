#pragma once

#include <string>
#include <vector>

#include "FilesystemMarks.h"
#include "TreeSource.h"

// The translator's view of the real filesystems: directories are opened by
// handle through a descriptor on one of their mounts, which FilesystemMarks
// lends for the current batch only, or where the filesystem's handles cannot
// be opened (overlayfs), by their path below that mount, following no link
// and checked to be the same directory. A walk marks each directory of a
// filesystem heard by its directories before it lists it, so that nothing
// made in it after the listing goes unheard.
namespace KivFileEvent {

// Runs in the thread that owns the device clone, under the clone's lock.
class DiskTrees : public TreeSource {
public:
    // Refers to both without owning them.
    DiskTrees(FilesystemMarks& filesystems, DirectoryMap& directories)
        : filesystems_(filesystems), directories_(directories) {}

    void Walk(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches) override;
    bool WalkAndList(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches,
                     const FoundEntries& found, std::vector<FileHandleKey>& leftToRename) override;
    void WalkAll(DirectoryMap& directories, const WatchedPaths& watches) override;
    void WalkOn(WalkFront& front, DirectoryMap& directories, const WatchedPaths& watches, size_t budget) override;
    void WalkAllBegins() override { missed_.clear(); }
    std::vector<FileHandleKey> MountRoots() override;
    PlaceFound LearnPlace(const FileHandleKey& directory, DirectoryMap& directories, const WatchedPaths& watches,
                          std::vector<FileHandleKey>& learned) override;
    uint64_t DeviceOf(const FilesystemId& fsid) override;
    bool EntryHolds(const FileHandleKey& directory, const std::string& name, const FileHandleKey& object) override;
    bool EntryMissing(const FileHandleKey& directory, const std::string& name) override;
    bool HearsByDirectory(const FilesystemId& fsid) override;

    // Whether a directory mark was refused since the last call: what happens
    // in that directory goes unheard, which the device tells as a loss.
    bool TakeMarkFailure();

    // Directories of the watched trees that a walk could not hear since the
    // last call (unreadable for this user, or past its limit of marks): the
    // watch goes on without them, and the parent is told why.
    struct Unheard {
        std::string path;
        int error = 0;
    };
    std::vector<Unheard> TakeUnheard();
    // Directories of a filesystem heard by its directories that a walk did
    // not reach since the last call (by path: moved, or deleted, before
    // their turn): what they hold is not known, and they are not heard.
    std::vector<FileHandleKey> TakeMissed();

private:
    PlaceFound LearnPlaceOnce(const FileHandleKey& directory, DirectoryMap& directories, const WatchedPaths& watches,
                              std::vector<FileHandleKey>& learned);
    void Unhear(const FileHandleKey& directory, DirectoryMap& directories, const WatchedPaths& watches, int error);
    bool WalkTree(const FileHandleKey& top, DirectoryMap& directories, const WatchedPaths& watches,
                  const FoundEntries* found, std::vector<FileHandleKey>* leftToRename);
    // False when a directory that is still there could not be listed.
    bool WalkSlice(WalkFront& front, DirectoryMap& directories, const WatchedPaths& watches, const FoundEntries* found,
                   std::vector<FileHandleKey>* leftToRename, size_t budget);

    FilesystemMarks& filesystems_;
    DirectoryMap& directories_;
    bool markFailed_ = false;
    std::vector<Unheard> unheard_;
    std::vector<FileHandleKey> missed_;
};

}  // namespace KivFileEvent
