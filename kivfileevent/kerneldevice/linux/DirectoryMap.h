#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "FileHandleKey.h"

// Where each known directory is: its parent's handle and its name, so that
// the path of a change can be built as it was when the change happened, even
// after the directory itself is gone. Mount roots carry their absolute path.
namespace KivFileEvent {

// The index-th mount of the filesystem with that fsid: a descriptor on it for
// open_by_handle_at (or -1 when it cannot be opened now) and its path. False
// once there are no more mounts.
using MountDescriptorSource = std::function<bool(const FilesystemId&, size_t index, int& fd, std::string& mountPath)>;

class DirectoryMap {
public:
    // How many removed directories stay known, so that late events inside
    // them still get their paths; the oldest are forgotten first.
    explicit DirectoryMap(size_t removedKept = 4096) : removedKept_(removedKept) {}

    void SetRoot(const FileHandleKey& key, const std::string& absolutePath);
    // A directory that is no longer mounted anywhere is learned again as an ordinary one.
    void UnsetRoot(const FileHandleKey& key);
    // Records a place only for a directory not known yet.
    void Learn(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name);
    // Records a directory's (new) place, replacing what was known.
    void Place(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name);
    // The directory was removed: its place stays known for a while.
    void MarkRemoved(const FileHandleKey& key);

    // The absolute path of a directory, from what is known, else from the
    // directory itself on disk (whose ancestors are then learned too). False
    // when it cannot be found: not known and already gone.
    bool PathOf(const FileHandleKey& key, const MountDescriptorSource& mounts, std::string& path);

    // Forget everything except the mount roots (after lost events).
    void ClearExceptRoots();
    // Forget everything of one filesystem, its root included.
    void ForgetFilesystem(const FilesystemId& fsid);

    size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        FileHandleKey parent;
        std::string name;  // for a root: its absolute path
        bool root = false;
        bool removed = false;
    };

    bool BuildPath(const FileHandleKey& key, std::string& path, FileHandleKey& missing) const;
    bool LearnFromDisk(const FileHandleKey& key, const MountDescriptorSource& mounts);

    std::unordered_map<FileHandleKey, Entry> entries_;
    std::deque<FileHandleKey> removed_;
    size_t removedKept_;
};

// Joins a directory path and a name with one '/'.
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace KivFileEvent
