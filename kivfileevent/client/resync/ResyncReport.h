#pragma once

#include <cstdint>
#include <string>

// What the client tells its parent about snapshots and rescans besides the
// events themselves.
namespace KivFileEvent {

// A directory that a snapshot or a rescan could not read completely; the rest
// of the tree was read.
struct ScanTrouble {
    std::string path;       // absolute
    int error = 0;          // errno of the failed open, listing or stat
    bool vanished = false;  // the directory was gone by the time it was opened
};

struct RescanProgress {
    bool rescanning = false;
    uint64_t entriesScanned = 0;  // by the rescan under way, over all its watches
};

}  // namespace KivFileEvent
