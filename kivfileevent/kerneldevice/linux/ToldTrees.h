#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FileHandleKey.h"
#include "TreeSource.h"

// What the reader has been told of the trees that arrived (moved in,
// exchanged in) while events from before their walk were still queued. The
// walk tells the present, so such an event may be told already, may name
// what the reader never had, or may need telling in another form; this is
// what it is judged by. Kept from an arrival until the queue has been read
// past its walk.
//
// Runs in the thread that owns the device clone, under the clone's lock.
namespace KivFileEvent {

class ToldTrees {
public:
    struct Told {
        bool directory = false;
        FileHandleKey object;  // a directory's; empty when not known
    };

    bool Empty() const { return directories_.empty(); }
    void Clear() { directories_.clear(); }

    // A directory whose content has been told, and which the reader holds
    // where the map places it.
    void Arrived(const FileHandleKey& directory);
    // The entries a walk found in a directory: the reader has these, and only these.
    void Listed(const FileHandleKey& directory, const std::vector<FoundEntry>& entries);

    bool Tracks(const FileHandleKey& directory) const { return directories_.count(directory) != 0; }
    // Whether a directory stands where a walk found it, ahead of the stream,
    // rather than where an event put it.
    bool PlacedByWalk(const FileHandleKey& directory) const;
    void PlacedByEvent(const FileHandleKey& directory);
    // False once the reader lost the directory (removed, or replaced by another).
    bool Held(const FileHandleKey& directory) const;
    void Lost(const FileHandleKey& directory);

    std::optional<Told> Find(const FileHandleKey& directory, const std::string& name) const;
    // The reader was told of `told` at the name, which ends what it held there.
    void Set(const FileHandleKey& directory, const std::string& name, const Told& told);
    // The name holds nothing the reader knows of any more; `lost` when what
    // it held is gone, rather than moved on.
    void Erase(const FileHandleKey& directory, const std::string& name, bool lost);

private:
    // Files by name alone, which is all that is known of them: a directory
    // moved in with a million files keeps a million names here.
    struct Directory {
        bool held = true;
        bool walked = false;
        std::unordered_set<std::string> files;
        std::unordered_map<std::string, FileHandleKey> directories;  // a handle may be empty: not known
    };
    std::unordered_map<FileHandleKey, Directory> directories_;
};

}  // namespace KivFileEvent
